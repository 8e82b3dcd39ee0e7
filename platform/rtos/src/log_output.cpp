/*
 * Text rendering of log messages for the text backends.
 */
#include <algorithm>
#include <cstdio>

#include "rtos/log_backend.h"

namespace {

// Turns a log message into finished text lines, each built in a stack buffer and handed to the
// caller's out function together with ctx. A message gives one line with time, level, module and
// text, then a dump row for each 16 bytes of attached data. Nothing is kept between calls, and a
// line's buffer is gone once the rendering returns, so out has to finish with the bytes before it
// returns.
constexpr const char *kLevelNames[] = {"", "err", "wrn", "inf", "dbg"};
constexpr size_t kLineMax = 512;
constexpr size_t kRowBytes = 16;

/* Appends to a line buffer, cutting off at its end. */
struct line {
  char buf[kLineMax];
  size_t len = 0;

  void add(const char *s, size_t n) {
    n = std::min(n, sizeof(buf) - len);
    std::copy(s, s + n, buf + len);
    len += n;
  }
  template <typename... Args>
  void addf(const char *fmt, Args... args) {
    const int n = std::snprintf(buf + len, sizeof(buf) - len, fmt, args...);
    if (n > 0) {
      // snprintf returns the length the untruncated text would have had, so the sum is capped at
      // 511, the index of the terminator it wrote.
      len = std::min(sizeof(buf) - 1, len + static_cast<size_t>(n));
    }
  }
  /* Ends the line with CR LF, keeping room for them. */
  void end() {
    // A full buffer gives up its last two characters: len 512 drops to 510 and CR LF brings it
    // back to 512.
    len = std::min(len, sizeof(buf) - 2);
    add("\r\n", 2);
  }
};

}  // namespace

void log_output_msg(const log_msg *msg, log_output_fn out, void *ctx) {
  line l;
  const uint64_t us = msg->timestamp_us;
  const auto total_s = static_cast<unsigned>(us / 1000000);
  // A level outside 0 to 4 would index past kLevelNames.
  const int level = std::clamp(msg->level, 0, 4);
  // 3661002003 us prints as [01:01:01.002,003].
  l.addf("[%02u:%02u:%02u.%03u,%03u] <%s> %s: ", total_s / 3600, total_s / 60 % 60, total_s % 60,
         static_cast<unsigned>(us / 1000 % 1000), static_cast<unsigned>(us % 1000), kLevelNames[level],
         msg->module);
  const size_t indent = l.len;
  l.add(msg->text, msg->text_len);
  l.end();
  out(l.buf, l.len, ctx);

  for (size_t row = 0; row < msg->data_len; row += kRowBytes) {
    line r;
    for (size_t i = 0; i < indent; ++i) {
      r.add(" ", 1);
    }
    // With 20 data bytes the second row has n = 4, and twelve blank cells keep its bar in the same
    // column.
    const size_t n = std::min(kRowBytes, msg->data_len - row);
    for (size_t i = 0; i < kRowBytes; ++i) {
      if (i < n) {
        r.addf("%02x ", msg->data[row + i]);
      } else {
        r.add("   ", 3);
      }
    }
    r.add("|", 1);
    for (size_t i = 0; i < n; ++i) {
      const uint8_t c = msg->data[row + i];
      const char printable = (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
      r.add(&printable, 1);
    }
    r.end();
    out(r.buf, r.len, ctx);
  }
}

void log_output_dropped(uint32_t count, log_output_fn out, void *ctx) {
  line l;
  l.addf("--- %u messages dropped ---", static_cast<unsigned>(count));
  l.end();
  out(l.buf, l.len, ctx);
}
