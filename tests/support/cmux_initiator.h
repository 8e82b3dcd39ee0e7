/*
 * The host's side of a 27.010 basic-mode multiplexer, for tests: frames to
 * send as the initiator, and a decoder of what the module sends that checks
 * every frame (flags, length, FCS) on its own terms, with a bit-wise CRC.
 */
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace cmux_test {

inline constexpr uint8_t kFlag = 0xF9;
inline constexpr uint8_t kPf = 0x10;
inline constexpr uint8_t kSabm = 0x2F;
inline constexpr uint8_t kUa = 0x63;
inline constexpr uint8_t kDm = 0x0F;
inline constexpr uint8_t kDisc = 0x43;
inline constexpr uint8_t kUih = 0xEF;

/* Control-channel message types, command form (EA and C/R set). */
inline constexpr uint8_t kMsgPn = 0x83;
inline constexpr uint8_t kMsgCld = 0xC3;
inline constexpr uint8_t kMsgTest = 0x23;
inline constexpr uint8_t kMsgFcon = 0xA3;
inline constexpr uint8_t kMsgFcoff = 0x63;
inline constexpr uint8_t kMsgMsc = 0xE3;
inline constexpr uint8_t kMsgNsc = 0x11;
/* The response form of a command type. */
constexpr uint8_t response_of(uint8_t type) { return static_cast<uint8_t>(type & ~0x02); }

inline uint8_t fcs_of(std::string_view bytes) {
  uint8_t f = 0xFF;
  for (unsigned char b : bytes) {
    f ^= b;
    for (int i = 0; i < 8; i++) {
      f = (f & 1) ? static_cast<uint8_t>((f >> 1) ^ 0xE0) : static_cast<uint8_t>(f >> 1);
    }
  }
  return static_cast<uint8_t>(0xFF - f);
}

/* One frame; cr is the address field's C/R bit, control keeps its P/F bit. */
inline std::string frame(uint8_t dlci, bool cr, uint8_t control, std::string_view info = {}) {
  std::string header;
  header += static_cast<char>((dlci << 2) | (cr ? 2 : 0) | 1);
  header += static_cast<char>(control);
  if (info.size() <= 127) {
    header += static_cast<char>((info.size() << 1) | 1);
  } else {
    header += static_cast<char>((info.size() & 0x7F) << 1);
    header += static_cast<char>(info.size() >> 7);
  }
  const bool uih = (control & ~kPf) == kUih;
  const uint8_t fcs = fcs_of(uih ? header : header + std::string(info));
  return std::string(1, static_cast<char>(kFlag)) + header + std::string(info) + static_cast<char>(fcs) +
         static_cast<char>(kFlag);
}

/* Commands of the initiator (C/R set). */
inline std::string sabm(uint8_t dlci) { return frame(dlci, true, kSabm | kPf); }
inline std::string disc(uint8_t dlci) { return frame(dlci, true, kDisc | kPf); }
inline std::string uih(uint8_t dlci, std::string_view data) { return frame(dlci, true, kUih, data); }
/* A control-channel message in its own UIH frame. */
inline std::string message(uint8_t type, std::string_view value = {}) {
  std::string m(1, static_cast<char>(type));
  m += static_cast<char>((value.size() << 1) | 1);
  m += value;
  return uih(0, m);
}
/* Modem status of a channel: FC set stops the other side. */
inline std::string msc(uint8_t type, uint8_t dlci, bool fc) {
  const char value[2] = {static_cast<char>((dlci << 2) | 3), static_cast<char>(0x8D | (fc ? 2 : 0))};
  return message(type, std::string_view(value, 2));
}

struct rx_frame {
  uint8_t dlci = 0;
  bool cr = false;
  uint8_t control = 0;  // with the P/F bit
  std::string info;
  bool is(uint8_t type) const { return (control & ~kPf) == type; }
  bool pf() const { return (control & kPf) != 0; }
};

/* Decodes what the module sends. Bytes outside frames go to `text` (AT
 * traffic on the plain UART); malformed frames are counted in `errors`. */
class decoder {
 public:
  void feed(std::string_view bytes) {
    for (unsigned char b : bytes) {
      byte(b);
    }
  }
  bool empty() const { return frames.empty(); }
  rx_frame pop() {
    rx_frame f = frames.front();
    frames.pop_front();
    return f;
  }
  /* The information of every UIH frame of dlci, in order, taken out. */
  std::string take_data(uint8_t dlci) {
    std::string out;
    for (auto it = frames.begin(); it != frames.end();) {
      if (it->dlci == dlci && it->is(kUih)) {
        out += it->info;
        it = frames.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }

  std::deque<rx_frame> frames;
  std::string text;
  int errors = 0;

 private:
  void byte(unsigned char b) {
    if (!in_frame_) {
      if (b == kFlag) {
        in_frame_ = true;
        buf_.clear();
      } else {
        text += static_cast<char>(b);
      }
      return;
    }
    if (buf_.empty() && b == kFlag) {
      return;  // repeated flag
    }
    buf_ += static_cast<char>(b);
    if (buf_.size() < 3) {
      return;
    }
    const auto l0 = static_cast<uint8_t>(buf_[2]);
    const size_t header = (l0 & 1) ? 3 : 4;
    if (buf_.size() < header) {
      return;
    }
    size_t len = l0 >> 1;
    if (header == 4) {
      len |= static_cast<size_t>(static_cast<uint8_t>(buf_[3])) << 7;
    }
    if (buf_.size() < header + len + 2) {
      return;
    }
    in_frame_ = false;
    rx_frame f;
    const auto address = static_cast<uint8_t>(buf_[0]);
    f.dlci = static_cast<uint8_t>(address >> 2);
    f.cr = (address & 2) != 0;
    f.control = static_cast<uint8_t>(buf_[1]);
    f.info = buf_.substr(header, len);
    const bool uih = f.is(kUih);
    const uint8_t fcs = fcs_of(uih ? buf_.substr(0, header) : buf_.substr(0, header + len));
    if (!(address & 1) || static_cast<uint8_t>(buf_[header + len]) != fcs ||
        static_cast<uint8_t>(buf_[header + len + 1]) != kFlag) {
      errors++;
      return;
    }
    frames.push_back(f);
  }

  bool in_frame_ = false;
  std::string buf_;
};

}  // namespace cmux_test
