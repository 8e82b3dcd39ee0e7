// Address text conversion in both directions.
#include <gtest/gtest.h>

#include <cstring>

#include "net/socket.h"

namespace {

// Parses each table row's text into address bytes and, where the parser accepts it, formats the
// bytes back and compares them with the canonical text. Refused rows carry result 0 and no
// canonical text, so the way back is skipped for them. A second test covers the error returns: a
// family without a text form, a buffer one byte too short, and the negative errno of
// net_addr_pton.
struct pton_case {
  int family;
  const char *text;
  int result;
  const char *canonical;  // what ntop gives back
};

constexpr pton_case kCases[] = {
    {NET_AF_INET, "192.168.1.20", 1, "192.168.1.20"},
    {NET_AF_INET, "0.0.0.0", 1, "0.0.0.0"},
    {NET_AF_INET, "255.255.255.255", 1, "255.255.255.255"},
    {NET_AF_INET, "256.1.1.1", 0, nullptr},
    {NET_AF_INET, "1.2.3", 0, nullptr},
    {NET_AF_INET, "1.2.3.4.5", 0, nullptr},
    {NET_AF_INET, "01.2.3.4", 0, nullptr},
    {NET_AF_INET, "1.2.3.4 ", 0, nullptr},
    {NET_AF_INET, "", 0, nullptr},
    {NET_AF_INET6, "::1", 1, "::1"},
    {NET_AF_INET6, "::", 1, "::"},
    {NET_AF_INET6, "2001:db8:0:0:1:0:0:1", 1, "2001:db8::1:0:0:1"},
    {NET_AF_INET6, "FE80::0202:B3FF:FE1E:8329", 1, "fe80::202:b3ff:fe1e:8329"},
    {NET_AF_INET6, "1:2:3:4:5:6:7:8", 1, "1:2:3:4:5:6:7:8"},
    {NET_AF_INET6, "::ffff:10.0.0.1", 1, "::ffff:a00:1"},
    {NET_AF_INET6, "fe80::", 1, "fe80::"},
    {NET_AF_INET6, "1:2:3:4:5:6:7:8:9", 0, nullptr},
    {NET_AF_INET6, "1::2::3", 0, nullptr},
    {NET_AF_INET6, "12345::1", 0, nullptr},
    {NET_AF_INET6, "1:2:", 0, nullptr},
    {NET_AF_INET6, ":1:2", 0, nullptr},
    {NET_AF_INET6, "1:2:3:4:5:6:7::8", 0, nullptr},
    {NET_AF_INET6, "g::1", 0, nullptr},
};

TEST(NetAddr, TextToAddressAndBack) {
  for (const auto &c : kCases) {
    uint8_t addr[16] = {};
    EXPECT_EQ(zsock_inet_pton(static_cast<net_sa_family_t>(c.family), c.text, addr), c.result) << c.text;
    if (c.result == 1) {
      char text[NET_INET6_ADDRSTRLEN];
      EXPECT_STREQ(zsock_inet_ntop(static_cast<net_sa_family_t>(c.family), addr, text, sizeof(text)), c.canonical)
          << c.text;
    }
  }
}

TEST(NetAddr, BadFamilyAndShortBuffer) {
  uint8_t addr[16] = {10, 0, 0, 1};
  errno = 0;
  EXPECT_EQ(zsock_inet_pton(NET_AF_PACKET, "1.2.3.4", addr), -1);
  EXPECT_EQ(errno, EAFNOSUPPORT);
  char exact[9];  // "10.0.0.1" and its NUL
  EXPECT_STREQ(zsock_inet_ntop(NET_AF_INET, addr, exact, sizeof(exact)), "10.0.0.1");
  char small[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
  errno = 0;
  // Eight characters fill small and leave no room for the NUL, so the call fails and the first
  // byte keeps its x.
  EXPECT_EQ(zsock_inet_ntop(NET_AF_INET, addr, small, sizeof(small)), nullptr);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(small[0], 'x');
  EXPECT_EQ(net_addr_pton(NET_AF_INET, "bad", addr), -EINVAL);
}

}  // namespace
