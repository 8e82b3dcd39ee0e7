/*
 * The settings store: the handler lists, and the values kept as a log on the
 * settings partition (flash area FLASH_AREA_ID_SETTINGS) through the flash map.
 *
 * Layout (the project's own). The area is split into two equal pages (each
 * one or more flash sectors). A page in use starts with a page header
 * {magic, page sequence, CRC}, padded to the write unit; records follow it,
 * appended in order, each padded with 0xFF to the write unit:
 *
 *   {magic u8, name length u8, value length u16, sequence u32, CRC u32} name value
 *
 * The CRC (CRC-32, reflected polynomial 0xEDB88320) covers the header's first
 * 8 bytes, the name and the value. Record sequences increase along a page. A
 * record with no value deletes its key; a key's last record is its value. The
 * active page is the one whose header is valid with the newest sequence.
 *
 * Power loss. An append is one flash write; a torn record fails its CRC and is
 * ignored together with everything after it. The startup scan accepts records
 * up to the first blank or bad one and checks that the rest of the page is
 * erased; if it is not, the page is "dirty" and the next write compacts
 * rather than append over a half-written area. Compaction (page full or dirty)
 * erases the other page, copies the live records into it (the key being
 * written with its new record instead of its old one) and writes the page
 * header, with the next page sequence, last: until that header is whole the
 * old page stays the active one. The old page is left as it is and erased
 * only when it becomes the target of the next compaction. So a cut at any
 * write or erase leaves every key with its old or its new value.
 *
 * RAM holds the record offsets of the active page with a hash of each name
 * (no values). After a failed write or erase that state is dropped and is
 * rebuilt from flash by the next call.
 *
 * Every entry point may sleep (the store's k_mutex) and runs in a thread.
 * Handlers run with the lock held: a commit may write the store, a set may
 * not (the load then stops delivering and returns -EBUSY).
 */
#include "rtos/settings.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string_view>

#include "rtos/errno.h"
#include "rtos/flash_map.h"
#include "rtos/kernel.h"

namespace settings {
namespace {

/* ---------------------------------------------------------------- CRC-32 */

constexpr std::array<uint32_t, 16> kCrcTable = [] {
  std::array<uint32_t, 16> t{};
  for (uint32_t i = 0; i < t.size(); i++) {
    uint32_t c = i;
    for (int k = 0; k < 4; k++) {
      c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    t[i] = c;
  }
  return t;
}();

constexpr uint32_t crc32_byte(uint32_t crc, uint8_t b) {
  crc ^= b;
  crc = (crc >> 4) ^ kCrcTable[crc & 0xF];
  return (crc >> 4) ^ kCrcTable[crc & 0xF];
}

/* Continues a running CRC (start with ~0, finish by inverting). */
constexpr uint32_t crc32_add(uint32_t crc, std::span<const uint8_t> data) {
  for (uint8_t b : data) {
    crc = crc32_byte(crc, b);
  }
  return crc;
}

constexpr uint32_t crc32(std::string_view s) {
  uint32_t crc = ~0u;
  for (char c : s) {
    crc = crc32_byte(crc, static_cast<uint8_t>(c));
  }
  return ~crc;
}
static_assert(crc32("123456789") == 0xCBF43926u, "CRC-32 check value");

/* ---------------------------------------------------------------- layout */

constexpr uint32_t kPageMagic = 0x31535643u; /* "CVS1" */
constexpr uint8_t kRecordMagic = 0x5A;
constexpr uint8_t kErased = 0xFF;

struct PageHeader {
  uint32_t magic;
  uint32_t seq;
  uint32_t crc; /* over magic and seq */
};

struct RecordHeader {
  uint8_t magic;
  uint8_t name_len;
  uint16_t val_len; /* 0: the key is deleted */
  uint32_t seq;
  uint32_t crc; /* over the bytes before it, the name and the value */
};
static_assert(sizeof(PageHeader) == 12 && sizeof(RecordHeader) == 12);
constexpr size_t kCrcCovered = offsetof(RecordHeader, crc);

constexpr size_t kMaxAlign = 16;
constexpr size_t kMaxBody = SETTINGS_MAX_NAME_LEN + SETTINGS_MAX_VAL_LEN;
constexpr size_t kBufSize = (sizeof(RecordHeader) + kMaxBody + kMaxAlign - 1) / kMaxAlign * kMaxAlign;
/* Records indexed per page: a 4 KB page holds at most 255 of 16 bytes. */
constexpr size_t kMaxRecords = 256;
constexpr size_t kMaxPageSize = 0x10000; /* offsets are kept in 16 bits */

constexpr size_t round_up(size_t n, size_t a) { return (n + a - 1) / a * a; }

/* Serial-number order of sequences. */
constexpr bool seq_newer(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

uint32_t page_header_crc(const PageHeader &h) {
  return ~crc32_add(~0u, {reinterpret_cast<const uint8_t *>(&h), offsetof(PageHeader, crc)});
}

uint32_t record_crc(const RecordHeader &h, std::span<const uint8_t> body) {
  uint32_t crc = crc32_add(~0u, {reinterpret_cast<const uint8_t *>(&h), kCrcCovered});
  return ~crc32_add(crc, body);
}

uint16_t name_hash(std::string_view name) { return static_cast<uint16_t>(crc32(name)); }

/* ---------------------------------------------------------------- state */

constexpr uint32_t kOpen = 1u << 0;    /* geometry known, active page indexed */
constexpr uint32_t kHasPage = 1u << 1; /* a page with a valid header is active */
constexpr uint32_t kDirty = 1u << 2;   /* the active page's tail is not clean: compact before appending */

struct Slot {
  uint16_t off;  /* of the record in the active page */
  uint16_t hash; /* of its name */
};

struct Store {
  uint32_t flags;
  const flash_area *fa;
  size_t align;
  size_t page_size;
  size_t first_off; /* first record of a page: the page header, padded */
  unsigned active;
  uint32_t page_seq;
  uint32_t next_seq; /* of the next record */
  size_t write_off;  /* of the next record in the active page */
  size_t nslots;
  std::array<Slot, kMaxRecords> slots;
  uint32_t writes; /* records written since the store was opened */
};

Store g_store;
K_MUTEX_DEFINE(g_lock);
/* The record or page header being written or copied; under g_lock. */
alignas(4) uint8_t g_buf[kBufSize];

settings_handler *g_static_handlers;
settings_handler *g_handlers;

class Locked {
 public:
  Locked() { k_mutex_lock(&g_lock, K_FOREVER); }
  ~Locked() { k_mutex_unlock(&g_lock); }
  Locked(const Locked &) = delete;
  Locked &operator=(const Locked &) = delete;
};

/* Calls f(handler, position) for the static handlers, then the registered ones. */
template <typename F>
void for_each_handler(F &&f) {
  int pos = 0;
  for (settings_handler *lists : {g_static_handlers, g_handlers}) {
    for (settings_handler *h = lists; h != nullptr; h = h->next) {
      f(h, pos++);
    }
  }
}

void append_handler(settings_handler **list, settings_handler *h) {
  h->next = nullptr;
  while (*list != nullptr) {
    list = &(*list)->next;
  }
  *list = h;
}

/* The handler with the longest name that name lies under, with the rest of
 * the name in *next (null when the name is the handler's) and its position. */
settings_handler *lookup(const char *name, const char **next, int *pos) {
  settings_handler *best = nullptr;
  for_each_handler([&](settings_handler *h, int p) {
    const char *rest;
    if (settings_name_steq(name, h->name, &rest) &&
        (best == nullptr || settings_name_steq(h->name, best->name, nullptr))) {
      best = h;
      *next = rest;
      *pos = p;
    }
  });
  return best;
}

/* Whether name lies under subtree (everything for a null or empty one). */
bool in_subtree(const char *name, const char *subtree) {
  return subtree == nullptr || *subtree == '\0' || settings_name_steq(name, subtree, nullptr);
}

/* 0 for a name the store takes, else -EINVAL or -ENAMETOOLONG. */
int check_name(const char *name) {
  if (name == nullptr) {
    return -EINVAL;
  }
  size_t n = strnlen(name, SETTINGS_MAX_NAME_LEN + 1);
  if (n == 0) {
    return -EINVAL;
  }
  return n > SETTINGS_MAX_NAME_LEN ? -ENAMETOOLONG : 0;
}

/* ---------------------------------------------------------- flash access */

off_t page_base(unsigned page) { return static_cast<off_t>(page * g_store.page_size); }

size_t record_size(size_t name_len, size_t val_len) {
  return round_up(sizeof(RecordHeader) + name_len + val_len, g_store.align);
}

/* A record's header and NUL-terminated name, read from flash. */
struct Record {
  RecordHeader hdr;
  char name[SETTINGS_MAX_NAME_LEN + 1];
  off_t off; /* in the area */
  off_t value_off() const { return off + static_cast<off_t>(sizeof(RecordHeader) + hdr.name_len); }
  size_t size() const { return record_size(hdr.name_len, hdr.val_len); }
};

/* Reads the record of slot i of the active page (checked by the scan).
 * Invoked with the lock held. 0 or a flash error. */
int read_slot_locked(size_t i, Record *rec) {
  rec->off = page_base(g_store.active) + g_store.slots[i].off;
  int err = flash_area_read(g_store.fa, rec->off, &rec->hdr, sizeof(rec->hdr));
  if (err != 0) {
    return err;
  }
  rec->name[rec->hdr.name_len] = '\0';
  return flash_area_read(g_store.fa, rec->off + static_cast<off_t>(sizeof(rec->hdr)), rec->name, rec->hdr.name_len);
}

/* Whether slot i holds name. Invoked with the lock held; 1, 0 or a flash error. */
int slot_is_locked(size_t i, std::string_view name) {
  if (g_store.slots[i].hash != name_hash(name)) {
    return 0;
  }
  Record rec;
  int err = read_slot_locked(i, &rec);
  return err != 0 ? err : name == rec.name;
}

/* The slot of name's last record: its index, -ENOENT or a flash error.
 * Invoked with the lock held. */
int find_locked(std::string_view name, size_t after = 0) {
  for (size_t i = g_store.nslots; i-- > after;) {
    int is = slot_is_locked(i, name);
    if (is != 0) {
      return is < 0 ? is : static_cast<int>(i);
    }
  }
  return -ENOENT;
}

/* Whether slot i holds the value of its key (not overwritten later, not a
 * delete, and not the key except). Invoked with the lock held; 1, 0 or a
 * flash error; *rec gets the record. */
int slot_live_locked(size_t i, std::string_view except, Record *rec) {
  int err = read_slot_locked(i, rec);
  if (err != 0) {
    return err;
  }
  if (rec->hdr.val_len == 0 || except == rec->name) {
    return 0;
  }
  int later = find_locked(rec->name, i + 1);
  if (later >= 0) {
    return 0;
  }
  return later == -ENOENT ? 1 : later;
}

/* Whether [off, off + len) of the area is erased. Invoked with the lock held;
 * 1, 0 or a flash error. */
int is_erased_locked(off_t off, size_t len) {
  uint8_t chunk[64];
  while (len > 0) {
    size_t n = std::min(len, sizeof(chunk));
    int err = flash_area_read(g_store.fa, off, chunk, n);
    if (err != 0) {
      return err;
    }
    if (std::any_of(chunk, chunk + n, [](uint8_t b) { return b != kErased; })) {
      return 0;
    }
    off += static_cast<off_t>(n);
    len -= n;
  }
  return 1;
}

/* Reads page's header. Invoked with the lock held; 0 with *seq when it is
 * valid, -ENOENT when not, or a flash error. */
int read_page_seq_locked(unsigned page, uint32_t *seq) {
  PageHeader h;
  int err = flash_area_read(g_store.fa, page_base(page), &h, sizeof(h));
  if (err != 0) {
    return err;
  }
  if (h.magic != kPageMagic || h.crc != page_header_crc(h)) {
    return -ENOENT;
  }
  *seq = h.seq;
  return 0;
}

/* Checks the record at page offset off of the page being scanned. Invoked
 * with the lock held. Returns its size (with *hdr and *hash), 0 at the blank
 * end, -EBADMSG for a record that is not valid, or a flash error. */
int check_record_locked(unsigned page, size_t off, RecordHeader *hdr, uint16_t *hash) {
  Store &s = g_store;
  const off_t at = page_base(page) + static_cast<off_t>(off);
  int err = flash_area_read(s.fa, at, hdr, sizeof(*hdr));
  if (err != 0) {
    return err;
  }
  const auto *raw = reinterpret_cast<const uint8_t *>(hdr);
  if (std::all_of(raw, raw + sizeof(*hdr), [](uint8_t b) { return b == kErased; })) {
    return 0;
  }
  if (hdr->magic != kRecordMagic || hdr->name_len == 0 || hdr->name_len > SETTINGS_MAX_NAME_LEN ||
      hdr->val_len > SETTINGS_MAX_VAL_LEN) {
    return -EBADMSG;
  }
  const size_t size = record_size(hdr->name_len, hdr->val_len);
  if (size > s.page_size - off) {
    return -EBADMSG;
  }
  const size_t body = hdr->name_len + hdr->val_len;
  err = flash_area_read(s.fa, at + static_cast<off_t>(sizeof(*hdr)), g_buf, body);
  if (err != 0) {
    return err;
  }
  if (record_crc(*hdr, {g_buf, body}) != hdr->crc) {
    return -EBADMSG;
  }
  *hash = name_hash({reinterpret_cast<const char *>(g_buf), hdr->name_len});
  return static_cast<int>(size);
}

/* Makes page the active one and indexes its records. Invoked with the lock
 * held; 0 or a flash error. */
int scan_locked(unsigned page) {
  Store &s = g_store;
  s.active = page;
  s.flags &= ~kDirty;
  s.nslots = 0;
  s.next_seq = 1;
  size_t off = s.first_off;
  while (s.nslots < kMaxRecords && off + sizeof(RecordHeader) <= s.page_size) {
    RecordHeader hdr{};
    uint16_t hash = 0;
    int n = check_record_locked(page, off, &hdr, &hash);
    if (n == -EBADMSG || (n > 0 && s.nslots > 0 && !seq_newer(hdr.seq, s.next_seq - 1))) {
      s.flags |= kDirty;
      break;
    }
    if (n <= 0) {
      if (n < 0) {
        return n;
      }
      break;
    }
    s.slots[s.nslots++] = {static_cast<uint16_t>(off), hash};
    s.next_seq = hdr.seq + 1;
    off += static_cast<size_t>(n);
  }
  s.write_off = off;
  if (!(s.flags & kDirty)) {
    int erased = is_erased_locked(page_base(page) + static_cast<off_t>(off), s.page_size - off);
    if (erased < 0) {
      return erased;
    }
    if (erased == 0) {
      s.flags |= kDirty;
    }
  }
  return 0;
}

/* Opens the area, checks its geometry and indexes the active page, unless
 * already done. Invoked with the lock held; 0 or a negative error. */
int open_locked() {
  Store &s = g_store;
  if (s.flags & kOpen) {
    return 0;
  }
  s.flags = 0;
  int err = flash_area_open(FLASH_AREA_ID_SETTINGS, &s.fa);
  if (err != 0) {
    return err;
  }
  const size_t align = flash_area_align(s.fa);
  if (align == 0 || align > kMaxAlign || (align & (align - 1)) != 0 || flash_area_erased_val(s.fa) != kErased) {
    return -ENOTSUP;
  }
  const size_t page_size = s.fa->fa_size / 2;
  flash_sector sector;
  err = flash_area_get_sector(s.fa, static_cast<off_t>(page_size), &sector);
  if (err != 0) {
    return err;
  }
  if (s.fa->fa_size % 2 != 0 || static_cast<size_t>(sector.fs_off) != page_size || page_size > kMaxPageSize) {
    return -EINVAL;
  }
  s.align = align;
  s.page_size = page_size;
  s.first_off = round_up(sizeof(PageHeader), align);
  if (s.first_off + record_size(SETTINGS_MAX_NAME_LEN, SETTINGS_MAX_VAL_LEN) > page_size) {
    return -EINVAL;
  }

  std::array<uint32_t, 2> seqs{};
  std::array<bool, 2> valid{};
  for (unsigned p = 0; p < 2; p++) {
    err = read_page_seq_locked(p, &seqs[p]);
    if (err != 0 && err != -ENOENT) {
      return err;
    }
    valid[p] = err == 0;
  }
  if (valid[0] || valid[1]) {
    const unsigned page = (valid[1] && (!valid[0] || seq_newer(seqs[1], seqs[0]))) ? 1 : 0;
    err = scan_locked(page);
    if (err != 0) {
      return err;
    }
    s.page_seq = seqs[page];
    s.flags |= kHasPage;
  } else {
    /* Nothing stored yet: the first write formats page 0. */
    s.active = 1;
    s.page_seq = 0;
    s.nslots = 0;
    s.next_seq = 1;
  }
  s.flags |= kOpen;
  return 0;
}

/* Builds the record name = value with sequence seq in g_buf; returns its size. */
size_t encode_locked(std::string_view name, std::span<const uint8_t> value, uint32_t seq) {
  const size_t size = record_size(name.size(), value.size());
  std::memset(g_buf, kErased, size);
  uint8_t *body = g_buf + sizeof(RecordHeader);
  std::memcpy(body, name.data(), name.size());
  if (!value.empty()) {
    std::memcpy(body + name.size(), value.data(), value.size());
  }
  RecordHeader h{kRecordMagic, static_cast<uint8_t>(name.size()), static_cast<uint16_t>(value.size()), seq, 0};
  h.crc = record_crc(h, {body, name.size() + value.size()});
  std::memcpy(g_buf, &h, sizeof(h));
  return size;
}

/* Forgets the RAM state after a failed flash operation; returns err. */
int fail_locked(int err) {
  g_store.flags &= ~kOpen;
  return err;
}

/* Appends name = value to the active page (room checked by the caller).
 * Invoked with the lock held; 0 or a flash error. */
int append_locked(std::string_view name, std::span<const uint8_t> value) {
  Store &s = g_store;
  const size_t size = encode_locked(name, value, s.next_seq);
  int err = flash_area_write(s.fa, page_base(s.active) + static_cast<off_t>(s.write_off), g_buf, size);
  s.writes++;
  if (err != 0) {
    return fail_locked(err);
  }
  s.slots[s.nslots++] = {static_cast<uint16_t>(s.write_off), name_hash(name)};
  s.write_off += size;
  s.next_seq++;
  return 0;
}

/* Writes the live records of the active page into the other page, with name
 * set to value (dropped when value is empty), then that page's header, and
 * makes it the active page. Invoked with the lock held; 0, -ENOSPC when the
 * result would not fit (nothing written), or a flash error. */
int compact_locked(std::string_view name, std::span<const uint8_t> value) {
  Store &s = g_store;
  Record rec;
  size_t need = s.first_off;
  size_t count = 0;
  for (size_t i = 0; i < s.nslots; i++) {
    int live = slot_live_locked(i, name, &rec);
    if (live < 0) {
      return live;
    }
    if (live) {
      need += rec.size();
      count++;
    }
  }
  if (!value.empty()) {
    need += record_size(name.size(), value.size());
    count++;
  }
  if (need > s.page_size || count > kMaxRecords) {
    return -ENOSPC;
  }

  const unsigned target = (s.flags & kHasPage) ? 1 - s.active : 0;
  const off_t base = page_base(target);
  s.writes++;
  int err = flash_area_erase(s.fa, base, s.page_size);
  if (err != 0) {
    return fail_locked(err);
  }
  /* Live slots move down in place: slot n <= i is rewritten only after slot
   * i and every later one needed by the liveness check were read. */
  size_t off = s.first_off;
  size_t n = 0;
  for (size_t i = 0; i < s.nslots; i++) {
    int live = slot_live_locked(i, name, &rec);
    if (live <= 0) {
      if (live < 0) {
        return fail_locked(live);
      }
      continue;
    }
    const size_t size = rec.size();
    err = flash_area_read(s.fa, rec.off, g_buf, size);
    if (err == 0) {
      err = flash_area_write(s.fa, base + static_cast<off_t>(off), g_buf, size);
    }
    if (err != 0) {
      return fail_locked(err);
    }
    s.slots[n++] = {static_cast<uint16_t>(off), s.slots[i].hash};
    off += size;
  }
  if (!value.empty()) {
    const size_t size = encode_locked(name, value, s.next_seq);
    err = flash_area_write(s.fa, base + static_cast<off_t>(off), g_buf, size);
    if (err != 0) {
      return fail_locked(err);
    }
    s.slots[n++] = {static_cast<uint16_t>(off), name_hash(name)};
    off += size;
    s.next_seq++;
  }
  PageHeader h{kPageMagic, s.page_seq + 1, 0};
  h.crc = page_header_crc(h);
  std::memset(g_buf, kErased, s.first_off);
  std::memcpy(g_buf, &h, sizeof(h));
  err = flash_area_write(s.fa, base, g_buf, s.first_off);
  if (err != 0) {
    return fail_locked(err);
  }
  s.active = target;
  s.page_seq = h.seq;
  s.nslots = n;
  s.write_off = off;
  s.flags = (s.flags | kHasPage) & ~kDirty;
  return 0;
}

/* Stores name = value (deletes name for an empty value). Invoked with the
 * lock held; 0 or a negative error. */
int save_locked(std::string_view name, std::span<const uint8_t> value) {
  Store &s = g_store;
  int err = open_locked();
  if (err != 0) {
    return err;
  }
  int cur = find_locked(name);
  if (cur >= 0) {
    Record rec;
    err = read_slot_locked(static_cast<size_t>(cur), &rec);
    if (err != 0) {
      return err;
    }
    if (rec.hdr.val_len == value.size()) {
      if (value.empty()) {
        return 0;
      }
      err = flash_area_read(s.fa, rec.value_off(), g_buf, value.size());
      if (err != 0) {
        return err;
      }
      if (std::memcmp(g_buf, value.data(), value.size()) == 0) {
        return 0; /* unchanged */
      }
    }
  } else if (cur != -ENOENT) {
    return cur;
  } else if (value.empty()) {
    return 0; /* deleting a key that is not stored */
  }
  const size_t size = record_size(name.size(), value.size());
  if ((s.flags & kHasPage) && !(s.flags & kDirty) && s.nslots < kMaxRecords && size <= s.page_size - s.write_off) {
    return append_locked(name, value);
  }
  return compact_locked(name, value);
}

struct ValueRef {
  off_t off;
  size_t len;
};

/* read_cb of a load: copies up to len bytes of the value. */
ssize_t read_value(void *cb_arg, void *data, size_t len) {
  const auto *v = static_cast<const ValueRef *>(cb_arg);
  const size_t n = std::min(len, v->len);
  int err = n == 0 ? 0 : flash_area_read(g_store.fa, v->off, data, n);
  return err != 0 ? err : static_cast<ssize_t>(n);
}

/* Delivers every stored key under subtree to its handler, then commits the
 * handlers under subtree and those that received a key. Invoked with the
 * lock held; 0, the first commit error, -EBUSY when a set handler wrote the
 * store, or a flash error. */
int load_locked(const char *subtree) {
  Store &s = g_store;
  int err = open_locked();
  if (err != 0) {
    return err;
  }
  uint64_t delivered = 0; /* by handler position (the first 64) */
  const uint32_t writes = s.writes;
  int rc = 0;
  for (size_t i = 0; i < s.nslots; i++) {
    Record rec;
    err = read_slot_locked(i, &rec);
    if (err != 0) {
      return err;
    }
    if (rec.hdr.val_len == 0 || !in_subtree(rec.name, subtree)) {
      continue;
    }
    int later = find_locked(rec.name, i + 1);
    if (later != -ENOENT) {
      if (later < 0) {
        return later;
      }
      continue;
    }
    const char *next = nullptr;
    int pos = 0;
    settings_handler *h = lookup(rec.name, &next, &pos);
    if (h == nullptr || h->h_set == nullptr) {
      continue;
    }
    ValueRef ref{rec.value_off(), rec.hdr.val_len};
    (void)h->h_set(next, rec.hdr.val_len, read_value, &ref);
    if (pos < 64) {
      delivered |= uint64_t{1} << pos;
    }
    if (s.writes != writes || !(s.flags & kOpen)) {
      rc = -EBUSY;
      break;
    }
  }
  for_each_handler([&](settings_handler *h, int pos) {
    const bool receiver = pos < 64 && (delivered & (uint64_t{1} << pos)) != 0;
    if (h->h_commit != nullptr && (receiver || in_subtree(h->name, subtree))) {
      int c = h->h_commit();
      if (rc == 0) {
        rc = c;
      }
    }
  });
  return rc;
}

}  // namespace
}  // namespace settings

using namespace settings;

settings_static_registrar::settings_static_registrar(settings_handler *h) { append_handler(&g_static_handlers, h); }

int settings_subsys_init(void) {
  Locked lock;
  return open_locked();
}

int settings_register(settings_handler *handler) {
  if (handler == nullptr || handler->name == nullptr) {
    return -EINVAL;
  }
  Locked lock;
  int err = 0;
  for_each_handler([&](settings_handler *h, int) {
    if (h == handler) {
      err = -EALREADY;
    } else if (err == 0 && std::strcmp(h->name, handler->name) == 0) {
      err = -EEXIST;
    }
  });
  if (err != 0) {
    return err;
  }
  append_handler(&g_handlers, handler);
  return 0;
}

int settings_load(void) { return settings_load_subtree(nullptr); }

int settings_load_subtree(const char *subtree) {
  Locked lock;
  return load_locked(subtree);
}

int settings_save_one(const char *name, const void *value, size_t val_len) {
  int err = check_name(name);
  if (err != 0) {
    return err;
  }
  if (val_len > SETTINGS_MAX_VAL_LEN || (value == nullptr && val_len != 0)) {
    return -EINVAL;
  }
  Locked lock;
  return save_locked(name, {static_cast<const uint8_t *>(value), val_len});
}

int settings_delete(const char *name) { return settings_save_one(name, nullptr, 0); }

int settings_save(void) {
  Locked lock;
  int rc = 0;
  for_each_handler([&](settings_handler *h, int) {
    if (h->h_export != nullptr) {
      int err = h->h_export(settings_save_one);
      if (rc == 0) {
        rc = err;
      }
    }
  });
  return rc;
}

int settings_commit(void) {
  Locked lock;
  int rc = 0;
  for_each_handler([&](settings_handler *h, int) {
    if (h->h_commit != nullptr) {
      int err = h->h_commit();
      if (rc == 0) {
        rc = err;
      }
    }
  });
  return rc;
}

int settings_name_steq(const char *name, const char *key, const char **next) {
  if (next != nullptr) {
    *next = nullptr;
  }
  if (name == nullptr || key == nullptr) {
    return 0;
  }
  while (*key != '\0' && *key == *name) {
    key++;
    name++;
  }
  if (*key != '\0') {
    return 0;
  }
  if (*name == SETTINGS_NAME_SEPARATOR) {
    if (next != nullptr) {
      *next = name + 1;
    }
    return 1;
  }
  return *name == '\0';
}

int settings_name_next(const char *name, const char **next) {
  if (next != nullptr) {
    *next = nullptr;
  }
  if (name == nullptr) {
    return 0;
  }
  int len = 0;
  while (name[len] != '\0' && name[len] != SETTINGS_NAME_SEPARATOR) {
    len++;
  }
  if (name[len] == SETTINGS_NAME_SEPARATOR && next != nullptr) {
    *next = name + len + 1;
  }
  return len;
}

void settings_test_reset(void) {
  g_store.flags = 0;
  g_store.writes = 0;
  g_handlers = nullptr;
  k_mutex_init(&g_lock);
}
