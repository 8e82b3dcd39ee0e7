// The AT utility layer over the fake modem of the test surroundings: each
// call against the answers the modem gives, case by case.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "app_test_env.h"
#include "cv_util.h"
#include "net/socket.h"
#include "net/socket_offload.h"

namespace {

using app_test::boot;
using app_test::modem;

/* The modem answers each command from a table; anything else is ERROR. */
void answers(std::map<std::string, std::string> table) {
  // The table moves into the handler itself, so it outlives this call. Each call replaces the
  // whole handler: commands answered by an earlier table fall back to ERROR unless the new table
  // lists them again.
  modem.answer = [table = std::move(table)](const std::string &cmd) {
    // The match is on the full command text, parameters included, so "AT+CGPADDR=1" and
    // "AT+CGPADDR=2" need an entry each.
    auto it = table.find(cmd);
    return it != table.end() ? it->second : std::string("ERROR\r\n");
  };
}

// The buffer starts empty, so a conversion that writes nothing compares as "" rather than as stack
// contents.
std::string ipv4_text(const net_in_addr &a) {
  char buf[NET_INET6_ADDRSTRLEN] = "";
  zsock_inet_ntop(NET_AF_INET, &a, buf, sizeof(buf));
  return buf;
}

std::string ipv6_text(const net_in6_addr &a) {
  char buf[NET_INET6_ADDRSTRLEN] = "";
  zsock_inet_ntop(NET_AF_INET6, &a, buf, sizeof(buf));
  return buf;
}

TEST(CvUtil, AtPrintfChecksNameAndLength) {
  struct Case {
    std::string cmd;
    std::string answer;
    int result;
    bool sent;
  };
  // "AT+X=" has 5 characters, so 122 digits make 127, the longest command accepted. The row with
  // one more digit must fail with -E2BIG before anything reaches the modem.
  const std::string cmd127 = "AT+X=" + std::string(122, '1');
  // A modem error comes back positive, with its kind in the upper 16 bits and the CME code in the
  // lower ones: "+CME ERROR: 21" gives 131072 + 21 = 131093, a plain ERROR 65536. Negative results
  // are errno values, from a command refused before sending or an answer that does not fit.
  const Case cases[] = {
      {"AT+CFUN=0", "OK\r\n", 0, true},
      {"AT+CFUN=9", "+CME ERROR: 21\r\n", (2 << 16) | 21, true},
      {"AT+CFUN=9", "ERROR\r\n", 1 << 16, true},
      {"at+cfun=0", "OK\r\n", -EINVAL, false},
      {"AT+Cfun?", "OK\r\n", -EINVAL, false},
      {"AT+CGDCONT=0,\"ip\",\"apn\"", "OK\r\n", 0, true},  // lower case after "=" is a value
      {cmd127, "OK\r\n", 0, true},
      {cmd127 + "1", "OK\r\n", -E2BIG, false},
      {"AT+CGMR", std::string(200, 'x') + "\r\nOK\r\n", -E2BIG, true},  // answer over 128 bytes
  };
  app_test::reset_all();
  boot([&] {
    for (const Case &c : cases) {
      // Cleared for each case, so that the size checked below counts this command alone: 1 if it
      // went out, 0 if it was refused.
      modem.modem_lines.clear();
      modem.answer = [&](const std::string &) { return c.answer; };
      EXPECT_EQ(cv_util_at_printf("%s", c.cmd.c_str()), c.result) << c.cmd;
      EXPECT_EQ(modem.modem_lines.size(), c.sent ? 1u : 0u) << c.cmd;
    }
  });
}

TEST(CvUtil, AtScanfAndTheQueries) {
  app_test::reset_all();
  boot([] {
    // The registration status is the second number of the "+CEREG" line, so "0,5" reads as 5.
    // Contexts without an entry, such as PDN id 2 and address 4, get ERROR.
    answers({{"AT+CFUN?", "+CFUN: 21\r\nOK\r\n"},
             {"AT+CEREG?", "+CEREG: 0,5,\"1A2B\",\"0001F00F\",7\r\nOK\r\n"},
             {"AT%XGETPDNID=1", "%XGETPDNID: 7\r\nOK\r\n"},
             {"AT+CGPADDR=1", "+CGPADDR: 1,\"10.0.0.2\"\r\nOK\r\n"},
             {"AT+CGPADDR=2", "+CGPADDR: 3,\"10.0.0.3\"\r\nOK\r\n"}});
    EXPECT_EQ(cv_util_cfun_get(), 21);
    EXPECT_TRUE(cv_util_cfun_is_lte_enabled());
    EXPECT_EQ(cv_util_cereg_get(), 5);
    EXPECT_TRUE(cv_util_cereg_is_registered());
    EXPECT_EQ(cv_util_pdn_id_get(1), 7);
    EXPECT_EQ(cv_util_pdn_id_get(2), -EBADMSG);  // ERROR answer: nothing to scan
    EXPECT_TRUE(cv_util_is_cid_active(1));
    EXPECT_FALSE(cv_util_is_cid_active(2));  // a line of another context
    EXPECT_FALSE(cv_util_is_cid_active(4));
    int v = 0;
    EXPECT_EQ(cv_util_at_scanf("at+cfun?", "+CFUN: %d", &v), -EINVAL);
    // A well-formed answer that does not fit the format gives the same -EBADMSG as an ERROR
    // answer, so a caller cannot tell the two apart by the result.
    EXPECT_EQ(cv_util_at_scanf("AT+CFUN?", "+CEREG: %d", &v), -EBADMSG);
    // The negative side of the two predicates: mode 4 is not LTE enabled, where 21 was, and status
    // 2 is not registered, where 5 was.
    answers({{"AT+CFUN?", "+CFUN: 4\r\nOK\r\n"}, {"AT+CEREG?", "+CEREG: 0,2\r\nOK\r\n"}});
    EXPECT_FALSE(cv_util_cfun_is_lte_enabled());
    EXPECT_FALSE(cv_util_cereg_is_registered());
  });
}

TEST(CvUtil, ForwardingWithoutInterceptionFramesTheAnswer) {
  struct Case {
    std::string answer;
    size_t len;
    std::string text;
    int result;
  };
  // Unlike cv_util_at_printf, this call gives 0x10000 for a CME error as well as for a plain
  // ERROR; the CME code survives only in the text. An answer it cannot frame is replaced by
  // "ERROR". The last answer has 16 characters and needs 17 bytes with its NUL, so 12 are too few.
  const Case cases[] = {
      {"OK\r\n", 64, "OK\r\n", 0},
      {"+CGMR: 1.0\r\nOK\r\n", 64, "+CGMR: 1.0\r\nOK\r\n", 0},
      {"+CME ERROR: 10\r\n", 64, "+CME ERROR: 10\r\n", 0x10000},
      {"ERROR\r\n", 64, "ERROR\r\n", 0x10000},
      {"+X: 1\r\n", 64, "ERROR\r\n", 0x10000},            // an information line without OK
      {"+X: 1\r\n+X: 2\r\n", 64, "ERROR\r\n", 0x10000},  // a second line other than OK
      {"+CGMR: 1.0\r\nOK\r\n", 12, "+CGMR: 1.0", -E2BIG},
  };
  app_test::reset_all();
  boot([&] {
    for (const Case &c : cases) {
      modem.answer = [&](const std::string &) { return c.answer; };
      std::vector<char> buf(c.len, '\0');
      EXPECT_EQ(cv_util_at_cmd_no_intercept(buf.data(), buf.size(), "AT+CGMR"), c.result) << c.answer;
      // After -E2BIG only the result is checked, not what the buffer holds.
      if (c.result != -E2BIG) {
        EXPECT_EQ(std::string(buf.data()), c.text) << c.answer;
      }
    }
  });
}

TEST(CvUtil, AddressesOfAContext) {
  struct Case {
    const char *name;
    std::string answer;
    std::string addr4, addr6;
  };
  // The address itself decides the family, not its position: a context with IPv6 alone has it in
  // the first field. "FD00::2" is there because it starts with a letter instead of a digit.
  const Case cases[] = {
      {"dual stack", "+CGPADDR: 0,\"10.0.0.2\",\"2001:DB8::2\"\r\nOK\r\n", "10.0.0.2", "2001:DB8::2"},
      {"IPv4 only", "+CGPADDR: 0,\"10.0.0.2\"\r\nOK\r\n", "10.0.0.2", ""},
      {"IPv6 only", "+CGPADDR: 0,\"2001:DB8::2\"\r\nOK\r\n", "", "2001:DB8::2"},
      {"IPv6 only, letter first", "+CGPADDR: 0,\"FD00::2\"\r\nOK\r\n", "", "FD00::2"},
      {"no address", "+CGPADDR: 0\r\nOK\r\n", "", ""},
      {"error", "ERROR\r\n", "", ""},
  };
  app_test::reset_all();
  boot([&] {
    for (const Case &c : cases) {
      modem.answer = [&](const std::string &) { return c.answer; };
      // Both buffers start as "x", so an expected "" proves that the call wrote an empty string
      // and did not just leave the buffer alone.
      char a4[NET_INET6_ADDRSTRLEN] = "x", a6[NET_INET6_ADDRSTRLEN] = "x";
      util_get_ip_addr(0, a4, a6);
      EXPECT_EQ(std::string(a4), c.addr4) << c.name;
      EXPECT_EQ(std::string(a6), c.addr6) << c.name;
      util_get_ip_addr(0, nullptr, a6);  // IPv6 alone
      EXPECT_EQ(std::string(a6), c.addr6) << c.name;
    }
  });
}

TEST(CvUtil, DnsServersAndMtuOfAContext) {
  struct Case {
    const char *name;
    std::string answer;
    int result;
    std::string dns4[2], dns6[2];
    uint32_t mtu4, mtu6;
    // Rows that leave this out expect no gateway, since their answers have an empty gateway field.
    std::string gw = "0.0.0.0";
  };
  // The fields that matter here are the gateway, empty in this line, then the two DNS servers and,
  // at the end, the MTU.
  const std::string v4 = "+CGCONTRDP: 0,,\"internet\",\"\",\"\",\"10.0.0.53\",\"10.0.0.54\",,,,,1400\r\n";
  const std::string v6 = "+CGCONTRDP: 0,,\"internet\",\"\",\"\",\"2001:4860::8888\",\"2001:4860::8844\",,,,,1280\r\n";
  const std::string v4_gw = "+CGCONTRDP: 0,,\"internet\",\"\",\"10.0.2.2\",\"10.0.0.53\",\"10.0.0.54\",,,,,1500\r\n";
  const std::string v6_letter = "+CGCONTRDP: 0,,\"internet\",\"\",\"\",\"fd00::53\",\"fd00::54\",,,,,1280\r\n";
  // The IPv4 line is required: an answer with the IPv6 line alone is -EBADMSG and fills in
  // nothing, not even the IPv6 servers. With the IPv4 line alone the call succeeds and the IPv6
  // fields stay zero.
  const Case cases[] = {
      {"IPv4", v4 + "OK\r\n", 0, {"10.0.0.53", "10.0.0.54"}, {"::", "::"}, 1400, 0},
      {"IPv4 and IPv6", v4 + v6 + "OK\r\n", 0, {"10.0.0.53", "10.0.0.54"}, {"2001:4860::8888", "2001:4860::8844"},
       1400, 1280},
      {"IPv4 with a gateway", v4_gw + v6 + "OK\r\n", 0, {"10.0.0.53", "10.0.0.54"},
       {"2001:4860::8888", "2001:4860::8844"}, 1500, 1280, "10.0.2.2"},
      {"IPv6 only, digit first", v6 + "OK\r\n", -EBADMSG, {"0.0.0.0", "0.0.0.0"}, {"::", "::"}, 0, 0},
      {"IPv6 only, letter first", v6_letter + "OK\r\n", -EBADMSG, {"0.0.0.0", "0.0.0.0"}, {"::", "::"}, 0, 0},
      {"error", "ERROR\r\n", -EBADMSG, {"0.0.0.0", "0.0.0.0"}, {"::", "::"}, 0, 0},
  };
  app_test::reset_all();
  boot([&] {
    EXPECT_EQ(cv_util_pdn_dynamic_info_get(0, nullptr), -EINVAL);
    for (const Case &c : cases) {
      modem.answer = [&](const std::string &) { return c.answer; };
      cv_pdn_dynamic_info info;
      // The pattern makes the zeros expected below meaningful: the call has to clear the structure
      // itself, also when it fails.
      std::memset(&info, 0xAA, sizeof(info));
      EXPECT_EQ(cv_util_pdn_dynamic_info_get(0, &info), c.result) << c.name;
      EXPECT_EQ(ipv4_text(info.dns_addr4_primary), c.result ? "0.0.0.0" : c.dns4[0]) << c.name;
      EXPECT_EQ(ipv4_text(info.dns_addr4_secondary), c.result ? "0.0.0.0" : c.dns4[1]) << c.name;
      EXPECT_EQ(ipv6_text(info.dns_addr6_primary), c.dns6[0]) << c.name;
      EXPECT_EQ(ipv6_text(info.dns_addr6_secondary), c.dns6[1]) << c.name;
      EXPECT_EQ(info.ipv4_mtu, c.mtu4) << c.name;
      EXPECT_EQ(info.ipv6_mtu, c.mtu6) << c.name;
      EXPECT_EQ(ipv4_text(info.gw_addr4), c.result ? "0.0.0.0" : c.gw) << c.name;
    }
  });
}

TEST(CvUtil, PeerAddressesAndStrings) {
  app_test::reset_all();
  boot([] {
    net_sockaddr_in in{};
    in.sin_family = NET_AF_INET;
    // The socket address holds the port in network order and the call must return it in host
    // order. Without the swap a little-endian host would read 5683 (0x1633) as 13078 (0x3316). The
    // 65535 used further down reads the same both ways and covers only the top of the range.
    in.sin_port = net_htons(5683);
    zsock_inet_pton(NET_AF_INET, "192.0.2.7", &in.sin_addr);
    char text[NET_INET6_ADDRSTRLEN];
    uint16_t port = 0;
    EXPECT_EQ(util_get_peer_addr(reinterpret_cast<net_sockaddr *>(&in), text, &port), 0);
    EXPECT_EQ(std::string(text), "192.0.2.7");
    EXPECT_EQ(port, 5683);
    net_sockaddr_in6 in6{};
    in6.sin6_family = NET_AF_INET6;
    in6.sin6_port = net_htons(65535);
    zsock_inet_pton(NET_AF_INET6, "2001:db8::1", &in6.sin6_addr);
    EXPECT_EQ(util_get_peer_addr(reinterpret_cast<net_sockaddr *>(&in6), text, &port), 0);
    EXPECT_EQ(std::string(text), "2001:db8::1");
    EXPECT_EQ(port, 65535);

    struct CaseCmp {
      const char *a, *b;
      bool same;
    };
    for (const CaseCmp &c : {CaseCmp{"PPP", "ppp", true}, CaseCmp{"PpP", "PPP", true}, CaseCmp{"PPP", "PPPX", false},
                             CaseCmp{"", "", true}, CaseCmp{"IP", "PP", false}}) {
      EXPECT_EQ(cv_util_casecmp(c.a, c.b), c.same) << c.a << " " << c.b;
    }

    char line[] = "AT#XTEST=\"hello\",\"\",1";
    at_parser parser;
    ASSERT_EQ(at_parser_init(&parser, line), 0);
    // Exactly "hello" and its NUL.
    char value[6];
    // The length goes in as the buffer's size and comes out as the string's length without the
    // NUL, so it has to be set again before each call.
    size_t len = sizeof(value);
    EXPECT_EQ(util_string_get(&parser, 1, value, &len), 0);
    EXPECT_EQ(std::string(value), "hello");
    EXPECT_EQ(len, 5u);
    len = 5;  // no room for the NUL
    EXPECT_EQ(util_string_get(&parser, 1, value, &len), -ENOMEM);
    len = sizeof(value);
    // An empty quoted string is a valid value of length 0, not an error.
    EXPECT_EQ(util_string_get(&parser, 2, value, &len), 0);
    EXPECT_EQ(len, 0u);
    len = sizeof(value);
    EXPECT_NE(util_string_get(&parser, 3, value, &len), 0);  // a number, not a string
  });
}

/* The resolver the look-up reaches: records the service text and answers
 * one IPv4 address. */
std::vector<std::string> dns_services;
// The look-up result points to these two objects after the resolver has returned, so they cannot
// be locals. Each look-up overwrites the one before.
net_sockaddr dns_addr;
zsock_addrinfo dns_result;

int record_getaddrinfo(const char *, const char *service, const zsock_addrinfo *, zsock_addrinfo **res) {
  // A null service is recorded as "", because a std::string must not be built from a null pointer.
  dns_services.emplace_back(service ? service : "");
  dns_addr = {};
  dns_addr.sa_family = NET_AF_INET;
  dns_result = {};
  dns_result.ai_family = NET_AF_INET;
  dns_result.ai_addr = &dns_addr;
  dns_result.ai_addrlen = sizeof(dns_addr);
  *res = &dns_result;
  return 0;
}
// Nothing to release: the result is static storage.
void record_freeaddrinfo(zsock_addrinfo *) {}
constexpr socket_dns_offload kRecordDns = {record_getaddrinfo, record_freeaddrinfo};

/* The service text names the PDN of the context, not the context. */
TEST(CvUtil, NameLookUpGoesThroughThePdnOfTheContext) {
  struct Case {
    int cid;
    uint16_t port;
    int result;
    std::vector<std::string> services;
  };
  const Case cases[] = {
      {0, 443, 0, {"443:0"}},                // the default context, PDN 0, asks nothing
      {1, 8883, 0, {"8883:7"}},              // context 1 is PDN 7
      {10, 65535, 0, {"65535:10"}},          // the longest text
      {2, 80, -EBADMSG, {}},                 // no PDN id: no look-up
  };
  app_test::reset_all();
  const int end = boot([&] {
    // Context 2 has no entry, so its PDN query fails and the look-up must end with that error
    // before it reaches the resolver.
    answers({{"AT%XGETPDNID=1", "%XGETPDNID: 7\r\nOK\r\n"}, {"AT%XGETPDNID=10", "%XGETPDNID: 10\r\nOK\r\n"}});
    socket_offload_dns_register(&kRecordDns);
    for (const Case &c : cases) {
      dns_services.clear();
      net_sockaddr sa{};
      EXPECT_EQ(util_resolve_host(c.cid, "example.test", c.port, NET_AF_UNSPEC, &sa), c.result) << c.cid;
      EXPECT_EQ(dns_services, c.services) << c.cid;
    }
    // Without this the recording resolver would stay registered after the test.
    socket_offload_dns_register(nullptr);
  });
  // boot runs the body and hands back a result of its own, which must be 0 as well.
  EXPECT_EQ(end, 0);
}

}  // namespace
