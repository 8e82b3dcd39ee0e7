/*
 * Firmware-info records: search, bounds-checked walking of the EXT_APIs and
 * requests behind a record, invalidation through the flash driver, and the
 * EXT_API matching used to provide and to check requests.
 */
#include "fw_info.h"

#include <cstdint>
#include <cstring>

#include "rtos/flash.h"
#include "rtos/kernel.h"
#include "rtos/printk.h"
#include "soc/memmap.h"

namespace {

/* Images that offer EXT_APIs: the first-stage bootloader. */
constexpr uint32_t kProviderImages[] = {0x00000000};

constexpr uint32_t kInfoMagic[3] = {CONFIG_FW_INFO_MAGIC_COMMON, CONFIG_FW_INFO_MAGIC_FIRMWARE_INFO,
                                    fw_info_compat_word(FW_INFO_CRYPTO_ID_NONE)};
constexpr uint32_t kExtApiMagic[3] = {CONFIG_FW_INFO_MAGIC_COMMON, CONFIG_FW_INFO_MAGIC_EXT_API,
                                      fw_info_compat_word(FW_INFO_CRYPTO_ID_NONE)};

const fw_info *g_self;

/* Host memory behind chip range [addr, addr + len) when all of it is
 * mapped in one block and addr is word-aligned; else null. */
const uint8_t *chip_span(uint32_t addr, size_t len) {
  if (addr % 4 != 0 || len == 0 || addr > UINT32_MAX - (len - 1)) {
    return nullptr;
  }
  const auto *first = static_cast<const uint8_t *>(soc_host_ptr(addr));
  const auto *last = static_cast<const uint8_t *>(soc_host_ptr(addr + static_cast<uint32_t>(len - 1)));
  if (first == nullptr || last == nullptr) {
    return nullptr;
  }
  /* Compared as numbers: first + (len - 1) may lie past the host's address
   * space when len is a record's untrusted size. */
  const auto lo = reinterpret_cast<uintptr_t>(first);
  const auto hi = reinterpret_cast<uintptr_t>(last);
  if (hi < lo || hi - lo != len - 1) {
    return nullptr;
  }
  return first;
}

/* The RAM word of a request; null when it is not word-aligned RAM. */
uint32_t *ram_word(uint32_t addr) {
  if (!soc_addr_in_ram(addr) || chip_span(addr, 4) == nullptr) {
    return nullptr;
  }
  return static_cast<uint32_t *>(soc_host_ptr(addr));
}

/* End of info's record as given by total_size, or null when it is too
 * small or, for a record in chip memory, not mapped behind the record.
 * A record outside chip memory is the image's own definition and trusted. */
const uint8_t *record_end(const fw_info *info) {
  if (info->total_size < sizeof(fw_info)) {
    return nullptr;
  }
  uint32_t addr = soc_chip_addr(info);
  const auto *start = reinterpret_cast<const uint8_t *>(info);
  if (addr != 0 && chip_span(addr, info->total_size) != start) {
    return nullptr;
  }
  return start + info->total_size;
}

/* Visits the EXT_APIs of info in order; fn returns true to stop. Returns
 * the first byte after them (the first request), or null when a length
 * leaves the record. */
template <typename Fn>
const uint8_t *walk_ext_apis(const fw_info *info, Fn &&fn) {
  const uint8_t *end = record_end(info);
  if (end == nullptr) {
    return nullptr;
  }
  const uint8_t *p = reinterpret_cast<const uint8_t *>(info) + sizeof(fw_info);
  for (uint32_t i = 0; i < info->ext_api_num; i++) {
    if (end - p < static_cast<ptrdiff_t>(sizeof(fw_info_ext_api))) {
      return nullptr;
    }
    const auto *ext = reinterpret_cast<const fw_info_ext_api *>(p);
    if (ext->ext_api_len < sizeof(fw_info_ext_api) || ext->ext_api_len % 4 != 0 ||
        ext->ext_api_len > static_cast<size_t>(end - p)) {
      return nullptr;
    }
    if (fn(ext)) {
      return p;
    }
    p += ext->ext_api_len;
  }
  return p;
}

/* The requests of info, or null when they leave the record. */
const fw_info_ext_api_request *requests_of(const fw_info *info) {
  const uint8_t *p = walk_ext_apis(info, [](const fw_info_ext_api *) { return false; });
  const uint8_t *end = record_end(info);
  if (p == nullptr || end == nullptr) {
    return nullptr;
  }
  if (info->ext_api_request_num > static_cast<size_t>(end - p) / sizeof(fw_info_ext_api_request)) {
    return nullptr;
  }
  return reinterpret_cast<const fw_info_ext_api_request *>(p);
}

/* The matching rule: same id, version in [request, max), request flags all set. */
bool satisfies(const fw_info_ext_api *ext, const fw_info_ext_api_request *req) {
  return std::memcmp(ext->magic, kExtApiMagic, FW_INFO_MAGIC_LEN) == 0 &&
         ext->ext_api_id == req->request.ext_api_id && req->request.ext_api_version <= ext->ext_api_version &&
         ext->ext_api_version < req->ext_api_max_version &&
         (ext->ext_api_flags & req->request.ext_api_flags) == req->request.ext_api_flags;
}

/* The first EXT_API of a valid provider other than info that meets req. */
const fw_info_ext_api *find_provider(const fw_info *info, const fw_info_ext_api_request *req) {
  for (uint32_t image : kProviderImages) {
    const fw_info *provider = fw_info_find(image);
    if (provider == nullptr || provider->valid != CONFIG_FW_INFO_VALID_VAL || provider == info) {
      continue;
    }
    const fw_info_ext_api *chosen = nullptr;
    walk_ext_apis(provider, [&](const fw_info_ext_api *ext) {
      if (satisfies(ext, req)) {
        chosen = ext;
        return true;
      }
      return false;
    });
    if (chosen != nullptr) {
      return chosen;
    }
  }
  return nullptr;
}

}  // namespace

const fw_info *fw_info_check(uint32_t address) {
  const uint8_t *p = chip_span(address, sizeof(fw_info));
  if (p == nullptr || std::memcmp(p, kInfoMagic, FW_INFO_MAGIC_LEN) != 0) {
    return nullptr;
  }
  return reinterpret_cast<const fw_info *>(p);
}

const fw_info *fw_info_find(uint32_t image_start) {
  for (uint32_t offset : fw_info_allowed_offsets) {
    if (image_start > UINT32_MAX - offset) {
      break;
    }
    uint32_t address = image_start + offset;
    const fw_info *info = address != 0 ? fw_info_check(address) : nullptr;
    if (info != nullptr) {
      return info;
    }
  }
  return nullptr;
}

const fw_info_ext_api_request *skip_ext_apis(const fw_info *info) {
  return info == nullptr ? nullptr : requests_of(info);
}

int fw_info_invalidate(const fw_info *info) {
  uint32_t addr = info == nullptr ? 0 : soc_chip_addr(info);
  if (addr == 0 || !soc_addr_in_flash(addr)) {
    return -EINVAL;
  }
  if (info->valid != CONFIG_FW_INFO_VALID_VAL) {
    return 0;
  }
  const device *flash = device_get_binding(FLASH_CONTROLLER_NAME);
  if (flash == nullptr) {
    return -ENODEV;
  }
  const uint32_t word = FW_INFO_INVALIDATE_WORD;
  return flash_write(flash, static_cast<off_t>(addr + offsetof(fw_info, valid)), &word, sizeof(word));
}

bool fw_info_ext_api_provide(const fw_info *info, bool provide) {
  if (info == nullptr) {
    return false;
  }
  const fw_info_ext_api_request *reqs = requests_of(info);
  if (reqs == nullptr) {
    return false;
  }
  for (uint32_t i = 0; i < info->ext_api_request_num; i++) {
    const fw_info_ext_api_request *req = &reqs[i];
    const fw_info_ext_api *chosen = find_provider(info, req);
    uint32_t *word = ram_word(req->ext_api);
    /* A request whose RAM word cannot be written cannot be met either. */
    if (chosen != nullptr && word != nullptr) {
      if (provide) {
        *word = soc_chip_addr(chosen);
      }
      continue;
    }
    if (provide && word != nullptr) {
      *word = 0;
    }
    if (req->required != 0) {
      return false;
    }
  }
  return true;
}

void fw_info_self_set(const fw_info *own) { g_self = own; }

const fw_info *fw_info_self(void) { return g_self; }

int check_ext_api_requests(void) {
  const fw_info *own = g_self;
  const fw_info_ext_api_request *reqs = own == nullptr ? nullptr : requests_of(own);
  if (reqs == nullptr) {
    return 0;
  }
  for (uint32_t i = 0; i < own->ext_api_request_num; i++) {
    const fw_info_ext_api_request *req = &reqs[i];
    uint32_t *word = ram_word(req->ext_api);
    uint32_t target = word == nullptr ? 0 : *word;
    const auto *ext = reinterpret_cast<const fw_info_ext_api *>(chip_span(target, sizeof(fw_info_ext_api)));
    if (target != 0 && ext != nullptr && satisfies(ext, req)) {
      continue;
    }
    if (req->required != 0) {
      printk("ERROR: Cannot fulfill EXT_API request.\r\n");
      k_panic();
    }
    printk("WARNING: Optional EXT_API request not fulfilled.\r\n");
    if (word != nullptr) {
      *word = 0;
    }
  }
  return 0;
}
