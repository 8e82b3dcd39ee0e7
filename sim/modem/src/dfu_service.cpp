/*
 * The modem core's delta-update service: the update area and its states,
 * the erase that lasts a while of the firmware's time, scheduling, the
 * update applied at the next normal start, and the area's file.
 *
 * File format: a line "corvane-modem-dfu 1 <uuid> <banked> <scheduled>
 * <length>\n", then the stored bytes.
 */
#include <cjson/cJSON.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <span>

#include "sim_modem/dfu.h"
#include "sim_modem/modem.h"
#include "scenario_json.h"

/* The firmware kernel's clock (rtos/kernel.h stays out of the modem core
 * for its errno numbering). Callable from any thread. */
int64_t k_uptime_get(void);

namespace {

using sim_modem_json::fail;
using sim_modem_json::read_u64;

constexpr uint16_t kClientDfu = 6;
// Or'ed into the request's id to form the reply's id: request 4 is answered as 0x8004.
constexpr uint16_t kResponse = 0x8000;
constexpr uint32_t kStatusTooBig = 2;
constexpr uint32_t kStatusNotDelta = 3;
constexpr uint32_t kStatusBadOffset = 9;
// Answered to a write while an applied image still fills the area.
constexpr uint32_t kStatusEraseNeeded = 11;
constexpr uint32_t kStatusErasing = 17;
constexpr uint32_t kStatusIncomplete = 19;
// Length of the uuid text without a terminator. It fills nine words of a reply and bytes 8 to 43
// of an image.
constexpr size_t kUuidLen = 36;
constexpr const char *kFileTag = "corvane-modem-dfu";
constexpr const char *kDefaultUuid = "5a3e0c4e-1d6b-4c1f-9a1e-3f2b7c8d9e01";

enum request_id : uint16_t {
  kReqUuid = 1,
  kReqAreaSize = 2,
  kReqWriteInit = 3,
  kReqWrite = 4,
  kReqUpdate = 5,
  kReqWriteDone = 6,
  kReqErase = 8,
  kReqOffset = 9,
};

// Scenario settings. A load starts from these defaults, so a key left out returns to its default
// instead of keeping the previous scenario's value.
struct settings {
  size_t area_size = 0x1A0000;
  int64_t erase_ms = 3000;
  // on_start() treats two values specially: 0x5500001 adopts the image's uuid, and 0x4400005 keeps
  // the update scheduled. Other values bank the image and leave the uuid alone.
  uint32_t result = 0x5500001;
  std::string uuid = kDefaultUuid;
};

// One lock guards all fields. Methods ending in _locked expect it to be held already, and since
// the mutex is not recursive they must not take it again.
struct service {
  std::mutex m;
  settings cfg;
  std::string path;
  std::string uuid; /* empty: the scenario's */
  // The stored bytes in order, so the size is also the next write offset. An image starts with its
  // length (4 bytes), the magic (4 bytes) and the uuid.
  std::vector<uint8_t> data;
  // Set once a start has used the image. Writes are then refused until an erase.
  bool banked = false;
  bool scheduled = false;
  // Reported in the state but not saved in the file; writes do not depend on it.
  bool write_phase = false;
  int64_t erase_until = -1; /* firmware ms; -1 when no erase runs */
  // Result of the last start that found an update scheduled, a postponed one included; 0 before
  // that.
  uint32_t applied = 0;
  uint32_t erases = 0;
  std::deque<std::pair<uint16_t, uint32_t>> injected;

  /* Invoked with the lock held. */
  const std::string &running_uuid_locked() const { return uuid.empty() ? cfg.uuid : uuid; }

  /* Invoked with the lock held. True while an erase runs; ends it when
   * its time is over. */
  bool erasing_locked() {
    // No timer ends an erase: the first call at or after the deadline clears it.
    if (erase_until < 0) {
      return false;
    }
    if (k_uptime_get() >= erase_until) {
      erase_until = -1;
      return false;
    }
    return true;
  }

  /* Declared image length, 0 until the first word is stored. */
  size_t total_locked() const {
    if (data.size() < 4) {
      return 0;
    }
    uint32_t t;
    // Copied in the host's byte order, the same way sim_modem_dfu_make_image() writes it.
    std::memcpy(&t, data.data(), 4);
    return t;
  }

  // The declared length must cover the header and match the stored bytes exactly: 999 bytes of a
  // declared 1000 are not complete.
  bool complete_locked() const { return total_locked() >= SIM_MODEM_DFU_HEADER_SIZE && data.size() == total_locked(); }

  /* Invoked with the lock held. */
  void save_locked() {
    if (path.empty()) {
      return;
    }
    std::string tmp = path + ".tmp";
    {
      // The inner block closes the stream before the rename, so buffered bytes reach the temporary
      // file first.
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      // "-" stands for an empty uuid, because reading with >> would skip an empty field and shift
      // the ones after it.
      out << kFileTag << " 1 " << (uuid.empty() ? "-" : uuid) << ' ' << banked << ' ' << scheduled << ' '
          << data.size() << '\n';
      out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
      // A failed write returns before the rename and leaves the previous file in place.
      if (!out) {
        return;
      }
    }
    std::rename(tmp.c_str(), path.c_str());
  }

  /* Invoked with the lock held. A damaged file counts as an empty area. */
  void load_locked() {
    // Reset before reading, so each early return below leaves an empty area. The erase deadline is
    // not in the file, so no erase is running after a load.
    uuid.clear();
    data.clear();
    banked = scheduled = write_phase = false;
    erase_until = -1;
    std::ifstream in(path, std::ios::binary);
    std::string tag, id;
    int version = 0;
    bool b = false, s = false;
    size_t len = 0;
    // The newline must be consumed here so that the image bytes start right after it. The length
    // limit (16 MiB) keeps a damaged header from causing a huge allocation.
    if (!(in >> tag >> version >> id >> b >> s >> len) || tag != kFileTag || version != 1 || in.get() != '\n' ||
        len > 0x1000000) {
      return;
    }
    std::vector<uint8_t> bytes(len);
    if (!in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(len))) {
      return;
    }
    // Fields are taken over after all the bytes were read, so a short file changes nothing beyond
    // the reset.
    uuid = id == "-" ? std::string() : id;
    data = std::move(bytes);
    banked = b;
    scheduled = s;
  }

  /* Request handling. Modem thread, invoked with the lock held. Returns
   * the status code (positive; sent negated) and fills extra words. */
  uint32_t write_locked(std::span<const uint8_t> bytes) {
    if (erasing_locked()) {
      return kStatusErasing;
    }
    if (banked) {
      return kStatusEraseNeeded;
    }
    // The chunk is added to a copy, so a refused write leaves the stored bytes and the offset as
    // they were.
    std::vector<uint8_t> next = data;
    next.insert(next.end(), bytes.begin(), bytes.end());
    // The magic is checked by the chunk that completes byte 8: with 6 bytes stored, a chunk of 4
    // triggers it. Shorter beginnings are accepted unchecked.
    if (data.size() < 8 && next.size() >= 8) {
      uint32_t magic;
      std::memcpy(&magic, next.data() + 4, 4);
      if (magic != SIM_MODEM_DFU_MAGIC) {
        return kStatusNotDelta;
      }
    }
    uint32_t total = 0;
    if (next.size() >= 4) {
      std::memcpy(&total, next.data(), 4);
    }
    // The declared length counts once 4 bytes are there. With 1000 declared and 900 stored, a
    // chunk of 200 would reach 1100 and is refused.
    if (next.size() > cfg.area_size || (next.size() >= 4 && (total > cfg.area_size || next.size() > total))) {
      return kStatusTooBig;
    }
    data = std::move(next);
    // New bytes cancel a scheduled update, so the client has to request it again.
    scheduled = false;
    return 0;
  }

  // Runs wholly under the lock, sending included, so nothing that sim_modem_send() runs
  // synchronously may call back into this service. Each reply starts with the request's cookie and
  // a status word.
  void handle(sim_modem_request &req) {
    std::lock_guard<std::mutex> g(m);
    const uint32_t cookie = req.param_word(0);
    std::vector<uint32_t> words = {cookie, 0};
    auto answer = [&](uint32_t code) {
      // Negates modulo 2^32: 17 goes out as 0xFFFFFFEF and 0 stays 0. The words are captured by
      // reference, so those a case adds before calling this are sent too.
      words[1] = 0u - code;
      std::vector<uint8_t> params(words.size() * 4);
      std::memcpy(params.data(), words.data(), params.size());
      sim_modem_send(kClientDfu, kResponse | req.msg_id, params);
    };
    // An injected status replaces the request's handling: the state stays untouched, and the first
    // queued entry for this id is used up. Its value is sent as given, not negated.
    for (auto it = injected.begin(); it != injected.end(); ++it) {
      if (it->first == req.msg_id) {
        words[1] = it->second;
        injected.erase(it);
        words.push_back(0);
        std::vector<uint8_t> params(words.size() * 4);
        std::memcpy(params.data(), words.data(), params.size());
        sim_modem_send(kClientDfu, kResponse | req.msg_id, params);
        return;
      }
    }
    switch (req.msg_id) {
      case kReqUuid: {
        const std::string &u = running_uuid_locked();
        // Two leading words plus 36 / 4 = 9 words of text make 11. The zero fill pads a shorter
        // uuid.
        words.resize(2 + kUuidLen / 4, 0);
        std::memcpy(&words[2], u.data(), std::min(u.size(), kUuidLen));
        answer(0);
        return;
      }
      case kReqAreaSize:
        words.push_back(static_cast<uint32_t>(cfg.area_size));
        answer(0);
        return;
      case kReqOffset:
        if (erasing_locked()) {
          // The offset word is present even with an error status, so the reply keeps its length.
          words.push_back(0);
          answer(kStatusErasing);
          return;
        }
        // section_load() keeps the area size below this marker, so an ordinary offset cannot be
        // mistaken for it.
        words.push_back(banked ? SIM_MODEM_DFU_BANKED_OFFSET : static_cast<uint32_t>(data.size()));
        answer(0);
        return;
      case kReqWriteInit: {
        if (erasing_locked()) {
          answer(kStatusErasing);
          return;
        }
        uint32_t at = req.param_word(1);
        // Starting beyond the stored bytes would leave a gap. On a banked area any offset is
        // accepted without effect, and the write that follows gets kStatusEraseNeeded.
        if (!banked && at > data.size()) {
          answer(kStatusBadOffset);
          return;
        }
        if (!banked) {
          data.resize(at); /* a phase may go back over bytes stored */
        }
        write_phase = true;
        save_locked();
        answer(0);
        return;
      }
      case kReqWrite: {
        uint32_t status = write_locked(req.data);
        // Saving after each accepted chunk lets a download resume at the last offset after a
        // restart. It rewrites the whole file each time.
        if (status == 0) {
          save_locked();
        }
        answer(status);
        return;
      }
      case kReqWriteDone:
        write_phase = false;
        answer(0);
        return;
      case kReqUpdate:
        // One status covers all three causes: a running erase, a banked image and an incomplete
        // one.
        if (erasing_locked() || banked || !complete_locked()) {
          answer(kStatusIncomplete);
          return;
        }
        scheduled = true;
        save_locked();
        answer(0);
        return;
      case kReqErase:
        if (erasing_locked()) {
          answer(kStatusErasing);
          return;
        }
        // The bytes go at once; just the waiting time is simulated. The file saved below already
        // shows an empty area.
        data.clear();
        banked = scheduled = write_phase = false;
        erase_until = k_uptime_get() + cfg.erase_ms;
        erases++;
        save_locked();
        answer(0);
        return;
      default:
        answer(kStatusNotDelta);
        return;
    }
  }

  /* A normal start applies a scheduled image. Modem thread. */
  void on_start(sim_modem_start_outcome *outcome) {
    std::lock_guard<std::mutex> g(m);
    write_phase = false;
    if (!scheduled) {
      return;
    }
    const uint32_t result = cfg.result;
    outcome->kind = sim_modem_start_outcome::RESULT;
    outcome->result = result;
    applied = result;
    if (result == 0x4400005) {
      // Returns without saving, since nothing that the file holds has changed.
      return; /* postponed: tried again at the next start */
    }
    scheduled = false;
    banked = true;
    if (result == 0x5500001) {
      uuid.assign(reinterpret_cast<const char *>(data.data()) + 8, kUuidLen);
    }
    save_locked();
  }
};

/* Never destroyed: the modem thread may outlive static destruction. */
service &g_dfu = *new service;

// Parses into a local copy and takes the lock at the end, so a malformed section leaves the
// previous settings in force. Empty text selects the defaults. The update area and the deadline of
// a running erase are not touched.
bool section_load(const std::string &json, std::string *error) {
  settings cfg;
  if (!json.empty()) {
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(json.c_str()), cJSON_Delete);
    if (!root || !cJSON_IsObject(root.get())) {
      return fail(error, "dfu: not an object");
    }
    uint64_t area = cfg.area_size, erase = static_cast<uint64_t>(cfg.erase_ms), result = cfg.result;
    if (!read_u64(root.get(), "area_size", &area) || !read_u64(root.get(), "erase_ms", &erase) ||
        !read_u64(root.get(), "result", &result) || area == 0 || area >= SIM_MODEM_DFU_BANKED_OFFSET ||
        result > 0xFFFFFFFFu) {
      return fail(error, "dfu: malformed number");
    }
    if (const cJSON *u = cJSON_GetObjectItemCaseSensitive(root.get(), "uuid")) {
      // The exact length matters because the uuid reply has a fixed size.
      if (!cJSON_IsString(u) || std::strlen(u->valuestring) != kUuidLen) {
        return fail(error, "dfu: uuid is not 36 characters");
      }
      cfg.uuid = u->valuestring;
    }
    cfg.area_size = area;
    cfg.erase_ms = static_cast<int64_t>(erase);
    cfg.result = static_cast<uint32_t>(result);
  }
  std::lock_guard<std::mutex> g(g_dfu.m);
  g_dfu.cfg = cfg;
  return true;
}

}  // namespace

// Connects the service to scenario loading, requests and modem starts. The lambdas capture nothing
// and use g_dfu, which is never destroyed.
void sim_modem_dfu_install(void) {
  sim_modem_scenario_section_register("dfu", section_load);
  sim_modem_service_register(kClientDfu, [](sim_modem_request &req) { g_dfu.handle(req); });
  sim_modem_start_hook_set([](sim_modem_start_outcome *outcome) { g_dfu.on_start(outcome); });
}

// A non-empty path replaces the area in memory with the file's, so set it before sending requests.
// An empty path keeps the memory state and stops saving.
void sim_modem_dfu_path_set(const std::string &path) {
  std::lock_guard<std::mutex> g(g_dfu.m);
  g_dfu.path = path;
  if (!path.empty()) {
    g_dfu.load_locked();
  }
}

// Resets the area, counters and injected statuses but keeps the settings and the path, so a file
// that is set is overwritten with an empty area.
void sim_modem_dfu_clear(void) {
  std::lock_guard<std::mutex> g(g_dfu.m);
  g_dfu.uuid.clear();
  g_dfu.data.clear();
  g_dfu.banked = g_dfu.scheduled = g_dfu.write_phase = false;
  g_dfu.erase_until = -1;
  g_dfu.applied = g_dfu.erases = 0;
  g_dfu.injected.clear();
  g_dfu.save_locked();
}

// Returns a copy taken under one lock, so its fields fit together. Asking may itself end an erase
// whose time is over.
sim_modem_dfu_state sim_modem_dfu_state_get(void) {
  std::lock_guard<std::mutex> g(g_dfu.m);
  sim_modem_dfu_state st;
  st.uuid = g_dfu.running_uuid_locked();
  st.erasing = g_dfu.erasing_locked();
  st.banked = g_dfu.banked;
  st.offset = g_dfu.banked ? SIM_MODEM_DFU_BANKED_OFFSET : g_dfu.data.size();
  st.scheduled = g_dfu.scheduled;
  st.write_phase = g_dfu.write_phase;
  st.applied = g_dfu.applied;
  st.erases = g_dfu.erases;
  st.data = g_dfu.data;
  return st;
}

// Queues a status for one later request with this id; several for the same id are used in order.
// Pass the word as sent, for example 0xFFFFFFEF for status 17.
void sim_modem_dfu_status_inject(uint16_t request_id, uint32_t raw_status) {
  std::lock_guard<std::mutex> g(g_dfu.m);
  g_dfu.injected.emplace_back(request_id, raw_status);
}

// Builds an image that write_locked() recognises. A total below the header size is raised to it,
// and a uuid is cut or padded with '0' to 36 characters.
std::vector<uint8_t> sim_modem_dfu_make_image(size_t total, const std::string &uuid, uint8_t seed) {
  std::vector<uint8_t> img(std::max(total, SIM_MODEM_DFU_HEADER_SIZE));
  const uint32_t len = static_cast<uint32_t>(img.size());
  std::memcpy(img.data(), &len, 4);
  std::memcpy(img.data() + 4, &SIM_MODEM_DFU_MAGIC, 4);
  std::memset(img.data() + 8, '0', kUuidLen);
  std::memcpy(img.data() + 8, uuid.data(), std::min(uuid.size(), kUuidLen));
  for (size_t i = SIM_MODEM_DFU_HEADER_SIZE; i < img.size(); i++) {
    // The i >> 8 term keeps the pattern from repeating every 256 bytes: with seed 1, index 1000
    // gives 204 and index 1256 gives 205.
    img[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
  }
  return img;
}
