/*
 * The chip's memory map: where flash, RAM, the factory information (FICR),
 * the user information and OTP page (UICR), the peripheral register blocks
 * and the core's system control space sit in the 32-bit chip address space,
 * the flash partition map, and the translation between chip addresses and
 * the host memory that backs them.
 *
 * Flash, UICR/OTP, FICR and RAM are host memory blocks. Firmware reads them
 * through soc_host_ptr(); flash and OTP are mapped read-only there, so a
 * word lands in them only through the flash controller (soc_reg_write() of
 * a flash address while the controller is in write mode). Peripheral
 * registers are not memory: they are reached through soc_reg_read() and
 * soc_reg_write() (soc/reg.h).
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* ------------------------------------------------------------ memories */

inline constexpr uint32_t SOC_FLASH_BASE = 0x00000000;
inline constexpr uint32_t SOC_FLASH_SIZE = 0x100000; /* 1 MB */
inline constexpr uint32_t SOC_FLASH_PAGE_SIZE = 0x1000;
inline constexpr uint32_t SOC_FLASH_PAGE_COUNT = SOC_FLASH_SIZE / SOC_FLASH_PAGE_SIZE;
inline constexpr uint32_t SOC_FLASH_WRITE_UNIT = 4;
inline constexpr uint32_t SOC_FLASH_ERASED_WORD = 0xFFFFFFFF;

/* Factory information: read-only identification and trim values. */
inline constexpr uint32_t SOC_FICR_BASE = 0x00FF0000;
inline constexpr uint32_t SOC_FICR_SIZE = 0x1000;
inline constexpr uint32_t SOC_FICR_INFO_PART = 0x00FF0130;    /* low 12 bits: part number */
inline constexpr uint32_t SOC_FICR_INFO_VARIANT = 0x00FF0134;
inline constexpr uint32_t SOC_FICR_DEVICE_ID = 0x00FF0200;    /* identification block, 0x2C bytes */
inline constexpr uint32_t SOC_FICR_DEVICE_ID_SIZE = 0x2C;
inline constexpr uint32_t SOC_FICR_TRIMCNF = 0x00FF0300;      /* (address, value) pairs, end 0xFFFFFFFF */
inline constexpr uint32_t SOC_FICR_TRIMCNF_MAX = 256;

/* User information page: configuration words and the one-time-programmable
 * area. Written word by word through the flash controller, only clearing
 * bits; never erased. Kept in a file of its own beside the flash file. */
inline constexpr uint32_t SOC_UICR_BASE = 0x00FF8000;
inline constexpr uint32_t SOC_UICR_SIZE = 0x1000;
inline constexpr uint32_t SOC_UICR_HFXOSRC = 0x00FF801C; /* bit 0 clear: crystal source configured */
inline constexpr uint32_t SOC_UICR_HFXOCNT = 0x00FF8020; /* low byte: start-up count */
inline constexpr uint32_t SOC_UICR_OTP = 0x00FF8108;     /* provisioning record up to the page end */
inline constexpr uint32_t SOC_UICR_OTP_SIZE = SOC_UICR_BASE + SOC_UICR_SIZE - SOC_UICR_OTP;

inline constexpr uint32_t SOC_RAM_BASE = 0x20000000;
inline constexpr uint32_t SOC_RAM_SIZE = 0x40000; /* 256 KB */
/* The range the chip treats as RAM (what "this pointer is in RAM" asks). */
inline constexpr uint32_t SOC_RAM_REGION_START = 0x20000000;
inline constexpr uint32_t SOC_RAM_REGION_END = 0x40000000; /* exclusive */

/* Shared RAM set apart for the modem core. */
inline constexpr uint32_t SOC_MODEM_SHMEM_BASE = 0x20004000;
inline constexpr uint32_t SOC_MODEM_SHMEM_END = 0x2000FC00;

/* Memory private to the modem core (its own lists and messages), outside
 * the application's RAM; translated like any other block. */
inline constexpr uint32_t SOC_MODEM_MEM_BASE = 0x60000000;
inline constexpr uint32_t SOC_MODEM_MEM_SIZE = 0x40000;

/* ------------------------------------------------- flash partition map */

inline constexpr uint32_t SOC_PARTITION_KEELBOOT = 0x00000;
inline constexpr uint32_t SOC_PARTITION_KEELBOOT_SIZE = 0x8000;
inline constexpr uint32_t SOC_PARTITION_S0 = 0x08000;
inline constexpr uint32_t SOC_PARTITION_S0_SIZE = 0xC000;
inline constexpr uint32_t SOC_PARTITION_S1 = 0x14000;
inline constexpr uint32_t SOC_PARTITION_S1_SIZE = 0xC000;
inline constexpr uint32_t SOC_PARTITION_PRIMARY = 0x20000;
inline constexpr uint32_t SOC_PARTITION_PRIMARY_SIZE = 0x6E000;
inline constexpr uint32_t SOC_PARTITION_PRIMARY_HEADER_SIZE = 0x200;
inline constexpr uint32_t SOC_PARTITION_SECURE_VECTORS = 0x20200; /* secure image, after the header */
inline constexpr uint32_t SOC_PARTITION_SECURE_VENEERS = 0x27C00;
inline constexpr uint32_t SOC_PARTITION_APP = 0x28000;
inline constexpr uint32_t SOC_PARTITION_SECONDARY = 0x8E000;
inline constexpr uint32_t SOC_PARTITION_SECONDARY_SIZE = 0x6D000;
inline constexpr uint32_t SOC_PARTITION_COREDUMP = 0xFB000;
inline constexpr uint32_t SOC_PARTITION_COREDUMP_SIZE = 0x3000;
inline constexpr uint32_t SOC_PARTITION_SETTINGS = 0xFE000;
inline constexpr uint32_t SOC_PARTITION_SETTINGS_SIZE = 0x2000;

/* --------------------------------------------------- peripheral blocks */

/* Every peripheral has a non-secure alias at 0x4xxxxxxx and a secure alias
 * at 0x5xxxxxxx (the same block; bit 28 tells them apart). Peripherals with
 * an interrupt use the line number of their block (bits 12-19). */
inline constexpr uint32_t SOC_PERIPH_NS = 0x40000000;
inline constexpr uint32_t SOC_PERIPH_S = 0x50000000;
inline constexpr uint32_t SOC_PERIPH_SECURE_BIT = 0x10000000;
constexpr uint32_t soc_periph_ns(uint32_t id) { return SOC_PERIPH_NS + (id << 12); }
constexpr uint32_t soc_periph_s(uint32_t id) { return SOC_PERIPH_S + (id << 12); }

inline constexpr uint32_t SOC_ID_SPU = 0x03;
inline constexpr uint32_t SOC_ID_REGULATORS = 0x04;
inline constexpr uint32_t SOC_ID_CLOCK_POWER = 0x05; /* CLOCK, POWER and LTEMODEM share a block */
inline constexpr uint32_t SOC_ID_UARTE0 = 0x08;
inline constexpr uint32_t SOC_ID_UARTE1 = 0x09;
inline constexpr uint32_t SOC_ID_GPIOTE0 = 0x0D; /* secure instance */
inline constexpr uint32_t SOC_ID_RTC0 = 0x14;
inline constexpr uint32_t SOC_ID_RTC1 = 0x15;
inline constexpr uint32_t SOC_ID_DPPIC = 0x17;
inline constexpr uint32_t SOC_ID_WDT = 0x18;
inline constexpr uint32_t SOC_ID_IPC = 0x2A;
inline constexpr uint32_t SOC_ID_GPIOTE1 = 0x31; /* non-secure instance */
inline constexpr uint32_t SOC_ID_NVMC = 0x39;
inline constexpr uint32_t SOC_ID_ANALOG = 0x3A; /* trim and errata words only */
inline constexpr uint32_t SOC_ID_P0 = 0x50;     /* GPIO port 0 */

inline constexpr uint32_t SOC_IRQ_SPU = SOC_ID_SPU;
inline constexpr uint32_t SOC_IRQ_CLOCK_POWER = SOC_ID_CLOCK_POWER; /* 5 */
inline constexpr uint32_t SOC_IRQ_UARTE0 = SOC_ID_UARTE0;
inline constexpr uint32_t SOC_IRQ_UARTE1 = SOC_ID_UARTE1;
inline constexpr uint32_t SOC_IRQ_GPIOTE0 = SOC_ID_GPIOTE0;
inline constexpr uint32_t SOC_IRQ_RTC0 = SOC_ID_RTC0;
inline constexpr uint32_t SOC_IRQ_RTC1 = SOC_ID_RTC1;
inline constexpr uint32_t SOC_IRQ_WDT = SOC_ID_WDT;
inline constexpr uint32_t SOC_IRQ_IPC = SOC_ID_IPC;         /* 42 */
inline constexpr uint32_t SOC_IRQ_GPIOTE1 = SOC_ID_GPIOTE1; /* 49 */

/* The CryptoCell-310 engine (secure only): wrapper at the base, engine
 * registers from base + 0x1000. */
inline constexpr uint32_t SOC_CRYPTOCELL_BASE = 0x50840000;
inline constexpr uint32_t SOC_CRYPTOCELL_SIZE = 0x2000;

/* The core's system control space (NVIC, SysTick, SCB, SAU, debug) and its
 * non-secure alias, through which secure code reaches the non-secure bank. */
inline constexpr uint32_t SOC_SCS_BASE = 0xE000E000;
inline constexpr uint32_t SOC_SCS_NS_BASE = 0xE002E000;
inline constexpr uint32_t SOC_SCS_SIZE = 0x1000;

/* --------------------------------------------------------- translation */

/* Host memory behind a chip address of flash, FICR, UICR, RAM or the modem's
 * memory; nullptr outside those blocks (peripheral registers included).
 * Flash, FICR and UICR are read-only there. */
void *soc_host_ptr(uint32_t chip_addr);

/* Typed convenience for soc_host_ptr(). */
template <typename T>
inline T *soc_host_ptr_as(uint32_t chip_addr) {
  return static_cast<T *>(soc_host_ptr(chip_addr));
}

/* Chip address of host memory inside one of those blocks; 0 outside. */
uint32_t soc_chip_addr(const void *host_ptr);

/* True when the chip address lies in the chip's RAM region
 * (0x20000000-0x3FFFFFFF). */
constexpr bool soc_addr_in_ram(uint32_t chip_addr) {
  return chip_addr >= SOC_RAM_REGION_START && chip_addr < SOC_RAM_REGION_END;
}

/* The same question for a pointer the firmware holds. On the host,
 * firmware data (statics, stacks, heap) is RAM wherever it lives, while
 * flash, FICR, UICR and read-only program data (constants and literals,
 * which sit in flash on the chip) are not. */
bool soc_ptr_in_ram(const void *host_ptr);

/* True for chip addresses in flash (0x0-0xFFFFF). */
constexpr bool soc_addr_in_flash(uint32_t chip_addr) { return chip_addr < SOC_FLASH_BASE + SOC_FLASH_SIZE; }
constexpr bool soc_addr_in_uicr(uint32_t chip_addr) {
  return chip_addr >= SOC_UICR_BASE && chip_addr < SOC_UICR_BASE + SOC_UICR_SIZE;
}

/* ------------------------------------------------------ code addresses */

/* The host function behind a chip code address (a reset handler or an
 * external-API function another image offers), as the program that loaded
 * the images resolves it through their export tables; nullptr when no
 * image has code there. The Thumb bit (bit 0) is ignored. */
using soc_code_resolver_t = void *(*)(uint32_t chip_addr);
void soc_code_set_resolver(soc_code_resolver_t resolver);
void *soc_code_host_ptr(uint32_t chip_addr);
