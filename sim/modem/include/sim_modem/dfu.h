/*
 * The modem core's delta-update service (RPC client 6): the modem's update
 * area, written in write phases, erased (which takes time), scheduled, and
 * applied at the next normal start, which then reports the update's result
 * instead of starting (the library restarts the modem after it).
 *
 * Requests (parameter word 0 the cookie, echoed; answer 0x8000 + id with
 * the status in word 1): 1 UUID (words 2-10), 2 area size (word 2),
 * 3 begin a write phase (word 1 the offset to continue at), 4 write,
 * 5 schedule, 6 end a write phase, 8 erase, 9 offset (word 2). Statuses
 * go out negated (17 as 0xFFFFFFEF), so that the library's negation gives
 * callers the modem's positive code: 2 too big, 3 not a delta image,
 * 9 bad write-phase offset, 11 erase needed (the area holds a banked
 * image), 17 erasing, 19 incomplete image.
 *
 * Image format (the simulator's): word 0 the image's total length in
 * bytes, word 1 the magic 0x7544656D, bytes 8-43 the UUID of the firmware
 * the image installs, the rest opaque. Complete when all bytes are stored.
 *
 * Area states: empty → partial (resumable at its offset) → complete →
 * scheduled → applied at the next start → banked (offset 0x280000) until
 * erased. Kept in a file beside the flash file (once a path is set), so
 * an update survives a restart of the module.
 *
 * Scenario section "dfu" (every key optional):
 *   {"area_size": n (0x1A0000), "erase_ms": n (3000, virtual ms),
 *    "result": n (0x5500001, the start result when a scheduled image is
 *    applied), "uuid": text (the firmware UUID when nothing is stored)}
 * Numbers may be JSON numbers or "0x..." strings.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr uint32_t SIM_MODEM_DFU_MAGIC = 0x7544656D;
inline constexpr uint32_t SIM_MODEM_DFU_BANKED_OFFSET = 0x280000;
inline constexpr size_t SIM_MODEM_DFU_HEADER_SIZE = 44;

/* Registers the service (client 6), its start hook and its scenario
 * section. Call after sim_modem_reset (which forgets services). */
void sim_modem_dfu_install(void);

/* Where the area persists ("" keeps it in memory only, the default);
 * loads what the file holds. An erase that was running is over. */
void sim_modem_dfu_path_set(const std::string &path);

/* Forgets the area, the installed UUID and injections (and the file's
 * content). */
void sim_modem_dfu_clear(void);

struct sim_modem_dfu_state {
  std::string uuid;       /* running firmware */
  size_t offset = 0;      /* bytes stored */
  bool banked = false;    /* holds an applied (old) image */
  bool scheduled = false; /* applied at the next normal start */
  bool erasing = false;
  bool write_phase = false;
  uint32_t applied = 0;   /* last start result reported, 0 for none */
  uint32_t erases = 0;    /* erase requests that started an erase */
  std::vector<uint8_t> data;
};
sim_modem_dfu_state sim_modem_dfu_state_get(void);

/* The next request with this id answers this raw status word (for
 * example 3 as it stands, or sim_modem_dfu_code(11) for code 11 as
 * callers see it) without doing anything else. Injections queue. */
void sim_modem_dfu_status_inject(uint16_t request_id, uint32_t raw_status);
inline uint32_t sim_modem_dfu_code(uint32_t code) { return 0u - code; }

/* A delta image of total bytes (at least the header) installing uuid,
 * its body filled from seed. */
std::vector<uint8_t> sim_modem_dfu_make_image(size_t total, const std::string &uuid, uint8_t seed = 0);
