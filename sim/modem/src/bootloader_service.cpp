/*
 * The modem core's bootloader mode: the ready announcement, the upload
 * and check of the programming bootloader, the programming of full-image
 * bytes into the store with its digest check, the store's file, and the
 * firmware version a normal start then runs with.
 *
 * File format: a line "corvane-modem-fw 1 <state> <base> <size> <version
 * hex> <digest hex> <programmed ranges> <a> <b> ...", then the image's
 * size bytes.
 */
#include <cjson/cJSON.h>
#include <mbedtls/sha256.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "at_internal.h"
#include "protocol.h"
#include "sim_modem/at.h"
#include "sim_modem/bootloader.h"
#include "soc/ipc.h"
#include "soc/memmap.h"

namespace {

constexpr uint32_t kAddrFlag = 0x01000000;
constexpr uint32_t kBlMagic = 0x4C425643; /* "CVBL" */
constexpr size_t kBlHeader = 144;
// Room for one program request: three words (command, address, count) and kDataMax bytes, 12 +
// 8192 = 8204.
constexpr size_t kBufferMax = 8204;
constexpr uint32_t kDataMax = 8192;
constexpr uint32_t kFwMax = 4u << 20;
constexpr uint32_t kCmdProgram = 3;
constexpr uint32_t kReady = 0xA5000001;
constexpr uint32_t kProgrammed = 0xA5000005;
constexpr uint32_t kUploaded = 0xA5000002;
constexpr uint32_t kRefused = 0x5A000001;
constexpr uint32_t kBadImage = 0x5A000002;
constexpr uint32_t kEioReason = 0x0F00;
constexpr const char *kFileTag = "corvane-modem-fw";
constexpr const char *kDefaultKey = "corvane-sim-modem-root-key-1";

using digest = std::array<uint8_t, 32>;

digest sha256(const uint8_t *p, size_t n) {
  digest d{};
  // The last argument 0 selects SHA-256; 1 would give SHA-224.
  mbedtls_sha256_ret(p, n, d.data(), 0);
  return d;
}

uint32_t get32(const uint8_t *p) {
  uint32_t v;
  // memcpy because the fields may lie at any alignment. The byte order is the host's: on a
  // little-endian host the bytes C, V, B, L read as kBlMagic.
  std::memcpy(&v, p, 4);
  return v;
}
void put32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }

std::string hex(const uint8_t *p, size_t n) {
  static const char *d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
bool unhex(const std::string &s, std::vector<uint8_t> *out) {
  if (s.size() % 2) {
    return false;
  }
  out->clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    char *end = nullptr;
    std::string b = s.substr(i, 2);
    long v = std::strtol(b.c_str(), &end, 16);
    // strtol accepts a leading space or sign, so the first character is tested on its own: "+7"
    // and " 7" are refused here. A bad second character leaves *end non-zero.
    if (*end || !isxdigit(static_cast<unsigned char>(b[0]))) {
      return false;
    }
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

struct manifest {
  uint32_t base = 0;
  uint32_t size = 0;
  digest fw_digest{};
  std::string version;
  bool operator==(const manifest &o) const {
    // All four fields count, because program() uses this to decide whether an interrupted image
    // may be continued.
    return base == o.base && size == o.size && fw_digest == o.fw_digest && version == o.version;
  }
};

class service {
 public:
  // The methods of this class do not lock; the hooks and the exported functions take this first.
  // It is not recursive, so nothing running under it may call one of those exported functions.
  std::mutex m;
  /* Persisted store. */
  sim_modem_fw_state fw = SIM_MODEM_FW_NONE;
  manifest image;
  std::vector<uint8_t> data;
  // add_range keeps these sorted, disjoint and not touching, so their lengths add up to the number
  // of distinct bytes programmed.
  std::map<uint32_t, uint32_t> ranges; /* programmed offset -> end */
  std::string path;
  /* Configuration. */
  digest root_key{};
  bool present = true;
  /* Run state. */
  uint8_t *buffer = nullptr;
  // Decides how task() reads the buffer: as a bootloader while false, as a command afterwards.
  // Only start() clears it.
  bool uploaded = false;
  // Set by an injected fault; requests are then ignored until the next start().
  bool dead = false;
  // What the uploaded bootloader announces. It becomes image with the first accepted program
  // request, so an upload alone leaves the store as it was.
  manifest pending;
  // Both count since the last start() and only accepted requests; the last chunk of an image
  // counts even if the image's digest then fails.
  uint32_t uploads = 0, programs = 0;
  std::vector<uint32_t> chunk_sizes;
  std::deque<sim_modem_bootloader_injection> injections;

  service() { root_key = sha256(reinterpret_cast<const uint8_t *>(kDefaultKey), std::strlen(kDefaultKey)); }

  uint32_t programmed() const {
    uint32_t n = 0;
    for (auto [a, b] : ranges) {
      // Ranges 0 to 4096 and 8192 to 9000 give 4096 + 808 = 4904 bytes.
      n += b - a;
    }
    return n;
  }

  void save() {
    // Without a path the store lives in memory only.
    if (path.empty()) {
      return;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // The version is written as hex because a space in it would shift the fields that load()
    // splits at blanks. An empty version becomes "-", since an empty field would vanish.
    out << kFileTag << " 1 " << int(fw) << ' ' << image.base << ' ' << image.size << ' '
        << (image.version.empty() ? "-" : hex(reinterpret_cast<const uint8_t *>(image.version.data()),
                                              image.version.size()))
        << ' ' << hex(image.fw_digest.data(), 32) << ' ' << ranges.size();
    for (auto [a, b] : ranges) {
      out << ' ' << a << ' ' << b;
    }
    out << '\n';
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
  }

  void forget() {
    fw = SIM_MODEM_FW_NONE;
    image = {};
    data.clear();
    ranges.clear();
  }

  void load() {
    // The store is emptied first and filled only after all checks have passed, so a missing or
    // malformed file leaves it empty, not half loaded.
    forget();
    std::ifstream in(path, std::ios::binary);
    std::string line;
    if (path.empty() || !in || !std::getline(in, line)) {
      return;
    }
    std::istringstream ls(line);
    std::string tag, ver, dg;
    int version = 0, st = 0;
    size_t n = 0;
    manifest mf;
    // The size limit has to hold before the image buffer is allocated from it below.
    if (!(ls >> tag >> version >> st >> mf.base >> mf.size >> ver >> dg >> n) || tag != kFileTag || version != 1 ||
        st < 0 || st > SIM_MODEM_FW_INSTALLED || mf.size > kFwMax) {
      return;
    }
    std::vector<uint8_t> b;
    if ((ver != "-" && !unhex(ver, &b))) {
      return;
    }
    mf.version.assign(b.begin(), b.end());
    if (!unhex(dg, &b) || b.size() != 32) {
      return;
    }
    std::memcpy(mf.fw_digest.data(), b.data(), 32);
    std::map<uint32_t, uint32_t> rs;
    for (size_t i = 0; i < n; i++) {
      uint32_t a, e;
      // Each range must be non-empty and end within the image, as program() would have recorded
      // it.
      if (!(ls >> a >> e) || a >= e || e > mf.size) {
        return;
      }
      rs[a] = e;
    }
    std::vector<uint8_t> bytes(mf.size);
    if (!in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) {
      return;
    }
    fw = static_cast<sim_modem_fw_state>(st);
    image = mf;
    data = std::move(bytes);
    ranges = std::move(rs);
  }

  /* Writes the answer word and raises event 2, unless an injection takes
   * its place. Modem thread. */
  void answer(uint32_t word) {
    // One injection is used up per answer. The ready word of start() counts too, so an injection
    // queued before a start takes the place of that word.
    if (!injections.empty()) {
      auto inj = injections.front();
      injections.pop_front();
      switch (inj.kind) {
        case sim_modem_bootloader_injection::STATUS:
          word = inj.status;
          break;
        case sim_modem_bootloader_injection::SILENCE:
          return;
        case sim_modem_bootloader_injection::FAULT:
          dead = true;
          // The reason is written before the signal, so it is in place when the fault is noticed.
          soc_ipc_gpmem_write(1, kEioReason);
          soc_ipc_signal(sim_modem_proto::kChFault);
          return;
      }
    }
    // The answer overwrites the first word of the buffer, where the command stood, and must be
    // there before the signal tells the other side to read it.
    put32(buffer, word);
    soc_ipc_signal(sim_modem_proto::kChCtrl);
  }

  void start(uint32_t base) {
    // Only the run state is reset. The stored image stays, which lets a partly programmed one be
    // continued after a restart.
    uploaded = false;
    dead = false;
    uploads = programs = 0;
    chunk_sizes.clear();
    auto *region = static_cast<uint8_t *>(soc_host_ptr(base));
    uint32_t buf_addr = region ? get32(region + 4) : 0;
    // Stays null unless the control block passes the check, and task() then ignores all requests.
    buffer = nullptr;
    // The buffer has to follow the 12-byte block directly, with the flag set in its address: base
    // 0x20000000 needs 0x2100000C. From base to the end of the shared memory there must be 12 +
    // 8204 = 8216 bytes.
    if (!present || !region || region[0] != 0 || region[1] != 0 || region[2] != 1 || region[3] != 0x80 ||
        buf_addr != ((base + 12) | kAddrFlag) || region[8] != 24 || region[9] != 32 ||
        base < SOC_MODEM_SHMEM_BASE || SOC_MODEM_SHMEM_END - base < 12 + kBufferMax) {
      return; /* a control block this boot ROM cannot read: silence */
    }
    buffer = region + 12;
    answer(kReady);
  }

  /* The uploaded programming bootloader: its length, magic, own digest
   * and the root key it was made for. */
  uint32_t check_bootloader() {
    // Layout by offset: magic 0, total length 4, root key digest 8, image base 40, image size 44,
    // image digest 48, version 80, own digest 112, body from 144. sim_modem_bootloader_make_image
    // writes the same one, so the two must change together.
    uint32_t total = get32(buffer + 4);
    // The length is bounded before it is used for the copy: at least the 144-byte header, at most
    // 8192.
    if (get32(buffer) != kBlMagic || total < kBlHeader || total > kDataMax) {
      return kBadImage;
    }
    std::vector<uint8_t> seg(buffer, buffer + total);
    digest want;
    std::memcpy(want.data(), seg.data() + 112, 32);
    // The digest was made with its own field zeroed, so the field is cleared in the copy before
    // hashing.
    std::memset(seg.data() + 112, 0, 32);
    if (sha256(seg.data(), seg.size()) != want) {
      return kBadImage;
    }
    // Tested after the digest: a damaged upload reports kBadImage, while an intact one made for
    // another key reports kRefused.
    if (std::memcmp(seg.data() + 8, root_key.data(), 32) != 0) {
      return kRefused;
    }
    manifest mf;
    mf.base = get32(seg.data() + 40);
    mf.size = get32(seg.data() + 44);
    std::memcpy(mf.fw_digest.data(), seg.data() + 48, 32);
    const char *v = reinterpret_cast<const char *>(seg.data() + 80);
    // The version may fill all 32 bytes without a NUL, so its length is bounded here.
    mf.version.assign(v, strnlen(v, 32));
    // Added in 64 bits so that the sum cannot wrap. An image may end exactly at 4 GiB: base
    // 0xFFFFF000 with size 0x1000 passes.
    if (mf.base == 0 || mf.size == 0 || mf.size > kFwMax || uint64_t{mf.base} + mf.size > 0x100000000ull) {
      return kBadImage;
    }
    pending = mf;
    uploaded = true;
    uploads++;
    return kUploaded;
  }

  uint32_t program() {
    // Request layout: command word at 0, address at 4, byte count at 8, data from 12.
    uint32_t addr = get32(buffer + 4);
    uint32_t count = get32(buffer + 8);
    // With base 0x1000 and size 0x3000, a chunk of 0x1000 bytes at 0x3000 ends exactly at 0x4000
    // and passes; the same chunk at 0x3800 is refused. A refused request leaves the store alone.
    if (count == 0 || count > kDataMax || addr < pending.base ||
        uint64_t{addr} + count > uint64_t{pending.base} + pending.size) {
      return kRefused;
    }
    /* The first programmed byte of a new image replaces the store; an
     * image interrupted earlier goes on where it stopped. */
    if (!(image == pending && fw == SIM_MODEM_FW_PARTIAL)) {
      // Also reached when the same image is already installed or failed its digest: programming it
      // again starts from nothing.
      forget();
      image = pending;
      // Bytes not yet programmed read as 0xFF, as in erased flash.
      data.assign(image.size, 0xFF);
    }
    // Set before the completeness check, so until the last byte has arrived a normal start finds a
    // partial image and fails.
    fw = SIM_MODEM_FW_PARTIAL;
    uint32_t off = addr - image.base;
    std::memcpy(data.data() + off, buffer + 12, count);
    // Sending a chunk twice does not count twice, since overlapping ranges are merged.
    add_range(off, off + count);
    programs++;
    chunk_sizes.push_back(count);
    uint32_t word = kProgrammed;
    if (programmed() == image.size) {
      // The digest is checked once, when every byte is covered. On a mismatch the state leaves
      // PARTIAL, so the next program request begins the image anew.
      if (sha256(data.data(), data.size()) == image.fw_digest) {
        fw = SIM_MODEM_FW_INSTALLED;
      } else {
        fw = SIM_MODEM_FW_BAD;
        word = kBadImage;
      }
    }
    // Saved after each chunk, so with a path set an interrupted image can be continued by a later
    // process.
    save();
    return word;
  }

  void add_range(uint32_t a, uint32_t b) {
    // With 0 to 100 and 200 to 300 present, adding 100 to 200 first joins the earlier range,
    // giving 0 to 200, then takes in the later one, leaving a single range 0 to 300.
    auto it = ranges.upper_bound(a);
    if (it != ranges.begin()) {
      auto prev = std::prev(it);
      // Greater or equal, so that ranges which merely touch are joined as well.
      if (prev->second >= a) {
        a = prev->first;
        b = std::max(b, prev->second);
        ranges.erase(prev);
      }
    }
    // Looked up again because a may have moved down to the start of the earlier range.
    it = ranges.lower_bound(a);
    while (it != ranges.end() && it->first <= b) {
      b = std::max(b, it->second);
      it = ranges.erase(it);
    }
    ranges[a] = b;
  }

  void task(uint32_t channels) {
    // Without an accepted control block there is no buffer to answer into, so the request is
    // dropped silently.
    if (!(channels & sim_modem_proto::kChLibCtrl) || !buffer || dead) {
      return;
    }
    if (!injections.empty()) {
      // The 0 is a placeholder that is not sent: each kind of injection either replaces the word
      // or returns before it is written.
      answer(0); /* the injection answers, nothing is done */
      return;
    }
    if (!uploaded) {
      // A rejected upload leaves uploaded false, so the next request is again read as a
      // bootloader.
      answer(check_bootloader());
      return;
    }
    // After an upload, programming is the one command accepted; the rest are refused.
    answer(get32(buffer) == kCmdProgram ? program() : kRefused);
  }

  void normal_start(sim_modem_start_outcome *outcome) {
    // An incomplete or damaged image keeps the modem from starting. With an empty store the start
    // goes on, using the scenario's firmware version.
    if (fw == SIM_MODEM_FW_PARTIAL || fw == SIM_MODEM_FW_BAD) {
      *outcome = {sim_modem_start_outcome::RESULT, kEioReason};
      return;
    }
    if (outcome->kind == sim_modem_start_outcome::NORMAL) {
      /* The running firmware's version: the installed image's, else the
       * one the scenario gives. */
      std::string v = fw == SIM_MODEM_FW_INSTALLED ? image.version : std::string();
      // Replaces the built-in AT+CGMR. The version is captured by value, so the handler does not
      // need the bootloader's mutex when it runs later.
      sim_modem_at_register("AT+CGMR", [v](const std::string &line) {
        sim_modem_at_args a;
        // 7 is the length of "AT+CGMR", where the parameters begin.
        if (!sim_modem_at_parse(line, 7, &a)) {
          return sim_modem_at_error();
        }
        if (a.form == sim_modem_at_args::TEST) {
          return sim_modem_at_ok();
        }
        if (a.form != sim_modem_at_args::EXEC) {
          return sim_modem_at_error();
        }
        std::lock_guard<std::recursive_mutex> g(sim_modem_at::lock());
        // Without an installed version the configured revision is read at answer time, hence the
        // AT lock.
        return (v.empty() ? sim_modem_at::cfg().revision : v) + "\r\n" + sim_modem_at_ok();
      });
    }
  }
};

/* Never destroyed: the modem thread outlives static destruction. */
service &g_bl = *new service;

bool load_section(const std::string &json, std::string *error) {
  std::lock_guard<std::mutex> g(g_bl.m);
  const char *key = kDefaultKey;
  // The defaults are restored before the section is read, so a scenario that names no key does not
  // inherit the one from the scenario before.
  g_bl.root_key = sha256(reinterpret_cast<const uint8_t *>(key), std::strlen(key));
  g_bl.present = true;
  if (json.empty()) {
    return true;
  }
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(json.c_str()), cJSON_Delete);
  if (!root || !cJSON_IsObject(root.get())) {
    if (error) {
      *error = "bootloader: not an object";
    }
    return false;
  }
  if (const cJSON *d = cJSON_GetObjectItemCaseSensitive(root.get(), "root_key_digest")) {
    std::vector<uint8_t> b;
    // 64 hex digits make the 32 bytes that the copy below needs.
    if (!cJSON_IsString(d) || !unhex(d->valuestring, &b) || b.size() != 32) {
      if (error) {
        *error = "bootloader: root_key_digest is not 64 hex digits";
      }
      return false;
    }
    std::memcpy(g_bl.root_key.data(), b.data(), 32);
  }
  if (const cJSON *p = cJSON_GetObjectItemCaseSensitive(root.get(), "present")) {
    if (!cJSON_IsBool(p)) {
      if (error) {
        *error = "bootloader: present is not a boolean";
      }
      return false;
    }
    // When false, start() gives no ready answer, as if the modem had no bootloader mode.
    g_bl.present = cJSON_IsTrue(p);
  }
  return true;
}

}  // namespace

void sim_modem_bootloader_install(void) {
  sim_modem_bootloader_hooks h;
  h.start = [](uint32_t base) {
    std::lock_guard<std::mutex> g(g_bl.m);
    g_bl.start(base);
  };
  h.task = [](uint32_t channels) {
    std::lock_guard<std::mutex> g(g_bl.m);
    g_bl.task(channels);
  };
  h.normal_start = [](sim_modem_start_outcome *outcome) {
    std::lock_guard<std::mutex> g(g_bl.m);
    g_bl.normal_start(outcome);
  };
  sim_modem_bootloader_hooks_set(std::move(h));
  sim_modem_scenario_section_register("bootloader", load_section);
}

void sim_modem_bootloader_path_set(const std::string &path) {
  std::lock_guard<std::mutex> g(g_bl.m);
  g_bl.path = path;
  // What was in memory is replaced by the file's content; an empty path leaves an empty store.
  g_bl.load();
}

void sim_modem_bootloader_clear(void) {
  std::lock_guard<std::mutex> g(g_bl.m);
  g_bl.forget();
  g_bl.injections.clear();
  // Writes the emptied store over the file, so the old image does not come back with the next
  // load.
  g_bl.save();
}

sim_modem_bootloader_state sim_modem_bootloader_state_get(void) {
  std::lock_guard<std::mutex> g(g_bl.m);
  sim_modem_bootloader_state st;
  st.fw = g_bl.fw;
  st.version = g_bl.image.version;
  st.base = g_bl.image.base;
  st.programmed = g_bl.programmed();
  st.uploads = g_bl.uploads;
  st.programs = g_bl.programs;
  st.chunk_sizes = g_bl.chunk_sizes;
  return st;
}

void sim_modem_bootloader_inject(sim_modem_bootloader_injection injection) {
  std::lock_guard<std::mutex> g(g_bl.m);
  // Injections wait in order, and each is used for one answer.
  g_bl.injections.push_back(injection);
}

std::vector<uint8_t> sim_modem_bootloader_root_key_digest(void) {
  // The digest of the default key, also when a scenario has set another root key.
  digest d = sha256(reinterpret_cast<const uint8_t *>(kDefaultKey), std::strlen(kDefaultKey));
  return {d.begin(), d.end()};
}

sim_modem_full_image sim_modem_bootloader_make_image(uint32_t base, std::vector<uint8_t> firmware,
                                                     const std::string &version, size_t body_len,
                                                     std::vector<uint8_t> key_digest) {
  // A digest of any other length, such as an empty one, selects the default key.
  if (key_digest.size() != 32) {
    key_digest = sim_modem_bootloader_root_key_digest();
  }
  sim_modem_full_image img;
  img.base = base;
  std::vector<uint8_t> &s = img.bootloader;
  // Filled with zeros first: a short version is thereby padded, and the digest field is zero when
  // the whole is hashed below, as check_bootloader expects.
  s.assign(kBlHeader + body_len, 0);
  put32(s.data(), kBlMagic);
  put32(s.data() + 4, static_cast<uint32_t>(s.size()));
  std::memcpy(s.data() + 8, key_digest.data(), 32);
  put32(s.data() + 40, base);
  put32(s.data() + 44, static_cast<uint32_t>(firmware.size()));
  digest fd = sha256(firmware.data(), firmware.size());
  std::memcpy(s.data() + 48, fd.data(), 32);
  // A version longer than 32 bytes is cut, so it cannot run into the digest field at 112.
  std::memcpy(s.data() + 80, version.data(), std::min<size_t>(version.size(), 32));
  for (size_t i = 0; i < body_len; i++) {
    // A repeatable filler, cut to a byte: index 0 gives 1, index 1 gives 8, and index 37 gives
    // 260, stored as 4.
    s[kBlHeader + i] = static_cast<uint8_t>(i * 7 + 1);
  }
  // Must follow all other writes to the segment, since the digest covers them.
  digest sd = sha256(s.data(), s.size());
  std::memcpy(s.data() + 112, sd.data(), 32);
  img.firmware = std::move(firmware);
  return img;
}

std::vector<uint8_t> sim_modem_bootloader_image_file(const sim_modem_full_image &image) {
  std::vector<uint8_t> f = {'C', 'V', 'M', 'F', 'W', '1', 0, 0};
  // Each record is a 12-byte header of kind, address and length, followed by its bytes. Kind 0 is
  // the bootloader, kind 1 the firmware.
  auto record = [&f](uint32_t kind, uint32_t addr, const std::vector<uint8_t> &bytes) {
    uint8_t h[12];
    put32(h, kind);
    put32(h + 4, addr);
    put32(h + 8, static_cast<uint32_t>(bytes.size()));
    f.insert(f.end(), h, h + 12);
    f.insert(f.end(), bytes.begin(), bytes.end());
  };
  record(0, 0, image.bootloader);
  record(1, image.base, image.firmware);
  return f;
}

bool sim_modem_bootloader_image_parse(const std::vector<uint8_t> &file, sim_modem_full_image *image) {
  static const uint8_t magic[8] = {'C', 'V', 'M', 'F', 'W', '1', 0, 0};
  if (file.size() < 8 || std::memcmp(file.data(), magic, 8) != 0) {
    return false;
  }
  // Built up locally and handed over only at the end, so a malformed file leaves the caller's
  // image as it was.
  sim_modem_full_image img;
  bool have_bl = false;
  size_t at = 8;
  while (at < file.size()) {
    if (file.size() - at < 12) {
      return false;
    }
    uint32_t kind = get32(&file[at]), addr = get32(&file[at + 4]), len = get32(&file[at + 8]);
    at += 12;
    // Compared with what is left instead of adding len to at, so a huge length cannot wrap around.
    if (len > file.size() - at) {
      return false;
    }
    const uint8_t *p = file.data() + at;
    at += len;
    // A second bootloader record fails this test and ends in the refusal below.
    if (kind == 0 && !have_bl) {
      img.bootloader.assign(p, p + len);
      have_bl = true;
    } else if (kind == 1 && (img.firmware.empty() ? addr != 0 : addr == img.base + img.firmware.size())) {
      // Firmware may come in several records, each starting where the last one ended: after 0x800
      // bytes at 0x1000 the next must be at 0x1800. The first one sets the base and may not have
      // address 0.
      if (img.firmware.empty()) {
        img.base = addr;
      }
      img.firmware.insert(img.firmware.end(), p, p + len);
    } else {
      return false;
    }
  }
  // Both parts are required, but the bootloader record may come before or after the firmware.
  if (!have_bl || img.firmware.empty()) {
    return false;
  }
  *image = std::move(img);
  return true;
}
