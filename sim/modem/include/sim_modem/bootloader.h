/*
 * The modem core's bootloader mode: a start with bit 24 set in GPMEM[0]
 * runs the modem's boot ROM instead of the RPC protocol. It announces
 * itself in the transfer buffer (0xA5000001, event 2), takes the uploaded
 * programming bootloader on the first command task, then programs
 * firmware bytes (word 0 = 3, word 1 address, word 2 count, data from
 * byte 12) into the full-image store and answers 0xA5000005. Refusals:
 * 0x5A000001 (a bootloader not signed for this modem's root key, bytes
 * outside the image's range), 0x5A000002 (a malformed bootloader, an image
 * whose digest does not match once all its bytes are programmed).
 *
 * Full-image format (the simulator's). The programming bootloader carries
 * the manifest of the firmware it programs:
 *   0   magic "CVBL"
 *   4   total length of the bootloader segment (header and body)
 *   8   root key digest (32 bytes): must equal the modem's
 *   40  firmware base address, 44 firmware size
 *   48  SHA-256 of the firmware bytes (32)
 *   80  version text, NUL-padded (32): AT+CGMR's answer once installed
 *   112 SHA-256 of the segment with these 32 bytes left out (32)
 *   144 body (opaque)
 * The firmware is the size bytes at the base address, programmed in any
 * order and chunking. It is installed once every byte is programmed and
 * its digest matches; from the first programmed byte until then a normal
 * start fails with an I/O error ("the modem remains unusable").
 *
 * Image file (tools/mkmodemfw.py writes it, sim_modem_bootloader_image_file
 * builds it): magic "CVMFW1\0\0", then records {u32 kind (0 bootloader
 * segment, 1 firmware), u32 address, u32 length, bytes}, little endian.
 *
 * The store persists in a file beside the flash file (once a path is set).
 *
 * Scenario section "bootloader" (optional):
 *   {"root_key_digest": 64 hex digits (the default key's digest),
 *    "present": bool (true; false: a modem without bootloader mode, silent
 *               at a bootloader-mode start)}
 */
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim_modem/modem.h"

/* The core's side: start runs at a bootloader-mode start (region base
 * without bit 24), task at every IPC task of that run, normal_start at
 * every normal start after the start hook (and may replace its outcome).
 * sim_modem_reset removes them. Modem thread. */
struct sim_modem_bootloader_hooks {
  std::function<void(uint32_t region_base)> start;
  std::function<void(uint32_t channels)> task;
  std::function<void(sim_modem_start_outcome *outcome)> normal_start;
};
void sim_modem_bootloader_hooks_set(sim_modem_bootloader_hooks hooks);

/* Registers the bootloader mode with the core and its scenario section.
 * Call after sim_modem_reset. */
void sim_modem_bootloader_install(void);

/* Where the store persists ("" keeps it in memory only); loads it. */
void sim_modem_bootloader_path_set(const std::string &path);

/* Forgets the store (and the file's content) and injections. */
void sim_modem_bootloader_clear(void);

enum sim_modem_fw_state { SIM_MODEM_FW_NONE, SIM_MODEM_FW_PARTIAL, SIM_MODEM_FW_BAD, SIM_MODEM_FW_INSTALLED };

struct sim_modem_bootloader_state {
  sim_modem_fw_state fw = SIM_MODEM_FW_NONE;
  std::string version;   /* of the stored image */
  uint32_t base = 0;
  uint32_t programmed = 0; /* bytes of the image programmed */
  uint32_t uploads = 0;    /* bootloaders accepted this run */
  uint32_t programs = 0;   /* program commands answered this run */
  std::vector<uint32_t> chunk_sizes; /* byte count of each program command this run */
};
sim_modem_bootloader_state sim_modem_bootloader_state_get(void);

/* The next answer (the ready announcement or a command's answer) is this
 * instead: a raw status word written with event 2, no answer at all, or a
 * fault event. Injections queue. */
struct sim_modem_bootloader_injection {
  enum kind_t { STATUS, SILENCE, FAULT } kind = STATUS;
  uint32_t status = 0;
};
void sim_modem_bootloader_inject(sim_modem_bootloader_injection injection);

/* The default root key's digest. */
std::vector<uint8_t> sim_modem_bootloader_root_key_digest(void);

/* A full image: the bootloader segment (body_len opaque bytes) for the
 * firmware bytes at base, with version. key_digest empty: the default. */
struct sim_modem_full_image {
  std::vector<uint8_t> bootloader;
  uint32_t base = 0;
  std::vector<uint8_t> firmware;
};
sim_modem_full_image sim_modem_bootloader_make_image(uint32_t base, std::vector<uint8_t> firmware,
                                                     const std::string &version, size_t body_len = 256,
                                                     std::vector<uint8_t> key_digest = {});
/* The image file of an image, and back (false on a malformed file). */
std::vector<uint8_t> sim_modem_bootloader_image_file(const sim_modem_full_image &image);
bool sim_modem_bootloader_image_parse(const std::vector<uint8_t> &file, sim_modem_full_image *image);
