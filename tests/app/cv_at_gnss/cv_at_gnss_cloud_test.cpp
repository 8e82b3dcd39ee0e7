// The GNSS commands with the cloud, in real time: the cloud and GNSS units
// over the module's socket path (RTOS sockets, the modem socket offload,
// the modem library and the simulated modem core with its DTLS) against
// the project's cloud endpoint and an SNTP responder on loopback. With
// cloud assistance the modem core receives the current GPS time and the
// elements of the A-GNSS document the endpoint serves block-wise, as golden
// bytes, after a one-cell measurement that names the serving cell.
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "cloud_cbor.h"
#include "cloud_endpoint.h"
#include "cloud_peer.h"
#include "cv_at_gnss.h"
#include "cv_at_vlkcloud.h"
#include "host_record.h"
#include "modem_test.h"
#include "sim_modem/at.h"
#include "sim_modem/gnss.h"
#include "sim_modem/sock.h"
#include "sntp_responder.h"
#include "vlk_cloud_coap.h"
#include "vlk_modem_at.h"

using namespace modem_test;

namespace {

using peer_request = peers::cloud_peer::request;
using peer_reply = peers::cloud_peer::reply;

constexpr uint32_t kTag = 16842753;
constexpr int64_t kGpsEpochUnixS = 315964782;

using cloud_endpoint::read_file;

std::string own_loopback() { return cloud_endpoint::own_loopback(11); }

// An A-GNSS document: schema 1, a UTC block and a block of twenty GPS
// ephemerides (over 1 KB, so several blocks), each element's bytes
// distinct.
std::string agnss_document(std::vector<std::string> *elements) {
  std::string doc = "\x01";
  auto block = [&](uint8_t type, uint16_t count, size_t size) {
    doc += static_cast<char>(type);
    doc += static_cast<char>(count & 0xFF);
    doc += static_cast<char>(count >> 8);
    for (uint16_t n = 0; n < count; n++) {
      std::string e(size, '\0');
      for (size_t k = 0; k < size; k++) {
        e[k] = static_cast<char>((n * 31 + k * 7 + type) & 0xFF);
      }
      e[0] = static_cast<char>(n + 1);  // sv_id (ephemeris), a1 low byte (UTC)
      doc += e;
      elements->push_back(e);
    }
  };
  block(1, 1, 14);
  block(2, 20, 62);
  return doc;
}

std::function<void()> g_body;

TEST(GnssCloud, AssistanceAndTimeInjection) {
  const std::string addr = own_loopback();
  const std::string certs = CLOUD_CERTS;
  const std::string device_key = read_file(certs + "/device_key.pem");
  peers::cloud_peer peer(addr, CONFIG_VLK_CLOUD_COAP_SERVER_PORT, certs + "/cloud_server.pem",
                         certs + "/cloud_server.key", device_key);
  ASSERT_TRUE(peer.running()) << "cloud endpoint could not bind " << addr;
  sntp_responder sntp;
  ASSERT_TRUE(sntp.start(addr.c_str())) << "SNTP responder could not bind " << addr;

  std::vector<std::string> elements;
  const std::string doc = agnss_document(&elements);
  std::mutex lock;
  std::string agnss_request;
  peer.set_handler([&](const peer_request &r) {
    std::lock_guard<std::mutex> g(lock);
    if (r.path == "loc/agnss") {
      agnss_request = r.payload;
      return peer_reply{69, doc};
    }
    return peer_reply{68, ""};
  });

  soc_reset();
  sim_modem_attach();
  sim_modem_reset();
  sim_modem_sock_install();
  sim_modem_at_service_install();
  sim_modem_gnss_install();
  g_rec = {};
  g_body = [&] {
    std::string why;
    ASSERT_TRUE(sim_modem_scenario_load_json(
        R"({"gnss":{"track":[{"lat":61.5,"lon":23.75,"alt":120,"speed":2.5,"heading":45}],)"
        R"("time_to_fix_s":2,"assistance":{"needed":true}}})", &why))
        << why;
    ASSERT_EQ(vlk_modem_init(&kParams), 0);
    for (const char *name : {CONFIG_VLK_CLOUD_COAP_SERVER_HOSTNAME, "pool.ntp.org", "time.cloudflare.com"}) {
      sim_modem_dns_set(name, {addr});
    }
    ASSERT_EQ(sim_modem_cred_write(kTag, SIM_MODEM_CRED_PRIVATE_KEY, device_key), 0);
    ASSERT_EQ(sim_modem_cred_write(kTag, SIM_MODEM_CRED_CA_CHAIN, read_file(certs + "/cloud_ca.pem")), 0);
    host_record::start_queues();
    cv_at_gnss_cb_init(0, nullptr);
    ASSERT_EQ(vlk_modem_at_printf("AT+CFUN=1"), 0);
    settle();
    cv_at_vlkcloud_init(0, nullptr);
    host_record::clear();

    ASSERT_EQ(host_record::run(handle_at_vlk_cloud, "AT#XVLKCLOUD=1,1"), 0);
    for (int i = 0; i < 300 && host_record::lines().empty(); i++) {
      k_msleep(100);
    }
    ASSERT_EQ(host_record::lines(), (std::vector<std::string>{"\r\n#XVLKCLOUD: 1,1\r\n"}));
    host_record::clear();

    ASSERT_EQ(host_record::run(handle_at_gnss, "AT#XGNSS=1,1,1"), 0);
    const size_t want = 1 + elements.size();
    for (int i = 0; i < 300 && sim_modem_gnss_state_get().agnss_elements.size() < want; i++) {
      k_msleep(100);
    }
    const sim_modem_gnss_state st = sim_modem_gnss_state_get();
    ASSERT_EQ(st.agnss_elements.size(), want);
    EXPECT_EQ(st.agnss_requests, 1u);

    // First the time: GPS day and second of day of the SNTP answer's
    // clock, a few seconds on, and nothing else.
    const std::vector<uint8_t> &t = st.agnss_elements[0];
    ASSERT_EQ(t.size(), 110u);
    EXPECT_EQ(t[0], 6);
    const int64_t gps = static_cast<int64_t>(sntp_responder::kServerUnix) - kGpsEpochUnixS;
    uint16_t day;
    uint32_t sec;
    std::memcpy(&day, &t[2], 2);
    std::memcpy(&sec, &t[4], 4);
    EXPECT_EQ(day, gps / 86400);
    EXPECT_GE(sec, gps % 86400);
    EXPECT_LT(sec, gps % 86400 + 30);
    EXPECT_TRUE(std::all_of(t.begin() + 8, t.end(), [](uint8_t b) { return b == 0; }));
    // Then the document's elements, each the modem type, a zero byte and
    // the element's fields as the document holds them.
    for (size_t n = 0; n < elements.size(); n++) {
      const std::string golden = std::string(1, n == 0 ? '\x01' : '\x02') + '\0' + elements[n];
      EXPECT_EQ(std::string(st.agnss_elements[n + 1].begin(), st.agnss_elements[n + 1].end()), golden) << n;
    }
    {
      std::lock_guard<std::mutex> g(lock);
      peers::cbor_item req;
      ASSERT_TRUE(peers::cbor_decode(agnss_request, &req));
      ASSERT_NE(req.at(1), nullptr) << "assistance types";
      ASSERT_NE(req.at(2), nullptr) << "the serving cell as location assistance";
      EXPECT_EQ(req.at(2)->i, 0x0012BEEF);
    }

    EXPECT_EQ(host_record::run(handle_at_gnss, "AT#XGNSS=0"), 0);
    host_record::clear();
    ASSERT_EQ(host_record::run(handle_at_vlk_cloud, "AT#XVLKCLOUD=0"), 0);
    for (int i = 0; i < 100 && host_record::lines().empty(); i++) {
      k_msleep(100);
    }
    settle();
  };
  const int rc = rtos_kernel_run(
      [] {
        g_body();
        (void)vlk_modem_shutdown();
        return 0;
      },
      RTOS_TIME_REAL);
  EXPECT_EQ(rc, 0);
  EXPECT_GE(sntp.queries(), 1);
}

}  // namespace
