// Encode and parse of one message set by the project's CoAP message library
// (platform/net/coap) and by libcoap, side by side: a GET with four Uri-Path
// segments and a 4-byte token, a 2.05 Content with Block2 (num 3, more,
// 1024-byte blocks) and a 1 KB payload, and an Observe notification (2.05
// with Observe, Content-Format and a small payload).
//
// Encode builds the whole message (header, token, options, payload); parse
// reads a received one back: header, token, every option of the set and the
// payload. Before anything runs, the set-up checks that both libraries build
// the same bytes for every message and read back the same values.
//
//   coap_bench [benchmark flags]   Google Benchmark timings
//   coap_bench --count=N           N encodes and N parses of every message by
//                                  each library, each run behind its own phase
//                                  marker, for counting instructions:
//     tools/insncount.py --phase coap_phase_
//         --group ours=platform/net/coap/libplatform_coap.a
//         --group libcoap=/usr/lib/i386-linux-gnu/libcoap-3-notls.a
//         -- bench/coap_bench --count=N
//   (each phase's total divided by N is the cost of one message).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "coap_bench.h"
#include "net/coap.h"
#include "rtos/errno.h"

namespace coap_bench {

size_t ours_encode(const message &m, uint8_t *buf, size_t cap) {
  coap_packet p;
  if (coap_packet_init(&p, buf, static_cast<uint16_t>(cap), COAP_VERSION_1, m.hdr.type, m.hdr.token_len, m.hdr.token,
                       m.hdr.code, m.hdr.id) != 0) {
    return 0;
  }
  int err = 0;
  if (m.observe >= 0) {
    err = coap_append_option_int(&p, COAP_OPTION_OBSERVE, static_cast<unsigned>(m.observe));
  }
  for (uint8_t i = 0; !err && i < m.path_count; i++) {
    err = coap_packet_append_option(&p, COAP_OPTION_URI_PATH, reinterpret_cast<const uint8_t *>(m.path[i]),
                                    static_cast<uint16_t>(std::strlen(m.path[i])));
  }
  if (!err && m.content_format >= 0) {
    err = coap_append_option_int(&p, COAP_OPTION_CONTENT_FORMAT, static_cast<unsigned>(m.content_format));
  }
  if (!err && m.block2) {
    err = coap_append_option_int(&p, COAP_OPTION_BLOCK2,
                                 coap_block_option_value(m.block_num, m.block_more,
                                                         static_cast<coap_block_size>(m.block_szx)));
  }
  if (!err && m.payload_len) {
    err = coap_packet_append_payload_marker(&p);
    if (!err) {
      err = coap_packet_append_payload(&p, m.payload, m.payload_len);
    }
  }
  return err ? 0 : p.offset;
}

int ours_parse(uint8_t *data, size_t len, decoded *out) {
  coap_packet p;
  int err = coap_packet_parse(&p, data, static_cast<uint16_t>(len));
  if (err) {
    return err;
  }
  *out = {};
  out->hdr.type = coap_header_get_type(&p);
  out->hdr.code = coap_header_get_code(&p);
  out->hdr.id = coap_header_get_id(&p);
  out->hdr.token_len = coap_header_get_token(&p, out->hdr.token);
  coap_option path[4];
  const int n = coap_find_options(&p, COAP_OPTION_URI_PATH, path, 4);
  if (n < 0) {
    return n;
  }
  out->path_count = static_cast<uint8_t>(n);
  for (int i = 0; i < n; i++) {
    out->path[i] = {path[i].value, path[i].len};
  }
  const int64_t obs = coap_get_option_int(&p, COAP_OPTION_OBSERVE);
  out->observe = obs == -ENOENT ? -1 : obs;
  const int64_t cf = coap_get_option_int(&p, COAP_OPTION_CONTENT_FORMAT);
  out->content_format = cf == -ENOENT ? -1 : cf;
  coap_block_option b;
  err = coap_get_block_option(&p, COAP_OPTION_BLOCK2, &b);
  if (err == 0) {
    out->block2 = true;
    out->block_num = b.num;
    out->block_more = b.more;
    out->block_szx = b.size;
  } else if (err != -ENOENT) {
    return err;
  }
  uint16_t plen;
  const uint8_t *payload = coap_packet_get_payload(&p, &plen);
  out->payload = {payload, plen};
  return 0;
}

}  // namespace coap_bench

namespace {

using namespace coap_bench;

uint8_t g_block_payload[1024];
const char kObservePayload[] = "{\"temp\":21.5,\"hum\":40}";

message g_set[] = {
    {"get", {COAP_TYPE_CON, COAP_METHOD_GET, 0x1234, 4, {0xDE, 0xAD, 0xBE, 0xEF}}, 4, {"v1", "dev", "abc", "loc"},
     -1, -1, false, 0, false, 0, nullptr, 0},
    {"block2", {COAP_TYPE_ACK, COAP_RESPONSE_CODE_CONTENT, 0x1235, 4, {0x01, 0x02, 0x03, 0x04}}, 0, {}, -1, -1, true, 3,
     true, COAP_BLOCK_1024, g_block_payload, sizeof(g_block_payload)},
    {"observe", {COAP_TYPE_NON_CON, COAP_RESPONSE_CODE_CONTENT, 0x1236, 4, {0x0A, 0x0B, 0x0C, 0x0D}}, 0, {}, 261,
     COAP_CONTENT_FORMAT_APP_JSON, false, 0, false, 0, reinterpret_cast<const uint8_t *>(kObservePayload),
     sizeof(kObservePayload) - 1},
};
constexpr size_t kSetSize = sizeof(g_set) / sizeof(g_set[0]);

/* Each message's wire bytes, as both libraries build them. */
uint8_t g_wire[kSetSize][kMaxMessage];
size_t g_wire_len[kSetSize];

bool same_view(bytes_view a, const uint8_t *b, size_t len) {
  return a.len == len && (len == 0 || std::memcmp(a.data, b, len) == 0);
}

/* What a reader must find in message m. */
bool matches(const decoded &d, const message &m) {
  if (d.hdr.type != m.hdr.type || d.hdr.code != m.hdr.code || d.hdr.id != m.hdr.id ||
      d.hdr.token_len != m.hdr.token_len || std::memcmp(d.hdr.token, m.hdr.token, m.hdr.token_len) != 0 ||
      d.path_count != m.path_count || d.observe != m.observe ||
      d.content_format != m.content_format || d.block2 != m.block2 ||
      !same_view(d.payload, m.payload, m.payload_len)) {
    return false;
  }
  if (m.block2 && (d.block_num != m.block_num || d.block_more != m.block_more || d.block_szx != m.block_szx)) {
    return false;
  }
  for (uint8_t i = 0; i < m.path_count; i++) {
    if (!same_view(d.path[i], reinterpret_cast<const uint8_t *>(m.path[i]), std::strlen(m.path[i]))) {
      return false;
    }
  }
  return true;
}

void dump(const char *what, const uint8_t *b, size_t n) {
  std::fprintf(stderr, "  %s (%zu bytes):", what, n);
  for (size_t i = 0; i < n && i < 48; i++) {
    std::fprintf(stderr, " %02x", b[i]);
  }
  std::fprintf(stderr, n > 48 ? " ...\n" : "\n");
}

/* Both libraries build the same bytes for every message and read back what
 * was put in; the comparison is only fair when they do. */
bool set_up() {
  for (size_t i = 0; i < sizeof(g_block_payload); i++) {
    g_block_payload[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
  }
  libcoap_startup();
  bool ok = true;
  for (size_t i = 0; i < kSetSize; i++) {
    const message &m = g_set[i];
    uint8_t theirs[kMaxMessage];
    g_wire_len[i] = ours_encode(m, g_wire[i], kMaxMessage);
    const size_t n = libcoap_encode_bytes(m, theirs, sizeof(theirs));
    if (g_wire_len[i] == 0 || n != g_wire_len[i] || std::memcmp(theirs, g_wire[i], n) != 0) {
      std::fprintf(stderr, "coap_bench: %s: the libraries build different bytes\n", m.name);
      dump("ours", g_wire[i], g_wire_len[i]);
      dump("libcoap", theirs, n);
      ok = false;
      continue;
    }
    uint8_t copy[kMaxMessage];
    std::memcpy(copy, g_wire[i], n);
    decoded a, b;
    if (ours_parse(copy, n, &a) != 0 || !matches(a, m)) {
      std::fprintf(stderr, "coap_bench: %s: our library reads back other values\n", m.name);
      ok = false;
    }
    if (libcoap_parse(g_wire[i], n, &b, true) != 0 || !matches(b, m)) {
      std::fprintf(stderr, "coap_bench: %s: libcoap reads back other values\n", m.name);
      ok = false;
    }
    libcoap_release();
  }
  return ok;
}

void BM_OursEncode(benchmark::State &st, size_t i) {
  uint8_t buf[kMaxMessage];
  for (auto _ : st) {
    benchmark::DoNotOptimize(ours_encode(g_set[i], buf, sizeof(buf)));
    benchmark::ClobberMemory();
  }
}
void BM_OursParse(benchmark::State &st, size_t i) {
  decoded d;
  for (auto _ : st) {
    benchmark::DoNotOptimize(ours_parse(g_wire[i], g_wire_len[i], &d));
    benchmark::ClobberMemory();
  }
}
void BM_LibcoapEncode(benchmark::State &st, size_t i) {
  for (auto _ : st) {
    benchmark::DoNotOptimize(libcoap_encode(g_set[i]));
  }
}
void BM_LibcoapParse(benchmark::State &st, size_t i) {
  decoded d;
  for (auto _ : st) {
    benchmark::DoNotOptimize(libcoap_parse(g_wire[i], g_wire_len[i], &d));
    benchmark::ClobberMemory();
  }
}

}  // namespace

// Phase markers: tools/insncount.py --phase coap_phase_ counts everything run
// from a marker's call to the next one for the phase the marker names.
// noipa keeps each a function of its own (no inlining, no merging).
#define COAP_PHASE(name) \
  extern "C" __attribute__((noipa)) void coap_phase_##name() { asm volatile(""); }
COAP_PHASE(ours_encode_get)
COAP_PHASE(ours_encode_block2)
COAP_PHASE(ours_encode_observe)
COAP_PHASE(ours_parse_get)
COAP_PHASE(ours_parse_block2)
COAP_PHASE(ours_parse_observe)
COAP_PHASE(libcoap_encode_get)
COAP_PHASE(libcoap_encode_block2)
COAP_PHASE(libcoap_encode_observe)
COAP_PHASE(libcoap_parse_get)
COAP_PHASE(libcoap_parse_block2)
COAP_PHASE(libcoap_parse_observe)
COAP_PHASE(idle)

namespace {

/* N encodes and parses of every message by each library, phase by phase.
 * 0, or 1 when a call failed. */
int count(long n) {
  using phase_fn = void (*)();
  const phase_fn ours_enc[kSetSize] = {coap_phase_ours_encode_get, coap_phase_ours_encode_block2,
                                       coap_phase_ours_encode_observe};
  const phase_fn ours_par[kSetSize] = {coap_phase_ours_parse_get, coap_phase_ours_parse_block2,
                                       coap_phase_ours_parse_observe};
  const phase_fn lib_enc[kSetSize] = {coap_phase_libcoap_encode_get, coap_phase_libcoap_encode_block2,
                                      coap_phase_libcoap_encode_observe};
  const phase_fn lib_par[kSetSize] = {coap_phase_libcoap_parse_get, coap_phase_libcoap_parse_block2,
                                      coap_phase_libcoap_parse_observe};
  int failures = 0;
  uint8_t buf[kMaxMessage];
  decoded d;
  for (size_t i = 0; i < kSetSize; i++) {
    ours_enc[i]();
    for (long k = 0; k < n; k++) {
      failures += ours_encode(g_set[i], buf, sizeof(buf)) == 0;
    }
    ours_par[i]();
    for (long k = 0; k < n; k++) {
      failures += ours_parse(g_wire[i], g_wire_len[i], &d) != 0;
    }
    lib_enc[i]();
    for (long k = 0; k < n; k++) {
      failures += !libcoap_encode(g_set[i]);
    }
    lib_par[i]();
    for (long k = 0; k < n; k++) {
      failures += libcoap_parse(g_wire[i], g_wire_len[i], &d) != 0;
    }
    coap_phase_idle();
  }
  return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (!set_up()) {
    return 1;
  }
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--count=", 8) == 0) {
      return count(std::strtol(argv[i] + 8, nullptr, 10));
    }
  }
  for (size_t i = 0; i < kSetSize; i++) {
    const std::string name = g_set[i].name;
    benchmark::RegisterBenchmark(("encode/ours/" + name).c_str(), BM_OursEncode, i);
    benchmark::RegisterBenchmark(("encode/libcoap/" + name).c_str(), BM_LibcoapEncode, i);
    benchmark::RegisterBenchmark(("parse/ours/" + name).c_str(), BM_OursParse, i);
    benchmark::RegisterBenchmark(("parse/libcoap/" + name).c_str(), BM_LibcoapParse, i);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
