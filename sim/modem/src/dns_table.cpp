/*
 * The modem's name look-up: a table of names from the scenario ("dns"
 * section) or the test API, with injected failures, in front of the host's
 * resolver.
 *
 * Scenario: "dns": {"hosts": {"<name>": "<address>" | ["<address>", ...]},
 *                   "fail": {"<name>": <modem status>}}
 */
#include "dns_table.h"

#include <arpa/inet.h>
#include <cJSON.h>
#include <netdb.h>
#include <strings.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "sim_modem/sock.h"

namespace {

// Covers both an unknown name and a name without an address of the wanted family.
constexpr uint32_t kStatusNoName = 6;
constexpr uint32_t kStatusTryAgain = 3;

// Orders names without regard to case, so "Host.Example" and "host.example" share one entry.
struct ci_less {
  bool operator()(const std::string &a, const std::string &b) const { return strcasecmp(a.c_str(), b.c_str()) < 0; }
};

// Both maps are guarded by the lock. An entry in fails takes precedence over one in hosts.
struct table {
  std::mutex m;
  std::map<std::string, std::vector<std::string>, ci_less> hosts;
  std::map<std::string, uint32_t, ci_less> fails;
};

table &g_table = *new table;

// Tries IPv4 first, then IPv6. The length is set on success and tells the two apart.
bool parse_addr(const std::string &text, dns_address *out) {
  if (inet_pton(AF_INET, text.c_str(), out->bytes) == 1) {
    out->len = 4;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), out->bytes) == 1) {
    out->len = 16;
    return true;
  }
  return false;
}

bool family_wanted(int wire_family, uint8_t len) {
  return wire_family == 0 || (wire_family == 1 && len == 4) || (wire_family == 2 && len == 16);
}

}  // namespace

// Clears both maps first, entries from the test API included, so an empty section means an empty
// table.
bool dns_table_load(const std::string &json, std::string *error) {
  std::lock_guard<std::mutex> g(g_table.m);
  g_table.hosts.clear();
  g_table.fails.clear();
  if (json.empty()) {
    return true;
  }
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(json.c_str()), cJSON_Delete);
  if (!root || !cJSON_IsObject(root.get())) {
    *error = "not an object";
    return false;
  }
  const cJSON *item;
  // A missing "hosts" object gives no iterations and is not an error.
  cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(root.get(), "hosts")) {
    std::vector<std::string> addrs;
    if (cJSON_IsString(item)) {
      addrs.push_back(item->valuestring);
    } else if (cJSON_IsArray(item)) {
      const cJSON *a;
      cJSON_ArrayForEach(a, item) {
        // Array elements that are not strings are passed over. An entry left without addresses is
        // still stored: its name is then known and answers kStatusNoName, without reaching the
        // host's resolver.
        if (cJSON_IsString(a)) {
          addrs.push_back(a->valuestring);
        }
      }
    }
    dns_address probe;
    for (auto &a : addrs) {
      if (!parse_addr(a, &probe)) {
        *error = "hosts: bad address " + a;
        return false;
      }
    }
    g_table.hosts[item->string] = addrs;
  }
  cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(root.get(), "fail")) {
    if (!cJSON_IsNumber(item)) {
      *error = "fail: not a number";
      return false;
    }
    g_table.fails[item->string] = static_cast<uint32_t>(item->valuedouble);
  }
  return true;
}

bool dns_table_lookup(const std::string &name, int wire_family, std::vector<dns_address> *out, uint32_t *status) {
  std::lock_guard<std::mutex> g(g_table.m);
  out->clear();
  *status = 0;
  // Comes first, so an injected failure hides a table entry and even a numeric address.
  if (auto f = g_table.fails.find(name); f != g_table.fails.end()) {
    *status = f->second;
    return true;
  }
  dns_address a;
  if (parse_addr(name, &a)) {
    if (family_wanted(wire_family, a.len)) {
      out->push_back(a);
    }
    *status = out->empty() ? kStatusNoName : 0;
    return true;
  }
  auto it = g_table.hosts.find(name);
  if (it == g_table.hosts.end()) {
    return false;
  }
  for (auto &text : it->second) {
    // Parsed again because sim_modem_dns_set() stores its texts unchecked; unusable ones are
    // skipped.
    if (parse_addr(text, &a) && family_wanted(wire_family, a.len)) {
      out->push_back(a);
    }
  }
  *status = out->empty() ? kStatusNoName : 0;
  return true;
}

// Does not take the table's lock, so a slow resolver does not hold up table look-ups.
uint32_t dns_host_lookup(const std::string &name, int wire_family, std::vector<dns_address> *out) {
  out->clear();
  addrinfo hints{};
  hints.ai_family = wire_family == 1 ? AF_INET : wire_family == 2 ? AF_INET6 : AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo() from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  // A temporary resolver failure keeps its own status; other errors count as no such name.
  if (rc == EAI_AGAIN) {
    return kStatusTryAgain;
  }
  if (rc != 0) {
    return kStatusNoName;
  }
  for (addrinfo *ai = res; ai; ai = ai->ai_next) {
    // Zeroed first, so the 12 bytes after an IPv4 address are defined.
    dns_address a{};
    if (ai->ai_family == AF_INET) {
      a.len = 4;
      std::memcpy(a.bytes, &reinterpret_cast<sockaddr_in *>(ai->ai_addr)->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6) {
      a.len = 16;
      std::memcpy(a.bytes, &reinterpret_cast<sockaddr_in6 *>(ai->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    out->push_back(a);
  }
  freeaddrinfo(res);
  return out->empty() ? kStatusNoName : 0;
}

// Replaces the name's whole list. An empty list removes the entry, so look-ups report the name as
// unknown again.
void sim_modem_dns_set(const std::string &name, std::vector<std::string> addresses) {
  std::lock_guard<std::mutex> g(g_table.m);
  if (addresses.empty()) {
    g_table.hosts.erase(name);
  } else {
    g_table.hosts[name] = std::move(addresses);
  }
}

// Status 0 lifts the failure and makes an existing hosts entry visible again.
void sim_modem_dns_fail(const std::string &name, uint32_t status) {
  std::lock_guard<std::mutex> g(g_table.m);
  if (status) {
    g_table.fails[name] = status;
  } else {
    g_table.fails.erase(name);
  }
}
