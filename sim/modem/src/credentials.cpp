/*
 * The modem's credential store: credentials by security tag and type, kept
 * in memory and, once a path is set, in a file of the modem's own storage
 * (rewritten whole after every change, through a temporary file).
 *
 * File format: per credential a line "<tag> <type> <length>\n", then the
 * content's bytes and "\n".
 */
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "sim_modem/sock.h"

namespace {

constexpr size_t kMaxCredentials = 64;
constexpr size_t kMaxContent = 16384;

struct store {
  std::mutex m;
  std::map<std::pair<uint32_t, int>, std::string> creds;
  std::string path;

  /* Invoked with the lock held. */
  void save_locked() {
    if (path.empty()) {
      return;
    }
    std::string tmp = path + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      for (auto &[key, content] : creds) {
        out << key.first << ' ' << key.second << ' ' << content.size() << '\n' << content << '\n';
      }
      if (!out) {
        return;
      }
    }
    std::rename(tmp.c_str(), path.c_str());
  }

  /* Invoked with the lock held. A damaged tail is dropped. */
  void load_locked() {
    creds.clear();
    std::ifstream in(path, std::ios::binary);
    uint32_t tag;
    int type;
    size_t len;
    while (in >> tag >> type >> len && in.get() == '\n' && len <= kMaxContent) {
      std::string content(len, '\0');
      if (!in.read(content.data(), static_cast<std::streamsize>(len)) || in.get() != '\n') {
        break;
      }
      creds[{tag, type}] = std::move(content);
    }
  }
};

store &g_store = *new store;

bool type_valid(int type) { return type >= SIM_MODEM_CRED_CA_CHAIN && type <= SIM_MODEM_CRED_IDENTITY; }

}  // namespace

void sim_modem_cred_path_set(const std::string &path) {
  std::lock_guard<std::mutex> g(g_store.m);
  g_store.path = path;
  if (path.empty()) {
    return;
  }
  g_store.load_locked();
}

int sim_modem_cred_write(uint32_t tag, int type, const std::string &content) {
  if (!type_valid(type)) {
    return SIM_MODEM_CME_BAD_PARAMETERS;
  }
  if (content.empty() || content.size() > kMaxContent || content.find('"') != std::string::npos) {
    return SIM_MODEM_CME_INVALID_CONTENT;
  }
  std::lock_guard<std::mutex> g(g_store.m);
  auto key = std::make_pair(tag, type);
  if (!g_store.creds.count(key) && g_store.creds.size() >= kMaxCredentials) {
    return SIM_MODEM_CME_STORAGE_FULL;
  }
  g_store.creds[key] = content;
  g_store.save_locked();
  return 0;
}

int sim_modem_cred_delete(uint32_t tag, int type) {
  std::lock_guard<std::mutex> g(g_store.m);
  if (!g_store.creds.erase({tag, type})) {
    return SIM_MODEM_CME_KEY_NOT_FOUND;
  }
  g_store.save_locked();
  return 0;
}

bool sim_modem_cred_read(uint32_t tag, int type, std::string *content) {
  std::lock_guard<std::mutex> g(g_store.m);
  auto it = g_store.creds.find({tag, type});
  if (it == g_store.creds.end()) {
    return false;
  }
  if (content) {
    *content = it->second;
  }
  return true;
}

std::vector<std::pair<uint32_t, int>> sim_modem_cred_list(void) {
  std::lock_guard<std::mutex> g(g_store.m);
  std::vector<std::pair<uint32_t, int>> out;
  for (auto &[key, content] : g_store.creds) {
    out.push_back(key);
  }
  return out;
}

void sim_modem_cred_clear(void) {
  std::lock_guard<std::mutex> g(g_store.m);
  g_store.creds.clear();
  g_store.save_locked();
}
