// Fitting the PPP bridge's packets to the link: IPv4 fragments made in the
// packet's own buffer (options, a packet that is a fragment already, DF,
// IPv6, a failing send) and the MSS of SYNs lowered with a sound checksum.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cv_ppp_link.h"
#include "ip_sum.h"
#include "rtos/errno.h"

namespace {

using bytes = std::vector<uint8_t>;
using namespace ip_sum;

/* An IPv4 packet with options and payload; frag = the flags and offset word. */
bytes ipv4(const bytes &options, size_t payload, uint16_t frag = 0, uint8_t proto = 17) {
  bytes p(20, 0);
  p.insert(p.end(), options.begin(), options.end());
  const size_t ihl = p.size();
  p[0] = static_cast<uint8_t>(0x40 | (ihl / 4));
  put16(&p[4], 0x1234);
  put16(&p[6], frag);
  p[8] = 64;
  p[9] = proto;
  const uint8_t src[4] = {10, 0, 2, 2}, dst[4] = {10, 0, 2, 15};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  for (size_t i = 0; i < payload; i++) {
    p.push_back(static_cast<uint8_t>(i * 7 + 1));
  }
  put16(&p[2], static_cast<uint16_t>(p.size()));
  put16(&p[10], csum(p.data(), ihl));
  return p;
}

struct sink {
  std::vector<bytes> pieces;
  int fail_at = -1;
  static ssize_t send(const uint8_t *piece, size_t len, void *arg) {
    auto *s = static_cast<sink *>(arg);
    if (static_cast<int>(s->pieces.size()) == s->fail_at) {
      return -EAGAIN;
    }
    s->pieces.emplace_back(piece, piece + len);
    return static_cast<ssize_t>(len);
  }
};

/* Puts the fragments together: the payload by offset (from the original's
 * offset 0), every header checked. */
bytes reassemble(const std::vector<bytes> &pieces, size_t link, bool *ok) {
  std::map<size_t, bytes> by_offset;
  *ok = true;
  for (const bytes &f : pieces) {
    const size_t ihl = (f[0] & 0x0F) * 4u;
    *ok = *ok && f.size() <= link && get16(&f[2]) == f.size() && csum(f.data(), ihl) == 0;
    by_offset[(get16(&f[6]) & 0x1FFF) * 8u] = bytes(f.begin() + static_cast<std::ptrdiff_t>(ihl), f.end());
  }
  bytes out;
  for (const auto &[off, data] : by_offset) {
    *ok = *ok && off == out.size() + by_offset.begin()->first;
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

TEST(CvPppLink, LargerPacketsGoInFragmentsOfTheLinksSize) {
  // Router alert (copied) and a record-route option (not copied), padded.
  const bytes options = {0x94, 4, 0, 0, 7, 7, 4, 0, 0, 0, 0, 0};
  struct tc {
    const char *what;
    bytes options;
    uint16_t frag;
    size_t payload, link;
  };
  const tc cases[] = {{"plain", {}, 0, 4000, 576},
                      {"options", options, 0, 3000, 576},
                      {"a fragment already", {}, 0x2000 | 185, 2960, 1280},
                      {"the smallest link", {}, 0, 1000, 68}};
  for (const tc &c : cases) {
    SCOPED_TRACE(c.what);
    bytes p = ipv4(c.options, c.payload, c.frag);
    const bytes original = p;
    sink s;
    ASSERT_EQ(cv_ppp_link_fit(p.data(), p.size(), c.link, sink::send, &s), static_cast<ssize_t>(p.size()));
    ASSERT_GT(s.pieces.size(), 1u);
    bool ok;
    const bytes payload = reassemble(s.pieces, c.link, &ok);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(payload == bytes(original.begin() + 20 + static_cast<std::ptrdiff_t>(c.options.size()),
                                 original.end()));
    const size_t first_offset = (c.frag & 0x1FFF) * 8u;
    EXPECT_EQ((get16(&s.pieces.front()[6]) & 0x1FFF) * 8u, first_offset);
    for (size_t i = 0; i < s.pieces.size(); i++) {
      const bytes &f = s.pieces[i];
      const bool last = i + 1 == s.pieces.size();
      EXPECT_EQ((f[6] & 0x20) != 0, !last || (c.frag & 0x2000) != 0) << "MF of piece " << i;
      EXPECT_EQ(std::memcmp(&f[12], &original[12], 8), 0);
      EXPECT_EQ(get16(&f[4]), 0x1234);
      // The first piece keeps every option, the later ones the copied one.
      const size_t ihl = (f[0] & 0x0F) * 4u;
      EXPECT_EQ(ihl, i == 0 ? 20 + c.options.size() : (c.options.empty() ? 20u : 24u));
      if (i > 0 && !c.options.empty()) {
        EXPECT_EQ(bytes(f.begin() + 20, f.begin() + 24), (bytes{0x94, 4, 0, 0}));
      }
    }
  }
}

TEST(CvPppLink, WhatMustNotBeFragmentedIsRefused) {
  sink s;
  bytes df = ipv4({}, 1000, 0x4000);
  EXPECT_EQ(cv_ppp_link_fit(df.data(), df.size(), 576, sink::send, &s), -EMSGSIZE);
  bytes v6(1000, 0);
  v6[0] = 0x60;
  EXPECT_EQ(cv_ppp_link_fit(v6.data(), v6.size(), 576, sink::send, &s), -EMSGSIZE);
  bytes bad = ipv4({}, 1000);
  put16(&bad[2], 2000);  // longer than what arrived
  EXPECT_EQ(cv_ppp_link_fit(bad.data(), bad.size(), 576, sink::send, &s), -EINVAL);
  EXPECT_TRUE(s.pieces.empty());
  // What fits goes whole, also with DF.
  EXPECT_EQ(cv_ppp_link_fit(df.data(), df.size(), 1500, sink::send, &s), static_cast<ssize_t>(df.size()));
  ASSERT_EQ(s.pieces.size(), 1u);
  EXPECT_TRUE(s.pieces[0] == ipv4({}, 1000, 0x4000));
  // A failing send ends it with its error.
  sink failing;
  failing.fail_at = 2;
  bytes p = ipv4({}, 4000);
  EXPECT_EQ(cv_ppp_link_fit(p.data(), p.size(), 576, sink::send, &failing), -EAGAIN);
  EXPECT_EQ(failing.pieces.size(), 2u);
}

/* A SYN of IPv4 with its TCP checksum; the MSS option after `pad` NOPs. */
bytes syn(uint16_t mss, size_t pad, uint8_t flags = 0x02) {
  bytes t(20, 0);
  put16(&t[0], 41000);
  put16(&t[2], 80);
  t[13] = flags;
  put16(&t[14], 65535);
  for (size_t i = 0; i < pad; i++) {
    t.push_back(1);
  }
  t.insert(t.end(), {2, 4, static_cast<uint8_t>(mss >> 8), static_cast<uint8_t>(mss)});
  while (t.size() % 4) {
    t.push_back(0);
  }
  t[12] = static_cast<uint8_t>((t.size() / 4) << 4);
  bytes p = ipv4({}, 0, 0, 6);
  p.insert(p.end(), t.begin(), t.end());
  put16(&p[2], static_cast<uint16_t>(p.size()));
  p[10] = p[11] = 0;
  put16(&p[10], csum(p.data(), 20));
  const uint32_t pseudo = get16(&p[12]) + get16(&p[14]) + get16(&p[16]) + get16(&p[18]) + 6u +
                          static_cast<uint32_t>(t.size());
  put16(&p[36], csum(&p[20], t.size(), pseudo));
  return p;
}

bool tcp_checksum_ok(const bytes &p) {
  const uint32_t pseudo = get16(&p[12]) + get16(&p[14]) + get16(&p[16]) + get16(&p[18]) + 6u +
                          static_cast<uint32_t>(p.size() - 20);
  return csum(&p[20], p.size() - 20, pseudo) == 0;
}

TEST(CvPppLink, SynsCarryAnMssThatFitsTheLink) {
  struct tc {
    uint16_t mss;
    size_t pad, link;
    uint8_t flags;
    uint16_t want;
  };
  const tc cases[] = {{1460, 0, 576, 0x02, 536},  {1460, 1, 1280, 0x12, 1240}, {1460, 3, 576, 0x02, 536},
                      {500, 0, 576, 0x02, 500},   {1460, 0, 576, 0x10, 1460}};
  for (const tc &c : cases) {
    SCOPED_TRACE(std::to_string(c.mss) + " after " + std::to_string(c.pad) + " NOPs, link " +
                 std::to_string(c.link));
    bytes p = syn(c.mss, c.pad, c.flags);
    cv_ppp_link_clamp_mss(p.data(), p.size(), c.link);
    EXPECT_EQ(get16(&p[20 + 20 + c.pad + 2]), c.want);
    EXPECT_TRUE(tcp_checksum_ok(p));
  }
}

}  // namespace
