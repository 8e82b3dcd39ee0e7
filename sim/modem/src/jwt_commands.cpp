/*
 * The modem's signed tokens: "AT%JWT" (an ES256 JSON Web Token signed with
 * the device key, or with the client key stored at a security tag) and
 * "AT%ATTESTTOKEN" (the device's attestation token with its signature).
 *
 * The JWT goes out in the standard base64 alphabet with the signature
 * padded, as the modem prints it; the library turns that into base64url.
 * What is signed is the base64url form of header and claims, which is what
 * a verifier sees. Header and claims are padded with blanks to whole
 * base64 groups, so their text carries no "=".
 */
#include <mbedtls/base64.h>

#include <cstdlib>
#include <string>

#include "sim_modem/at.h"
#include "sim_modem/identity.h"
#include "sim_modem/sock.h"

namespace {

/* Validity when the request gives none. */
constexpr long kDefaultValidity = 86400;
constexpr const char *kClaimPrefix = "zt40";
constexpr int kKeyClientPrivate = 2;
constexpr int kKeyEndorsement = 8;
constexpr int kCmeBadParameters = 50;

std::string base64(const std::string &data) {
  size_t olen = 0;
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  mbedtls_base64_encode(reinterpret_cast<unsigned char *>(out.data()), out.size(), &olen,
                        reinterpret_cast<const unsigned char *>(data.data()), data.size());
  out.resize(olen);
  return out;
}

std::string base64url(const std::string &data) {
  std::string s = base64(data);
  while (!s.empty() && s.back() == '=') {
    s.pop_back();
  }
  for (char &c : s) {
    c = c == '+' ? '-' : c == '/' ? '_' : c;
  }
  return s;
}

std::string standard_alphabet(std::string s) {
  for (char &c : s) {
    c = c == '-' ? '+' : c == '_' ? '/' : c;
  }
  return s;
}

/* A JSON object's text padded with blanks before its closing brace to a
 * multiple of 3 bytes (whole base64 groups, no padding). */
std::string padded(std::string json) {
  while (json.size() % 3 != 0) {
    json.insert(json.size() - 1, 1, ' ');
  }
  return json;
}

bool number(const std::string &s, long *v) {
  if (s.empty() || s.size() > 10) {
    return false;
  }
  char *end;
  *v = std::strtol(s.c_str(), &end, 10);
  return *end == '\0' && *v >= 0;
}

/* Text as a JSON string body: quotes cannot occur (the AT parameter ends
 * at one); backslashes and control characters are escaped. */
std::string json_text(const std::string &s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char b[8];
      std::snprintf(b, sizeof(b), "\\u%04x", c);
      out += b;
    } else {
      out += c;
    }
  }
  return out;
}

std::string hex(const std::string &bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string handle_jwt(const std::string &line) {
  sim_modem_at_args a;
  if (!sim_modem_at_parse(line, 6, &a)) {
    return sim_modem_at_error();
  }
  if (a.form == sim_modem_at_args::TEST) {
    return "%JWT: (0),(0-4294967295),<sub>,<aud>,(0-2147483647),(2,8)\r\n" + sim_modem_at_ok();
  }
  long alg, exp_s, tag = 0, key_type = 0;
  if (a.form != sim_modem_at_args::SET || (a.params.size() != 4 && a.params.size() != 6) ||
      !number(a.params[0], &alg) || alg != 0 || !number(a.params[1], &exp_s)) {
    return sim_modem_at_cme_error(kCmeBadParameters);
  }
  if (a.params.size() == 6 && (!number(a.params[4], &tag) || !number(a.params[5], &key_type) ||
                               (key_type != kKeyClientPrivate && key_type != kKeyEndorsement))) {
    return sim_modem_at_cme_error(kCmeBadParameters);
  }

  const int64_t iat = sim_modem_clock_now();
  std::string claims = "{\"iss\":\"" + std::string(kClaimPrefix) + "." + sim_modem_device_uuid() + "\",\"jti\":\"" +
                       kClaimPrefix + "." + sim_modem_fw_uuid() + "." + hex(sim_modem_random(8)) +
                       "\",\"iat\":" + std::to_string(iat) +
                       ",\"exp\":" + std::to_string(iat + (exp_s ? exp_s : kDefaultValidity));
  if (!a.params[2].empty()) {
    claims += ",\"sub\":\"" + json_text(a.params[2]) + "\"";
  }
  if (!a.params[3].empty()) {
    claims += ",\"aud\":\"" + json_text(a.params[3]) + "\"";
  }
  claims += "}";

  const std::string signing_input =
      base64url(padded("{\"alg\":\"ES256\",\"typ\":\"JWT\"}")) + "." + base64url(padded(claims));
  std::string signature;
  bool signed_ok;
  if (tag != 0 && key_type == kKeyClientPrivate) {
    std::string key;
    if (!sim_modem_cred_read(static_cast<uint32_t>(tag), SIM_MODEM_CRED_PRIVATE_KEY, &key)) {
      return sim_modem_at_cme_error(SIM_MODEM_CME_KEY_NOT_FOUND);
    }
    signed_ok = sim_modem_pem_sign(key, signing_input, &signature);
  } else {
    signed_ok = sim_modem_device_sign(signing_input, &signature);
  }
  if (!signed_ok) {
    return sim_modem_at_cme_error(SIM_MODEM_CME_INVALID_CONTENT);
  }
  const std::string token = standard_alphabet(signing_input) + "." + base64(signature);
  return "%JWT: \"" + token + "\"\r\n" + sim_modem_at_ok();
}

/* The 16 bytes of a UUID's text form. */
std::string uuid_bytes(const std::string &uuid) {
  std::string out;
  for (size_t i = 0; i + 1 < uuid.size(); i++) {
    if (uuid[i] == '-') {
      continue;
    }
    out += static_cast<char>(std::strtol(uuid.substr(i, 2).c_str(), nullptr, 16));
    i++;
  }
  return out;
}

std::string handle_attesttoken(const std::string &line) {
  if (line.size() != 14) {
    return sim_modem_at_error();
  }
  /* A CBOR list {1, device UUID, firmware UUID, nonce}, and its signature
   * as a one-signer COSE record with algorithm ES256 (-7). */
  std::string attest = std::string("\x84\x01\x50", 3) + uuid_bytes(sim_modem_device_uuid()) + "\x50" +
                       uuid_bytes(sim_modem_fw_uuid()) + "\x48" + sim_modem_random(8);
  std::string signature;
  if (!sim_modem_device_sign(attest, &signature)) {
    return sim_modem_at_error();
  }
  const std::string cose = std::string("\x84\x43\xA1\x01\x26\xA0\xF6\x58\x40", 9) + signature;
  return "%ATTESTTOKEN: \"" + base64url(attest) + "." + base64url(cose) + "\"\r\n" + sim_modem_at_ok();
}

/* Registered at program start: no other unit refers to this one. */
const bool g_registered = [] {
  sim_modem_at_register("AT%JWT", handle_jwt);
  sim_modem_at_register("AT%ATTESTTOKEN", handle_attesttoken);
  return true;
}();

}  // namespace
