/*
 * Test hooks with which a test or scenario has the modem core send what
 * the SoftSIM (client 8) and RS capture (client 13) clients receive:
 *
 *   AT%XSIMSOFTSIM=<kind>,<id>,<len>
 *       a SoftSIM request: parameter word 0 = kind | id << 16, a payload
 *       of len bytes (0 to 4096; byte i is i & 0xFF)
 *   AT%XSIMRSCAPTURE=<msg id>,<count>,<len>[,<params hex>]
 *       an RS capture message with that id (0x487 end, 0x488 report,
 *       0x48B samples, 0x2xx responses; decimal or 0x...), the 16-bit
 *       sample count at parameter offset 19, a payload of len bytes
 *       (0 to 8192; sample i is i), and the parameter bytes from offset 0
 *       given in hexadecimal (at most 44; the count goes over them)
 *
 * Each answers OK, then sends the message behind the response.
 */
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim_modem/at.h"
#include "sim_modem/modem.h"

namespace {

constexpr uint16_t kClientSoftsim = 8;
constexpr uint16_t kClientRsCapture = 13;
constexpr size_t kParamSize = 44;

bool number(const std::string &s, unsigned long max, unsigned long *out) {
  if (s.empty()) {
    return false;
  }
  char *end = nullptr;
  unsigned long v = std::strtoul(s.c_str(), &end, 0);
  if (*end || v > max) {
    return false;
  }
  *out = v;
  return true;
}

bool unhex(const std::string &s, std::vector<uint8_t> *out) {
  if (s.size() % 2 || s.size() / 2 > kParamSize) {
    return false;
  }
  for (size_t i = 0; i < s.size(); i += 2) {
    unsigned long b;
    if (!std::isxdigit(static_cast<unsigned char>(s[i])) || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !number("0x" + s.substr(i, 2), 0xFF, &b)) {
      return false;
    }
    out->push_back(static_cast<uint8_t>(b));
  }
  return true;
}

std::string handle_softsim(const std::string &line) {
  sim_modem_at_args a;
  unsigned long kind, id, len;
  if (!sim_modem_at_parse(line, std::strlen("AT%XSIMSOFTSIM"), &a) || a.form != sim_modem_at_args::SET ||
      a.params.size() != 3 || !number(a.params[0], 0xFF, &kind) || !number(a.params[1], 0xFFFF, &id) ||
      !number(a.params[2], 4096, &len)) {
    return sim_modem_at_error();
  }
  std::vector<uint8_t> data(len);
  for (size_t i = 0; i < len; i++) {
    data[i] = static_cast<uint8_t>(i);
  }
  const uint32_t word = static_cast<uint32_t>(kind | (id << 16));
  sim_modem_post([word, data] { sim_modem_send_words(kClientSoftsim, 1, {word}, data); });
  return sim_modem_at_ok();
}

std::string handle_rs_capture(const std::string &line) {
  sim_modem_at_args a;
  unsigned long id, count, len;
  std::vector<uint8_t> params;
  if (!sim_modem_at_parse(line, std::strlen("AT%XSIMRSCAPTURE"), &a) || a.form != sim_modem_at_args::SET ||
      a.params.size() < 3 || a.params.size() > 4 || !number(a.params[0], 0xFFFF, &id) ||
      !number(a.params[1], 0xFFFF, &count) || !number(a.params[2], 8192, &len) ||
      (a.params.size() == 4 && !unhex(a.params[3], &params))) {
    return sim_modem_at_error();
  }
  params.resize(kParamSize, 0);
  params[19] = static_cast<uint8_t>(count);
  params[20] = static_cast<uint8_t>(count >> 8);
  std::vector<uint8_t> data(len);
  for (size_t i = 0; i + 1 < len; i += 2) {
    data[i] = static_cast<uint8_t>(i / 2);
    data[i + 1] = static_cast<uint8_t>(i / 2 >> 8);
  }
  sim_modem_post([id, params, data] { sim_modem_send(kClientRsCapture, static_cast<uint16_t>(id), params, data); });
  return sim_modem_at_ok();
}

/* Registered at program start: no other unit refers to this one. */
const bool g_registered = [] {
  sim_modem_at_register("AT%XSIMSOFTSIM", handle_softsim);
  sim_modem_at_register("AT%XSIMRSCAPTURE", handle_rs_capture);
  return true;
}();

}  // namespace
