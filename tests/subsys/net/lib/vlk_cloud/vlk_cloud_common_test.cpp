// Cloud identity and common services against the simulated modem core:
// the client id and its buffer edges, JWT validity rules and the clock
// check, UUID, IMEI and firmware texts, the device-detail check, and the
// address walk over a resolver that answers per family.
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "../../../../lib/at_monitor/log_capture.h"
#include "device_key.h"
#include "modem_test.h"
#include "net/socket_offload.h"
#include "rtos/sys_heap.h"
#include "sim_modem/at.h"
#include "sim_modem/identity.h"
#include "sim_modem/sock.h"
#include "vlk_cloud_common.h"
#include "vlk_modem_at.h"

using namespace modem_test;

namespace {

// Brings up the simulated modem for one test: the scenario is loaded first, then the AT service is
// installed, and only then is the modem library initialised and AT+CFUN=1 sent. It returns void
// because the ASSERT macros need that. The log is cleared last, so a later contains() check cannot
// match a start-up message.
void start(const std::string &scenario = "{}") {
  std::string why;
  ASSERT_TRUE(sim_modem_scenario_load_json(scenario, &why)) << why;
  sim_modem_at_service_install();
  ASSERT_EQ(vlk_modem_init(&kParams), 0);
  ASSERT_EQ(vlk_modem_at_printf("AT+CFUN=1"), 0);
  settle();
  log_capture::clear();
}

std::string make_client_key() { return cloud_test::make_device_key(); }

// Picks the JWT requests out of the AT history in the order sent; rfind with position 0 is a
// prefix test. The history runs from its last clear, so a test clears it before the call it wants
// to observe.
std::vector<std::string> jwt_lines() {
  std::vector<std::string> out;
  for (const std::string &l : sim_modem_at_history()) {
    if (l.rfind("AT%JWT", 0) == 0) {
      out.push_back(l);
    }
  }
  return out;
}

TEST(VlkCloudCommon, ClientIdIsTheDeviceUuidReadOnce) {
  run([] {
    start();
    const std::string uuid = sim_modem_device_uuid();
    ASSERT_EQ(uuid.size(), 36u);
    char buf[64];
    // These refused calls must not fill the id cache: the history is cleared after them, and
    // exactly one read is still expected below.
    EXPECT_EQ(vlk_cloud_client_id_get(nullptr, 10), -EINVAL);
    EXPECT_EQ(vlk_cloud_client_id_get(buf, 0), -EINVAL);
    EXPECT_EQ(vlk_cloud_client_id_ptr_get(nullptr), -EINVAL);

    sim_modem_at_history_clear();
    // The id has 36 characters and needs one more byte for the terminator, so 36 is one short and
    // 37 is the smallest size accepted.
    EXPECT_EQ(vlk_cloud_client_id_get(buf, 36), -EMSGSIZE);
    EXPECT_TRUE(log_capture::contains("Provided client ID buffer is too small, required size: 37 "));
    EXPECT_EQ(vlk_cloud_client_id_get(buf, 37), 0);
    EXPECT_EQ(std::string(buf), uuid);
    const char *p = nullptr;
    EXPECT_EQ(vlk_cloud_client_id_ptr_get(&p), 0);
    EXPECT_EQ(std::string(p), uuid);
    int reads = 0;
    for (const std::string &l : sim_modem_at_history()) {
      reads += l == "AT%DEVICEUUID";
    }
    EXPECT_EQ(reads, 1) << "the id is cached after the first read";
  });
}

TEST(VlkCloudCommon, JwtValidityAndClock) {
  static const std::string key = make_client_key();
  struct Case {
    uint32_t asked;
    const char *sent;
  };
  // Pairs the validity asked for with the exact command expected: 0 becomes the default of 600 s,
  // 3600 and 604800 pass unchanged, and 30 days (2592000 s) is cut to 604800.
  const Case cases[] = {
      {0, "AT%JWT=0,600,\"\",\"\",16842753,2"},
      {3600, "AT%JWT=0,3600,\"\",\"\",16842753,2"},
      {604800, "AT%JWT=0,604800,\"\",\"\",16842753,2"},
      {30 * 86400, "AT%JWT=0,604800,\"\",\"\",16842753,2"},
  };
  // The lambda below captures nothing, so what it uses from this scope has to be static; the same
  // holds for the key.
  static std::vector<Case> g_cases(std::begin(cases), std::end(cases));
  run([] {
    start();
    // The signing key has to be stored under the tag that the expected commands name before a
    // token can be asked for.
    ASSERT_EQ(sim_modem_cred_write(16842753, SIM_MODEM_CRED_PRIVATE_KEY, key), 0);
    EXPECT_EQ(vlk_cloud_sec_tag_get(), 16842753);
    EXPECT_EQ(vlk_cloud_sec_tag_coap_jwt_get(), 16842753);
    char jwt[700];
    EXPECT_EQ(vlk_cloud_jwt_generate(0, nullptr, sizeof(jwt)), -EINVAL);
    EXPECT_EQ(vlk_cloud_jwt_generate(0, jwt, 0), -EINVAL);
    for (const Case &c : g_cases) {
      // Clearing in each round lets the comparison with a one-element vector prove that a call
      // sends one request and no second one.
      sim_modem_at_history_clear();
      EXPECT_EQ(vlk_cloud_jwt_generate(c.asked, jwt, sizeof(jwt)), 0) << c.asked;
      EXPECT_EQ(jwt_lines(), std::vector<std::string>{c.sent}) << c.asked;
      // A compact JWT is three parts joined by two dots; this checks the shape only, not the
      // signature.
      EXPECT_EQ(std::count(jwt, jwt + std::strlen(jwt), '.'), 2) << jwt;
    }
    // The modem's refusal comes back and is logged.
    char tiny[8];
    EXPECT_EQ(vlk_cloud_jwt_generate(60, tiny, sizeof(tiny)), -E2BIG);
    EXPECT_TRUE(log_capture::contains("Failed to generate JWT, error: -7"));
    sim_modem_cred_clear();
  });
}

TEST(VlkCloudCommon, NoNetworkTimeNoJwtRequest) {
  run([] {
    start(R"({"time": {"network_time": false}})");
    char jwt[700];
    // Cleared after start(), so an empty list below shows that the missing time stopped the call
    // before any JWT request went out.
    sim_modem_at_history_clear();
    EXPECT_EQ(vlk_cloud_jwt_generate(0, jwt, sizeof(jwt)), -ETIME);
    EXPECT_TRUE(jwt_lines().empty());
    EXPECT_TRUE(log_capture::contains("Modem does not have valid date/time, JWT not generated"));
  });
}

TEST(VlkCloudCommon, DeviceTexts) {
  run([] {
    start();
    char buf[100];
    EXPECT_EQ(vlk_cloud_get_uuid(nullptr, 37), -EINVAL);
    // The same one-byte shortfall gives -ENOMEM here, while vlk_cloud_client_id_get answers it
    // with -EMSGSIZE.
    EXPECT_EQ(vlk_cloud_get_uuid(buf, 36), -ENOMEM);
    EXPECT_EQ(vlk_cloud_get_uuid(buf, 37), 0);
    EXPECT_EQ(std::string(buf), sim_modem_device_uuid());
    EXPECT_EQ(vlk_cloud_get_imei(buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "352656100367872");
    EXPECT_EQ(vlk_cloud_get_modem_fw(buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "mfw_zt40_1.3.6");
    EXPECT_EQ(vlk_cloud_get_imei(buf, 4), -E2BIG);
    EXPECT_EQ(vlk_cloud_get_imei(nullptr, 4), -EINVAL);

    log_capture::clear();
    EXPECT_EQ(vlk_cloud_print_details(), 0);
    for (const std::string &t : log_capture::texts()) {
      EXPECT_EQ(t.find("Error requesting"), std::string::npos) << t;
      EXPECT_EQ(t.find("352656100367872"), std::string::npos) << "values are not reported: " << t;
    }
  });
}

// A resolver with a fixed table per (name, family); counts look-ups.
std::map<std::pair<std::string, int>, std::vector<std::string>> g_table;
std::vector<std::pair<std::string, int>> g_lookups;

// Each address gets one zeroed block holding the zsock_addrinfo and, right behind it, room for the
// larger IPv6 address, so a single k_free releases both. The service argument is ignored and the
// port stays 0; the port that try_cb records must therefore be filled in by the code under test.
int fake_getaddrinfo(const char *node, const char *, const zsock_addrinfo *hints, zsock_addrinfo **res) {
  // Recorded before the table is searched, so look-ups that fail count too.
  g_lookups.emplace_back(node, hints->ai_family);
  auto it = g_table.find({node, hints->ai_family});
  if (it == g_table.end()) {
    return DNS_EAI_NONAME;
  }
  zsock_addrinfo *head = nullptr, **tail = &head;
  for (const std::string &a : it->second) {
    auto *ai = static_cast<zsock_addrinfo *>(k_calloc(1, sizeof(zsock_addrinfo) + sizeof(net_sockaddr_in6)));
    ai->ai_family = hints->ai_family;
    ai->ai_socktype = hints->ai_socktype;
    ai->ai_addr = reinterpret_cast<net_sockaddr *>(ai + 1);
    if (hints->ai_family == NET_AF_INET) {
      auto *in = reinterpret_cast<net_sockaddr_in *>(ai->ai_addr);
      in->sin_family = NET_AF_INET;
      zsock_inet_pton(NET_AF_INET, a.c_str(), &in->sin_addr);
      ai->ai_addrlen = sizeof(net_sockaddr_in);
    } else {
      auto *in6 = reinterpret_cast<net_sockaddr_in6 *>(ai->ai_addr);
      in6->sin6_family = NET_AF_INET6;
      zsock_inet_pton(NET_AF_INET6, a.c_str(), &in6->sin6_addr);
      ai->ai_addrlen = sizeof(net_sockaddr_in6);
    }
    *tail = ai;
    // tail points at the link to fill next, which keeps the table's order; the last link stays
    // null from k_calloc.
    tail = &ai->ai_next;
  }
  *res = head;
  return 0;
}
void fake_freeaddrinfo(zsock_addrinfo *ai) {
  while (ai) {
    // The link is read before its node is freed.
    zsock_addrinfo *next = ai->ai_next;
    k_free(ai);
    ai = next;
  }
}
const socket_dns_offload kDns = {fake_getaddrinfo, fake_freeaddrinfo};

// Connects to the address "good" (by text) only; records what it tried.
std::string g_good;
std::vector<std::string> g_tried;
int try_cb(const net_sockaddr *addr) {
  char text[64];
  uint16_t port;
  if (addr->sa_family == NET_AF_INET) {
    auto *in = reinterpret_cast<const net_sockaddr_in *>(addr);
    zsock_inet_ntop(NET_AF_INET, &in->sin_addr, text, sizeof(text));
    port = net_ntohs(in->sin_port);
  } else {
    auto *in6 = reinterpret_cast<const net_sockaddr_in6 *>(addr);
    zsock_inet_ntop(NET_AF_INET6, &in6->sin6_addr, text, sizeof(text));
    port = net_ntohs(in6->sin6_port);
  }
  g_tried.push_back(std::string(text) + ":" + std::to_string(port));
  // 7 stands for a connected socket and must come back unchanged from the walk; an error makes it
  // go on to the next address. With an empty g_good no address matches, so all are refused.
  return g_good == text ? 7 : -ECONNREFUSED;
}

TEST(VlkCloudCommon, AddressWalkIpv6FirstThenIpv4) {
  struct Case {
    const char *name;
    std::vector<std::string> v6, v4;
    const char *good;
    int result;
    std::vector<std::string> tried;
    size_t lookups;
  };
  // In "both" the second IPv6 address connects, so IPv4 is never looked up and the count is 1. In
  // "v6fails" the only IPv6 address is refused, which leads to a second look-up. "nothing" expects
  // -ECONNREFUSED although the callback never runs.
  static const std::vector<Case> cases = {
      {"both", {"2001:db8::1", "2001:db8::2"}, {"192.0.2.1"}, "2001:db8::2", 7,
       {"2001:db8::1:5684", "2001:db8::2:5684"}, 1},
      {"v4only", {}, {"192.0.2.1", "192.0.2.2"}, "192.0.2.2", 7, {"192.0.2.1:5684", "192.0.2.2:5684"}, 2},
      {"v6fails", {"2001:db8::1"}, {"192.0.2.1"}, "192.0.2.1", 7, {"2001:db8::1:5684", "192.0.2.1:5684"}, 2},
      {"nothing", {}, {}, "", -ECONNREFUSED, {}, 2},
      {"noneconnect", {"2001:db8::1"}, {"192.0.2.1"}, "", -ECONNREFUSED, {"2001:db8::1:5684", "192.0.2.1:5684"}, 2},
  };
  run([] {
    start();
    socket_offload_dns_register(&kDns);
    zsock_addrinfo hints = {};
    hints.ai_socktype = NET_SOCK_DGRAM;
    EXPECT_EQ(vlk_cloud_connect_host("x", 5684, nullptr, try_cb), -EINVAL);
    // Measured after start-up and registration, so the comparison at the end covers only the
    // walks.
    const size_t heap_before = [] {
      sys_memory_stats s{};
      k_malloc_runtime_stats_get(&s);
      return s.allocated_bytes;
    }();
    for (const Case &c : cases) {
      g_table.clear();
      g_lookups.clear();
      g_tried.clear();
      // A family without addresses is left out of the table, so the resolver answers
      // DNS_EAI_NONAME instead of success with an empty list.
      if (!c.v6.empty()) {
        g_table[{c.name, NET_AF_INET6}] = c.v6;
      }
      if (!c.v4.empty()) {
        g_table[{c.name, NET_AF_INET}] = c.v4;
      }
      g_good = c.good;
      EXPECT_EQ(vlk_cloud_connect_host(c.name, 5684, &hints, try_cb), c.result) << c.name;
      EXPECT_EQ(g_tried, c.tried) << c.name;
      EXPECT_EQ(g_lookups.size(), c.lookups) << c.name;
      EXPECT_EQ(g_lookups.front().second, NET_AF_INET6) << c.name;
    }
    sys_memory_stats s{};
    k_malloc_runtime_stats_get(&s);
    EXPECT_EQ(s.allocated_bytes, heap_before) << "every result list is freed";
    socket_offload_dns_register(nullptr);
  });
}

}  // namespace
