// The cloud endpoint of the cloud library's socket tests: a device key,
// the endpoint on a loopback address of this process's own, and a kernel
// run in real time with the modem core's sockets, the device's
// credentials written and the cloud host name pointing at the endpoint.
#pragma once

#include <gtest/gtest.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "cloud_endpoint.h"
#include "cloud_peer.h"
#include "device_key.h"
#include "modem_test.h"
#include "sim_modem/at.h"
#include "sim_modem/sock.h"
#include "vlk_cloud_coap.h"
#include "vlk_modem_at.h"

namespace cloud_env {

inline constexpr uint32_t kTag = 16842753;

using cloud_test::make_device_key;

using cloud_endpoint::read_file;

inline std::string own_loopback() { return cloud_endpoint::own_loopback(7); }

struct env {
  std::string certs = CLOUD_CERTS;
  std::string addr = own_loopback();
  std::string device_key = make_device_key();
  std::unique_ptr<peers::cloud_peer> peer;
  // Starts the endpoint; false when it could not bind.
  bool start() {
    peer = std::make_unique<peers::cloud_peer>(addr, CONFIG_VLK_CLOUD_COAP_SERVER_PORT, certs + "/cloud_server.pem",
                                               certs + "/cloud_server.key", device_key);
    return peer->running();
  }
};

inline std::function<void()> g_body;
inline env *g_env;

// Runs body in a fresh kernel with the modem started; with creds, the
// device key and the endpoint's CA are written and the modem is on.
inline void run_real(env &e, std::function<void()> body, bool creds = true) {
  using namespace modem_test;
  soc_reset();
  sim_modem_attach();
  sim_modem_reset();
  sim_modem_sock_install();
  sim_modem_at_service_install();
  g_rec = {};
  g_env = &e;
  g_body = std::move(body);
  static bool s_creds;
  s_creds = creds;
  const int rc = rtos_kernel_run(
      [] {
        EXPECT_EQ(vlk_modem_init(&kParams), 0);
        sim_modem_dns_set(CONFIG_VLK_CLOUD_COAP_SERVER_HOSTNAME, {g_env->addr});
        if (s_creds) {
          EXPECT_EQ(sim_modem_cred_write(kTag, SIM_MODEM_CRED_PRIVATE_KEY, g_env->device_key), 0);
          EXPECT_EQ(sim_modem_cred_write(kTag, SIM_MODEM_CRED_CA_CHAIN, read_file(g_env->certs + "/cloud_ca.pem")),
                    0);
          EXPECT_EQ(vlk_modem_at_printf("AT+CFUN=1"), 0);
          settle();
        }
        g_body();
        settle();
        EXPECT_EQ(sim_modem_sock_open_count(), 0u) << "modem sockets left open";
        sim_modem_cred_clear();
        epilogue();
        return 0;
      },
      RTOS_TIME_REAL);
  EXPECT_EQ(rc, 0);
}

}  // namespace cloud_env
