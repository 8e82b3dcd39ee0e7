/*
 * "AT%CMNG" on the modem's AT service: write (0), list (1), read (2) and
 * delete (3) credentials of the store. Writes and deletes are refused while
 * the modem is online (functional mode 1 or 21).
 */
#include <mbedtls/sha256.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim_modem/at.h"
#include "sim_modem/sock.h"

// Answers one command line with one reply string. The text after '=' is split into fields, the
// first field picks the operation, and tag and type follow as numbers that may be left out. The
// credential store does the work, and its non-zero return codes go out as CME errors. Registering
// the handler connects it to the AT service.
void sim_modem_cmng_at_register(void);

namespace {

// Hashes the content's bytes (the last argument 0 picks SHA-256, not SHA-224) and prints 32 bytes
// as 64 upper-case digits.
std::string sha256_hex(const std::string &content) {
  unsigned char d[32];
  mbedtls_sha256_ret(reinterpret_cast<const unsigned char *>(content.data()), content.size(), d, 0);
  std::string hex;
  char b[3];
  for (unsigned char c : d) {
    std::snprintf(b, sizeof(b), "%02X", c);
    hex += b;
  }
  return hex;
}

/* Splits "a,b,"c,d",e" into fields; quoted fields keep their text. */
bool split(const std::string &s, std::vector<std::string> *out, std::vector<bool> *quoted) {
  size_t i = 0;
  // The <= lets an empty string or a trailing comma yield one empty field, so a successful split
  // has at least f[0]: "1," gives "1" and "".
  while (i <= s.size()) {
    std::string f;
    bool q = false;
    if (i < s.size() && s[i] == '"') {
      size_t end = s.find('"', i + 1);
      if (end == std::string::npos) {
        return false;
      }
      f = s.substr(i + 1, end - i - 1);
      q = true;
      i = end + 1;
    } else {
      size_t end = s.find(',', i);
      f = s.substr(i, end == std::string::npos ? std::string::npos : end - i);
      i = end == std::string::npos ? s.size() : end;
    }
    out->push_back(f);
    quoted->push_back(q);
    if (i >= s.size()) {
      break;
    }
    // Just a quoted field can stop short of a comma: "ab"c is refused.
    if (s[i] != ',') {
      return false;
    }
    i++;
  }
  return true;
}

// Takes a whole non-negative decimal: "7" passes, while "", "7x" and "-1" fail.
bool number(const std::string &s, long *v) {
  if (s.empty()) {
    return false;
  }
  char *end;
  *v = std::strtol(s.c_str(), &end, 10);
  return *end == '\0' && *v >= 0;
}

bool online() {
  int mode = sim_modem_at_cfun();
  return mode == 1 || mode == 21;
}

std::string cmng(const std::string &line) {
  size_t eq = line.find('=');
  if (eq == std::string::npos) {
    return sim_modem_at_cme_error(SIM_MODEM_CME_BAD_PARAMETERS);
  }
  std::vector<std::string> f;
  std::vector<bool> q;
  // number() accepts nothing negative, so -1 marks a field that is missing or empty.
  long op, tag = -1, type = -1;
  if (!split(line.substr(eq + 1), &f, &q) || !number(f[0], &op)) {
    return sim_modem_at_cme_error(SIM_MODEM_CME_BAD_PARAMETERS);
  }
  if ((f.size() > 1 && !f[1].empty() && !number(f[1], &tag)) ||
      (f.size() > 2 && !f[2].empty() && !number(f[2], &type))) {
    return sim_modem_at_cme_error(SIM_MODEM_CME_BAD_PARAMETERS);
  }
  switch (op) {
    case 0: {
      // The size test must come before q[3]. Content has to be quoted, which lets it carry commas.
      if (tag < 0 || type < 0 || f.size() < 4 || !q[3]) {
        return sim_modem_at_cme_error(SIM_MODEM_CME_BAD_PARAMETERS);
      }
      // Checked after the parameters, so a malformed write reports bad parameters even while
      // online.
      if (online()) {
        return sim_modem_at_cme_error(SIM_MODEM_CME_NOT_ALLOWED_ONLINE);
      }
      int rc = sim_modem_cred_write(static_cast<uint32_t>(tag), static_cast<int>(type), f[3]);
      return rc ? sim_modem_at_cme_error(rc) : sim_modem_at_ok();
    }
    case 1: {
      std::string out;
      // Tag and type filter independently: "1,42" lists all types under tag 42, and "1" lists
      // everything.
      for (auto [t, ty] : sim_modem_cred_list()) {
        if ((tag >= 0 && t != static_cast<uint32_t>(tag)) || (type >= 0 && ty != type)) {
          continue;
        }
        std::string c;
        (void)sim_modem_cred_read(t, ty, &c);
        out += "%CMNG: " + std::to_string(t) + "," + std::to_string(ty) + ",\"" + sha256_hex(c) + "\"\r\n";
      }
      return out + sim_modem_at_ok();
    }
    case 2: {
      std::string c;
      if (tag < 0 || type < 0) {
        return sim_modem_at_cme_error(SIM_MODEM_CME_BAD_PARAMETERS);
      }
      // A type the store would refuse on writing is simply not found here.
      if (!sim_modem_cred_read(static_cast<uint32_t>(tag), static_cast<int>(type), &c)) {
        return sim_modem_at_cme_error(SIM_MODEM_CME_KEY_NOT_FOUND);
      }
      return "%CMNG: " + std::to_string(tag) + "," + std::to_string(type) + ",\"" + sha256_hex(c) + "\",\"" + c +
             "\"\r\n" + sim_modem_at_ok();
    }
    case 3: {
      if (tag < 0 || type < 0) {
        return sim_modem_at_cme_error(SIM_MODEM_CME_BAD_PARAMETERS);
      }
      if (online()) {
        return sim_modem_at_cme_error(SIM_MODEM_CME_NOT_ALLOWED_ONLINE);
      }
      int rc = sim_modem_cred_delete(static_cast<uint32_t>(tag), static_cast<int>(type));
      return rc ? sim_modem_at_cme_error(rc) : sim_modem_at_ok();
    }
    default:
      return sim_modem_at_cme_error(SIM_MODEM_CME_BAD_PARAMETERS);
  }
}

}  // namespace

void sim_modem_cmng_at_register(void) { sim_modem_at_register("AT%CMNG", cmng); }
