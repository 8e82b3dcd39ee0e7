/*
 * Plays the host end of a PPP link over the harness's byte stream, and builds and checks the IPv4
 * packets that cross it. Outgoing packets go through encode; next_frame cuts incoming text into
 * frames, advancing cursor_. wait_frame drives reception: handle_control answers each decoded
 * frame and updates the negotiation flags before the caller's predicate sees it. No thread runs
 * behind this, so the module's requests get answers only while a wait is running. negotiate opens
 * LCP, then IPCP, by polling those flags. The packet functions at the end need no peer.
 */
#include "ppp_peer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <utility>

namespace {

constexpr uint16_t kLcp = 0xC021, kIpcp = 0x8021, kIpv6cp = 0x8057;

// Monotonic, so a change of the wall clock cannot stretch or cut short a deadline.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Bitwise CRC-16 with the reflected polynomial 0x8408, low bit first. The result is not
// complemented: encode inverts it before sending, while next_frame needs the raw value to compare
// with the residue.
uint16_t fcs16(const uint8_t *p, size_t n) {
  uint16_t fcs = 0xFFFF;
  for (size_t i = 0; i < n; i++) {
    fcs ^= p[i];
    for (int b = 0; b < 8; b++) {
      fcs = (fcs & 1) ? static_cast<uint16_t>((fcs >> 1) ^ 0x8408) : static_cast<uint16_t>(fcs >> 1);
    }
  }
  return fcs;
}

// Adds big-endian 16-bit words without folding the carries; an odd last byte counts as the high
// half of a word padded with zero. Pass an earlier result as sum to continue over a second buffer,
// which works only if the earlier buffer had an even length.
uint32_t sum16(const uint8_t *p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) {
    sum += (uint32_t{p[i]} << 8) | p[i + 1];
  }
  if (n & 1) {
    sum += uint32_t{p[n - 1]} << 8;
  }
  return sum;
}

// Adds the carries back until 16 bits remain, then complements. One pass may not be enough:
// 0x1FFFF becomes 0x10000, then 1, and the result is 0xFFFE. Over data that already contains its
// correct checksum the result is 0, which is what ipv4_checksums_ok tests.
uint16_t fold(uint32_t sum) {
  while (sum >> 16) {
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return static_cast<uint16_t>(~sum);
}

// Builds the packet layout that LCP and IPCP share: code, identifier, 16-bit length, data. The
// length counts its own four header bytes, so empty data gives 4.
std::vector<uint8_t> ctrl(uint8_t code, uint8_t id, const std::vector<uint8_t> &data) {
  std::vector<uint8_t> p{code, id, static_cast<uint8_t>((data.size() + 4) >> 8), static_cast<uint8_t>(data.size() + 4)};
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

}  // namespace

std::string PppPeer::encode(uint16_t protocol, const std::vector<uint8_t> &info) {
  std::vector<uint8_t> raw{0xFF, 0x03, static_cast<uint8_t>(protocol >> 8), static_cast<uint8_t>(protocol)};
  raw.insert(raw.end(), info.begin(), info.end());
  // The FCS covers the unescaped bytes from the address field on and goes out low byte first,
  // unlike the big-endian protocol field. That order is what makes the receiver's residue check
  // come out constant.
  uint16_t fcs = static_cast<uint16_t>(~fcs16(raw.data(), raw.size()));
  raw.push_back(static_cast<uint8_t>(fcs));
  raw.push_back(static_cast<uint8_t>(fcs >> 8));
  std::string out(1, '\x7E');
  for (uint8_t b : raw) {
    // Control characters are escaped because the default ACCM is in force, and the flag and escape
    // bytes because they would break the framing. 0x7E goes out as 7D 5E, and the 0x03 of the
    // header as 7D 23. The FCS bytes are escaped too.
    if (b < 0x20 || b == 0x7E || b == 0x7D) {
      out += '\x7D';
      b ^= 0x20;
    }
    out += static_cast<char>(b);
  }
  out += '\x7E';
  return out;
}

void PppPeer::send_frame(uint16_t protocol, const std::vector<uint8_t> &info, const std::string &then) {
  m_.send(encode(protocol, info) + then);
  last_sent = std::chrono::steady_clock::now();
}

void PppPeer::send_ips(const std::vector<std::vector<uint8_t>> &packets) {
  std::string out;
  for (const auto &p : packets) {
    out += encode(0x0021, p);
  }
  m_.send(out);
  last_sent = std::chrono::steady_clock::now();
}

// Returns the next intact frame and leaves *f untouched when there is none yet. Runs between flags
// that are too short or fail the FCS are skipped inside the loop, so false means that more bytes
// are needed. cursor_ is an offset into the harness's received text, so that text must not be
// cleared while frames are still being read.
bool PppPeer::next_frame(PppFrame *f) {
  for (;;) {
    const std::string &rx = m_.received();
    size_t start = rx.find('\x7E', cursor_);
    if (start == std::string::npos) {
      return false;
    }
    size_t end = rx.find('\x7E', start + 1);
    if (end == std::string::npos) {
      // Stay on the opening flag: the rest of this frame has not arrived, and the next call must
      // see it from its start.
      cursor_ = start;
      return false;
    }
    cursor_ = end;  // the closing flag may open the next frame
    std::vector<uint8_t> raw;
    bool esc = false;
    for (size_t i = start + 1; i < end; i++) {
      uint8_t b = static_cast<uint8_t>(rx[i]);
      if (b == 0x7D) {
        esc = true;
        continue;
      }
      raw.push_back(esc ? static_cast<uint8_t>(b ^ 0x20) : b);
      esc = false;
    }
    if (raw.size() < 4) {
      continue;  // empty or text between frames
    }
    // Running the FCS over a frame together with its own transmitted FCS gives 0xF0B8 when nothing
    // was damaged. Plain AT text of four bytes or more between two flags also ends up here and
    // counts as a bad frame.
    if (fcs16(raw.data(), raw.size()) != 0xF0B8) {
      bad_frames_++;
      continue;
    }
    raw.resize(raw.size() - 2);
    size_t at = 0;
    // The address and control bytes are optional on input, since a sender may compress them away.
    // The protocol field is read as two bytes in either case.
    if (raw.size() >= 2 && raw[0] == 0xFF && raw[1] == 0x03) {
      at = 2;
    }
    if (raw.size() < at + 2) {
      continue;
    }
    f->protocol = static_cast<uint16_t>((raw[at] << 8) | raw[at + 1]);
    f->info.assign(raw.begin() + static_cast<std::ptrdiff_t>(at + 2), raw.end());
    largest_frame = std::max(largest_frame, f->info.size());
    return true;
  }
}

// Advances the negotiation by one received packet and sends the reply, if one is due. Frames of
// other protocols, IPv4 included, pass through without effect. wait_frame calls this before its
// predicate, so predicates may test the counters and flags set here.
void PppPeer::handle_control(const PppFrame &f) {
  if (f.info.size() < 4) {
    return;
  }
  const uint8_t code = f.info[0], id = f.info[1];
  const std::vector<uint8_t> data(f.info.begin() + 4, f.info.end());
  // Counted ahead of the silent check, so a silent peer still records the echo requests it leaves
  // unanswered. Silence also stops Acks from being noticed, so negotiate and terminate cannot
  // succeed while it is set.
  if (f.protocol == kLcp && code == 9) {
    echo_requests++;
  }
  if (silent) {
    return;
  }
  if (f.protocol == kLcp) {
    switch (code) {
      case 1:  // Configure-Request: acknowledge whatever the module asks
        send_frame(kLcp, ctrl(2, id, data));
        lcp_acked_by_us_ = true;
        // A (re)started link layer takes IPCP down with it: negotiate it again.
        ipcp_acked_by_module_ = false;
        ipcp_acked_by_us_ = false;
        break;
      case 2:
        // Each resend takes a new identifier, so a late Ack of an earlier request is ignored.
        if (id == lcp_req_id_) {
          lcp_acked_by_module_ = true;
        }
        break;
      case 5:
        lcp_terminate_seen = true;
        send_frame(kLcp, ctrl(6, id, {}));
        break;
      case 6:
        term_ack_ = true;
        break;
      case 9: {  // Echo-Request
        std::vector<uint8_t> rep = data;
        // The first four bytes carry the sender's magic number; getting its own number back would
        // look to it like a looped line, so they are replaced. The remaining data returns
        // unchanged.
        if (rep.size() >= 4) {
          rep[0] = rep[1] = rep[2] = 0;
          rep[3] = 0x5A;
        }
        send_frame(kLcp, ctrl(10, id, rep));
        echoes_answered++;
        break;
      }
      default:
        break;
    }
  } else if (f.protocol == kIpcp) {
    switch (code) {
      case 1:
        // Walks the options by their own length byte. A length below 2 ends the walk, because it
        // could not cover the option's type and length bytes, and 0 would never advance.
        for (size_t at = 0; at + 6 <= data.size() && data[at + 1] >= 2; at += data[at + 1]) {
          if (data[at] == 3 && data[at + 1] == 6) {
            std::memcpy(module_address, &data[at + 2], 4);
          }
        }
        // Hold the reply until the module's Ack of our request arrives, so that our Ack becomes
        // the last IPCP frame and can carry the first packet. A repeated request replaces the held
        // one, so the newest identifier is answered.
        if (first_ip && !ipcp_acked_by_module_) {
          ipcp_held_ = true;
          ipcp_held_id_ = id;
          ipcp_held_opts_ = data;
          break;
        }
        ack_module_ipcp(id, data);
        break;
      case 2:
        if (id == ipcp_req_id_) {
          // Set before the held request is released: ack_module_ipcp attaches the first packet
          // only when this flag is true. The release also runs ipcp_opened, and the call after it
          // then finds when_up already cleared.
          ipcp_acked_by_module_ = true;
          if (ipcp_held_) {
            ipcp_held_ = false;
            ack_module_ipcp(ipcp_held_id_, ipcp_held_opts_);
          }
          ipcp_opened();
        }
        break;
      case 3:  // Nak: take the values the module serves and ask again
        // Only six-byte options are read, and the walk stops at the first of another length. Type
        // 3 is the address, 129 and 131 the two DNS servers; other types are skipped.
        for (size_t at = 0; at + 6 <= data.size() && data[at + 1] == 6; at += 6) {
          uint8_t *dst = data[at] == 3 ? address : data[at] == 129 ? dns[0] : data[at] == 131 ? dns[1] : nullptr;
          if (dst) {
            std::memcpy(dst, &data[at + 2], 4);
          }
        }
        {
          std::vector<uint8_t> opts;
          for (auto [type, v] : {std::pair<uint8_t, uint8_t *>{3, address}, {129, dns[0]}, {131, dns[1]}}) {
            opts.insert(opts.end(), {type, 6, v[0], v[1], v[2], v[3]});
          }
          // The new identifier makes an Ack of the rejected request stop counting. The options are
          // kept so that a resend from negotiate asks for the learned values and not for zeros
          // again.
          ipcp_req_id_ = next_id_++;
          ipcp_opts_ = opts;
          const std::vector<uint8_t> req = ctrl(1, ipcp_req_id_, opts);
          // exchange clears the flag, so just one request is doubled. The copy reuses req and
          // therefore has the same identifier.
          send_frame(kIpcp, req, std::exchange(ipcp_retransmit, false) ? encode(kIpcp, req) : "");
        }
        break;
      default:
        break;
    }
  } else if (f.protocol == kIpv6cp) {
    // This peer speaks IPv4 only.
    std::vector<uint8_t> rej{0x80, 0x57};
    // A Protocol-Reject carries the refused protocol number, 0x8057 here, followed by the refused
    // packet. It is an LCP packet and takes an identifier of our own.
    rej.insert(rej.end(), f.info.begin(), f.info.end());
    send_frame(kLcp, ctrl(8, next_id_++, rej));
  }
}

/* Acknowledges the module's IPCP request; with first_ip pending and our
 * own request acknowledged, the packet goes in the same write. */
void PppPeer::ack_module_ipcp(uint8_t id, const std::vector<uint8_t> &opts) {
  std::string then;
  if (first_ip && ipcp_acked_by_module_) {
    // Built only now, so first_ip can already use the address learned from the Nak. Clearing it
    // afterwards makes it go out once, and lets a caller see that it was sent.
    then = encode(0x0021, first_ip());
    first_ip = nullptr;
  }
  send_frame(kIpcp, ctrl(2, id, opts), then);
  ipcp_acked_by_us_ = true;
  ipcp_opened();
}

void PppPeer::ipcp_opened() {
  if (ipcp_acked_by_module_ && ipcp_acked_by_us_ && when_up) {
    // Take the callback out before running it: it may send, wait for frames or set a new when_up,
    // and a later Ack must not run it a second time.
    const auto up = std::move(when_up);
    when_up = nullptr;
    up();
  }
}

// Frames that do not match are consumed and will not be seen by a later wait, while those behind a
// match stay for the next call. out is written only on a match.
bool PppPeer::wait_frame(const std::function<bool(const PppFrame &)> &pred, int timeout_ms, PppFrame *out,
                         int quiet_ms) {
  const int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    PppFrame f;
    while (next_frame(&f)) {
      handle_control(f);
      if (pred(f)) {
        if (out) {
          *out = f;
        }
        return true;
      }
    }
    // Checked after the buffered frames are drained, so a timeout of 0 still handles what has
    // already been received.
    if (now_ms() >= deadline) {
      return false;
    }
    m_.read_for(quiet_ms, 20);
  }
}

bool PppPeer::wait_ip(const std::function<bool(const std::vector<uint8_t> &)> &pred, int timeout_ms,
                      std::vector<uint8_t> *out) {
  PppFrame f;
  bool ok = wait_frame([&](const PppFrame &fr) { return fr.protocol == 0x0021 && pred(fr.info); }, timeout_ms, &f);
  if (ok && out) {
    *out = f.info;
  }
  return ok;
}

// Fragments are collected only for the duration of this call; pieces consumed by an earlier wait
// are not known here. The arrival order does not matter, and a repeated fragment overwrites its
// earlier copy.
bool PppPeer::wait_ip_reassembled(const std::function<bool(const std::vector<uint8_t> &)> &pred, int timeout_ms,
                                  std::vector<uint8_t> *out) {
  /* Fragments by source, destination, protocol and identification; each
   * piece by its offset in 8-byte units. */
  std::map<std::vector<uint8_t>, std::map<size_t, std::vector<uint8_t>>> pending;
  std::map<std::vector<uint8_t>, std::vector<uint8_t>> headers;
  std::map<std::vector<uint8_t>, size_t> ends;
  std::vector<uint8_t> whole;
  auto take = [&](const std::vector<uint8_t> &p) {
    if (p.size() < 20 || (p[0] >> 4) != 4) {
      return false;
    }
    // The length from the header, not the buffer size, bounds the data, so bytes behind the packet
    // are left out.
    const size_t ihl = (p[0] & 0x0F) * 4u, total = (size_t{p[2]} << 8) | p[3];
    if (ihl < 20 || total > p.size() || total < ihl) {
      return false;
    }
    const bool more = (p[6] & 0x20) != 0;
    // The low 13 bits count units of 8 bytes: 0x20 0x00 is a first fragment with more to follow,
    // and 0x00 0xAC is the last one, at 172 * 8 = 1376.
    const size_t offset = (((size_t{p[6]} & 0x1F) << 8) | p[7]) * 8;
    if (!more && offset == 0) {
      whole.assign(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(total));
      return pred(whole);
    }
    std::vector<uint8_t> key(p.begin() + 12, p.begin() + 20);
    key.insert(key.end(), {p[9], p[4], p[5]});
    pending[key][offset].assign(p.begin() + static_cast<std::ptrdiff_t>(ihl),
                                p.begin() + static_cast<std::ptrdiff_t>(total));
    if (offset == 0) {
      headers[key].assign(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(ihl));
    }
    if (!more) {
      // Only the last fragment reveals the full payload length: at offset 1376 with 632 bytes of
      // data it is 2008.
      ends[key] = offset + total - ihl;
    }
    if (headers.count(key) == 0 || ends.count(key) == 0) {
      return false;
    }
    std::vector<uint8_t> payload;
    // The map is ordered by offset, so contiguous pieces always start where the payload so far
    // ends.
    for (const auto &[at, piece] : pending[key]) {
      if (at != payload.size()) {
        return false;  // a gap: more to come
      }
      payload.insert(payload.end(), piece.begin(), piece.end());
    }
    if (payload.size() != ends[key]) {
      return false;
    }
    whole = headers[key];
    whole.insert(whole.end(), payload.begin(), payload.end());
    // The header copied from the first fragment still has that fragment's length, flags and
    // checksum. They are rewritten so that the predicate gets a packet that passes
    // ipv4_checksums_ok.
    whole[2] = static_cast<uint8_t>(whole.size() >> 8);
    whole[3] = static_cast<uint8_t>(whole.size());
    whole[6] = whole[7] = 0;
    whole[10] = whole[11] = 0;
    const uint16_t cs = fold(sum16(whole.data(), headers[key].size()));
    whole[10] = static_cast<uint8_t>(cs >> 8);
    whole[11] = static_cast<uint8_t>(cs);
    pending.erase(key);
    return pred(whole);
  };
  if (!wait_ip(take, timeout_ms)) {
    return false;
  }
  if (out) {
    *out = whole;
  }
  return true;
}

// Sends our LCP request, then loops in 50 ms steps: wait_frame handles what arrived, and the flags
// it left decide what to send next. IPCP starts only once LCP is acknowledged in both directions.
bool PppPeer::negotiate(int timeout_ms) {
  // Magic number, and the MRU when one is set; the module's ACCM is the
  // default.
  std::vector<uint8_t> lcp_opts{5, 6, 0x12, 0x34, 0x56, 0x78};
  if (mru != 0) {
    lcp_opts.insert(lcp_opts.end(), {1, 4, static_cast<uint8_t>(mru >> 8), static_cast<uint8_t>(mru)});
  }
  lcp_req_id_ = next_id_++;
  send_frame(kLcp, ctrl(1, lcp_req_id_, lcp_opts));
  const int64_t deadline = now_ms() + timeout_ms;
  bool ipcp_sent = false;
  int64_t resend_at = now_ms() + 2000;
  int64_t ipcp_resend_at = 0;
  while (now_ms() < deadline) {
    // The predicate never matches; the call is made for the replies that handle_control sends.
    wait_frame([](const PppFrame &) { return false; }, 50);
    if (!lcp_acked_by_module_ && now_ms() >= resend_at) {
      lcp_req_id_ = next_id_++;
      send_frame(kLcp, ctrl(1, lcp_req_id_, lcp_opts));
      resend_at = now_ms() + 2000;
    }
    if (lcp_acked_by_module_ && lcp_acked_by_us_ && !ipcp_sent) {
      ipcp_sent = true;
      ipcp_req_id_ = next_id_++;
      // Zero values ask the module to supply them: it answers with a Nak, and handle_control sends
      // the filled-in request.
      ipcp_opts_ = {3, 6, 0, 0, 0, 0, 129, 6, 0, 0, 0, 0, 131, 6, 0, 0, 0, 0};
      send_frame(kIpcp, ctrl(1, ipcp_req_id_, ipcp_opts_));
      ipcp_resend_at = now_ms() + 2000;
    }
    // Like a real peer's restart timer: a request the module dropped (it
    // arrived before its link layer was open) is sent again.
    if (ipcp_sent && !ipcp_acked_by_module_ && now_ms() >= ipcp_resend_at) {
      // Also reached when the module restarts LCP during negotiation, since that clears the IPCP
      // flags while ipcp_sent stays true. ipcp_opts_ holds the latest options, learned values
      // included.
      ipcp_req_id_ = next_id_++;
      send_frame(kIpcp, ctrl(1, ipcp_req_id_, ipcp_opts_));
      ipcp_resend_at = now_ms() + 2000;
    }
    if (ipcp_acked_by_module_ && ipcp_acked_by_us_) {
      return true;
    }
  }
  return false;
}

bool PppPeer::terminate(int timeout_ms, const std::string &then) {
  // Cleared first, or the Ack of an earlier termination would end this wait at once.
  term_ack_ = false;
  send_frame(kLcp, ctrl(5, next_id_++, {}), then);
  return wait_frame([this](const PppFrame &) { return term_ack_; }, timeout_ms, nullptr, 1) || term_ack_;
}

// Builds an unfragmented packet with a 20-byte header. The payload may have at most 65515 bytes,
// or the total no longer fits the 16-bit length field.
std::vector<uint8_t> ipv4_packet(const uint8_t src[4], const uint8_t dst[4], uint8_t proto,
                                 const std::vector<uint8_t> &payload) {
  std::vector<uint8_t> p(20, 0);
  const size_t total = 20 + payload.size();
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  // Shared by the builders below, so successive packets get different identifications and their
  // fragments stay apart at the receiver. It wraps after 65536 packets and is not synchronized
  // between threads.
  static uint16_t next_id = 1;
  p[4] = static_cast<uint8_t>(next_id >> 8);
  p[5] = static_cast<uint8_t>(next_id++);
  p[8] = 64;
  p[9] = proto;
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  // The checksum field must still be zero while the sum is taken.
  uint16_t cs = fold(sum16(p.data(), 20));
  p[10] = static_cast<uint8_t>(cs >> 8);
  p[11] = static_cast<uint8_t>(cs);
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// Copies the header onto each piece and rewrites its length, flags, offset and checksum. The input
// must be a whole packet, since its own fragment fields are overwritten, and mtu must leave at
// least 8 bytes after the header, or the loop would not advance.
std::vector<std::vector<uint8_t>> ipv4_fragments(const std::vector<uint8_t> &packet, size_t mtu) {
  const size_t ihl = (packet[0] & 0x0F) * 4u;
  if (packet.size() <= mtu) {
    return {packet};
  }
  // Offsets are in 8-byte units, so the step is rounded down: for mtu 1400 and a 20-byte header,
  // 1380 becomes 1376. A 2028-byte packet then gives fragments of 1396 and 652 bytes.
  const size_t step = (mtu - ihl) / 8 * 8;
  std::vector<std::vector<uint8_t>> out;
  for (size_t at = ihl; at < packet.size(); at += step) {
    const size_t n = std::min(step, packet.size() - at);
    std::vector<uint8_t> f(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(ihl));
    f.insert(f.end(), packet.begin() + static_cast<std::ptrdiff_t>(at),
             packet.begin() + static_cast<std::ptrdiff_t>(at + n));
    const size_t units = (at - ihl) / 8;
    f[2] = static_cast<uint8_t>(f.size() >> 8);
    f[3] = static_cast<uint8_t>(f.size());
    f[6] = static_cast<uint8_t>((at + n < packet.size() ? 0x20 : 0) | (units >> 8));
    f[7] = static_cast<uint8_t>(units);
    f[10] = f[11] = 0;
    const uint16_t cs = fold(sum16(f.data(), ihl));
    f[10] = static_cast<uint8_t>(cs >> 8);
    f[11] = static_cast<uint8_t>(cs);
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<uint8_t> icmp_echo(const uint8_t src[4], const uint8_t dst[4], uint16_t id, uint16_t seq,
                               const std::string &data) {
  std::vector<uint8_t> icmp{8, 0, 0, 0, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id),
                            static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
  icmp.insert(icmp.end(), data.begin(), data.end());
  // ICMP over IPv4 has no pseudo-header: the sum covers just the message, with its checksum field
  // still zero.
  uint16_t cs = fold(sum16(icmp.data(), icmp.size()));
  icmp[2] = static_cast<uint8_t>(cs >> 8);
  icmp[3] = static_cast<uint8_t>(cs);
  return ipv4_packet(src, dst, 1, icmp);
}

std::vector<uint8_t> udp_datagram(const uint8_t src[4], uint16_t sport, const uint8_t dst[4], uint16_t dport,
                                  const std::string &data) {
  const size_t len = 8 + data.size();
  std::vector<uint8_t> udp{static_cast<uint8_t>(sport >> 8), static_cast<uint8_t>(sport),
                           static_cast<uint8_t>(dport >> 8), static_cast<uint8_t>(dport),
                           static_cast<uint8_t>(len >> 8),   static_cast<uint8_t>(len), 0, 0};
  udp.insert(udp.end(), data.begin(), data.end());
  // The pseudo-header of addresses, protocol and UDP length is summed but not sent. It ties the
  // checksum to the addresses given here.
  uint32_t pseudo = sum16(src, 4) + sum16(dst, 4) + 17 + static_cast<uint32_t>(len);
  uint16_t cs = fold(sum16(udp.data(), udp.size(), pseudo));
  udp[6] = static_cast<uint8_t>(cs >> 8);
  udp[7] = static_cast<uint8_t>(cs);
  return ipv4_packet(src, dst, 17, udp);
}

std::vector<uint8_t> tcp_segment(const uint8_t src[4], uint16_t sport, const uint8_t dst[4], uint16_t dport,
                                 uint32_t seq, uint32_t ack, uint8_t flags, const std::string &data,
                                 uint16_t mss) {
  std::vector<uint8_t> tcp(mss != 0 ? 24 : 20, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) {
      tcp[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    }
  };
  tcp[0] = static_cast<uint8_t>(sport >> 8);
  tcp[1] = static_cast<uint8_t>(sport);
  tcp[2] = static_cast<uint8_t>(dport >> 8);
  tcp[3] = static_cast<uint8_t>(dport);
  put32(4, seq);
  put32(8, ack);
  // The header length in 32-bit words, in the upper four bits: 0x50 without the option, 0x60 with
  // it. It has to be taken before the data is appended to the same vector.
  tcp[12] = static_cast<uint8_t>((tcp.size() / 4) << 4);
  if (mss != 0) {
    tcp[20] = 2;
    tcp[21] = 4;
    tcp[22] = static_cast<uint8_t>(mss >> 8);
    tcp[23] = static_cast<uint8_t>(mss);
  }
  tcp[13] = flags;
  tcp[14] = 0xFF;  // window 65535
  tcp[15] = 0xFF;
  tcp.insert(tcp.end(), data.begin(), data.end());
  uint32_t pseudo = sum16(src, 4) + sum16(dst, 4) + 6 + static_cast<uint32_t>(tcp.size());
  uint16_t cs = fold(sum16(tcp.data(), tcp.size(), pseudo));
  tcp[16] = static_cast<uint8_t>(cs >> 8);
  tcp[17] = static_cast<uint8_t>(cs);
  return ipv4_packet(src, dst, 6, tcp);
}

// Checks the lengths before reading through them, and returns false without touching *out when
// they do not fit. Checksums are not examined here.
bool tcp_view(const std::vector<uint8_t> &pkt, TcpView *out) {
  if (pkt.size() < 40 || (pkt[0] >> 4) != 4 || pkt[9] != 6) {
    return false;
  }
  const size_t ihl = (pkt[0] & 0x0F) * 4u;
  const size_t total = (size_t{pkt[2]} << 8) | pkt[3];
  if (total > pkt.size() || total < ihl + 20) {
    return false;
  }
  const uint8_t *t = pkt.data() + ihl;
  const size_t off = (t[12] >> 4) * 4u;
  if (off < 20 || ihl + off > total) {
    return false;
  }
  auto get32 = [](const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  };
  out->sport = static_cast<uint16_t>((t[0] << 8) | t[1]);
  out->dport = static_cast<uint16_t>((t[2] << 8) | t[3]);
  out->seq = get32(t + 4);
  out->ack = get32(t + 8);
  out->flags = t[13];
  out->mss = 0;
  for (size_t at = 20; at < off;) {
    const uint8_t kind = t[at];
    if (kind == 0) {
      break;
    }
    if (kind == 1) {
      at++;
      continue;
    }
    // Stops at an option whose length is missing, below 2 or past the header. The segment is still
    // accepted, with whatever was read before it.
    if (at + 1 >= off || t[at + 1] < 2 || at + t[at + 1] > off) {
      break;
    }
    if (kind == 2 && t[at + 1] == 4) {
      out->mss = static_cast<uint16_t>((t[at + 2] << 8) | t[at + 3]);
    }
    at += t[at + 1];
  }
  // Ends at the IP total length, so bytes behind the packet do not become data.
  out->data.assign(reinterpret_cast<const char *>(t + off), total - ihl - off);
  return true;
}

// Sums each part with its checksum in place, which folds to 0 when intact. For protocols other
// than ICMP, TCP and UDP, only the IPv4 header is verified.
bool ipv4_checksums_ok(const std::vector<uint8_t> &pkt) {
  if (pkt.size() < 20 || (pkt[0] >> 4) != 4) {
    return false;
  }
  const size_t ihl = (pkt[0] & 0x0F) * 4u;
  const size_t total = (size_t{pkt[2]} << 8) | pkt[3];
  if (total > pkt.size() || ihl < 20 || fold(sum16(pkt.data(), ihl)) != 0) {
    return false;
  }
  const uint8_t *l4 = pkt.data() + ihl;
  const size_t l4_len = total - ihl;
  if (pkt[9] == 1) {
    return fold(sum16(l4, l4_len)) == 0;
  }
  if (pkt[9] == 17 || pkt[9] == 6) {
    uint32_t pseudo = sum16(&pkt[12], 4) + sum16(&pkt[16], 4) + pkt[9] + static_cast<uint32_t>(l4_len);
    return fold(sum16(l4, l4_len, pseudo)) == 0;
  }
  return true;
}
