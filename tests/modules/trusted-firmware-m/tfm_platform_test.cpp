// The platform requests of the secure image: vector lengths, caller
// pointers (null, secure, not writable, not executable), read ranges and
// the UICR alignment rule; the firmware-info copy behind the application's
// slot choice, through the gateway veneers; the fault report and the
// application's decoding of it; the start of the secure side's PSA crypto.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ns_fault_service.h"
#include "rtos/errno.h"
#include "rtos/kernel.h"
#include "rtos/log_backend.h"
#include "soc/chip.h"
#include "soc/regs/core.h"
#include "tfm/tfm_spm.h"
#include "tfm_ioctl_api.h"

// Declared by hand, since the header that goes with it can't be included next to the PSA client
// headers used here.
int psa_engine_random_status(void);

namespace {

// A refused request writes this word to the result output, an accepted one writes 0.
constexpr uint32_t kFail = 0xFFFFFFFF;
constexpr uint32_t kSecureRam = 0x2003F000;  // top of RAM: the secure image's
constexpr uint32_t kNsRam = 0x20030000;

// Test statics live in the program that carries the secure runtime, so the
// memory check counts them as secure memory.
uint8_t g_secure_buf[0x200];

// Builds a record with matching magic words and sizes, so that the version, the address and the
// valid word are what decides a test.
fw_info make_info(uint32_t version, uint32_t address, bool valid) {
  fw_info i{};
  i.magic[0] = CONFIG_FW_INFO_MAGIC_COMMON;
  i.magic[1] = CONFIG_FW_INFO_MAGIC_FIRMWARE_INFO;
  i.magic[2] = fw_info_compat_word(FW_INFO_CRYPTO_ID_NONE);
  i.total_size = sizeof(fw_info);
  i.size = 0x4000;
  i.version = version;
  i.address = address;
  i.boot_address = address + 0x200;
  i.valid = valid ? CONFIG_FW_INFO_VALID_VAL : FW_INFO_INVALID_VAL;
  return i;
}

// The record sits 0x200 bytes into the slot. The place must be erased beforehand, so a test that
// writes a slot twice has to erase it in between.
void put_info(uint32_t slot, uint32_t version, bool valid) {
  fw_info i = make_info(version, slot, valid);
  ASSERT_EQ(soc_flash_program(slot + 0x200, &i, sizeof(i)), 0);
}

// Calls into the secure image's platform code on a freshly reset chip with erased flash. The
// helpers ioctl and read go straight to the request handler; tests that need the gateway call the
// application-side functions instead.
class Platform : public ::testing::Test {
 protected:
  void SetUp() override {
    soc_reset(true);
    soc_flash_erase_range(0, SOC_FLASH_SIZE);
    ASSERT_EQ(tfm_hal_platform_common_init(), TFM_HAL_SUCCESS);
    // With the SAU disabled and ALLNS set, the SAU itself marks nothing as secure, so the secure
    // regions in these tests come from the chip's other attribution.
    SOC_SCS.SAU_CTRL().write(SOC_SAU_CTRL_ALLNS);
    // Gives the application side its veneers; without this binding psa_crypto_init and the
    // tfm_platform_ functions have no way into the secure image.
    tfm_ns_client_bind(tfm_veneer_symbols());
    ns_buf = std::make_unique<uint8_t[]>(0x400);  // heap: non-secure RAM
  }
  void TearDown() override { soc_fault_set_handler(nullptr, nullptr); }

  // The lengths are passed on as given and not derived from the pointers, so a test can claim
  // wrong ones.
  tfm_platform_err_t ioctl(int32_t req, const void *in, size_t in_len, void *out, size_t out_len) {
    psa_invec i{in, in_len};
    psa_outvec o{out, out_len};
    return tfm_platform_hal_ioctl(req, &i, &o);
  }
  // The result is preset to a pattern that is neither 0 nor kFail, so both outcomes prove that the
  // service wrote it. Note the order of the arguments: destination, source, length.
  tfm_platform_err_t read(void *dst, uint32_t src, uint32_t len, uint32_t *result) {
    tfm_read_service_args_t args{dst, src, len};
    *result = 0x5A5A5A5A;
    return ioctl(TFM_PLATFORM_IOCTL_READ_SERVICE, &args, sizeof(args), result, sizeof(*result));
  }

  std::unique_ptr<uint8_t[]> ns_buf;
};

// The application's PSA crypto start reaches the secure world's crypto
// partition, which starts mbedTLS's PSA implementation (random numbers
// answer only after that); wrong versions and requests are refused.
TEST_F(Platform, PsaCryptoStartsInTheSecureWorld) {
  // Has to come before psa_crypto_init. If random bytes were already available here, the check
  // after the start would prove nothing, hence the ASSERT.
  ASSERT_NE(psa_engine_random_status(), PSA_SUCCESS) << "not started yet";
  EXPECT_EQ(psa_crypto_init(), PSA_SUCCESS);
  EXPECT_EQ(psa_engine_random_status(), PSA_SUCCESS);
  EXPECT_EQ(psa_crypto_init(), PSA_SUCCESS) << "a second start is harmless";
  EXPECT_EQ(psa_version(TFM_CRYPTO_SID), TFM_CRYPTO_VERSION);
  // A refused connection shows as a negative handle, a good one as a positive handle, which must
  // be closed after use.
  EXPECT_LT(psa_connect(TFM_CRYPTO_SID, TFM_CRYPTO_VERSION + 1), 0);
  psa_handle_t h = psa_connect(TFM_CRYPTO_SID, TFM_CRYPTO_VERSION);
  ASSERT_GT(h, 0);
  EXPECT_EQ(psa_call(h, 1, nullptr, 0, nullptr, 0), PSA_ERROR_PROGRAMMER_ERROR);
  psa_close(h);
}

TEST_F(Platform, ReadServiceRangesAlignmentAndDestinations) {
  // Known words are placed in the OTP and at the primary slot's start, so the two reads at the end
  // can compare contents; the table itself checks only status and result.
  const uint32_t otp[4] = {0x11111111, 0x00008000, 0x00014000, 0x44444444};
  ASSERT_EQ(soc_flash_program(0xFF8130, otp, sizeof(otp)), 0);
  uint32_t header = 0x96F3B83D;
  ASSERT_EQ(soc_flash_program(SOC_PARTITION_PRIMARY, &header, 4), 0);
  auto *secure_ram = soc_host_ptr_as<uint8_t>(kSecureRam);
  auto *ns_ram = soc_host_ptr_as<uint8_t>(kNsRam);
  struct Case {
    const char *what;
    void *dst;
    uint32_t src, len;
    tfm_platform_err_t want;
  };
  // The limits are exact: 0xFF8108 + 0x2F8 is 0xFF8400, the OTP end, and four more bytes are
  // refused. 0xFF0134 + 0xD0 is 0xFF0204, which leaves one readable row and enters another, so a
  // request must fit one row. 0xFFFFFFFC + 8 wraps to 4. Size and alignment errors in the UICR
  // page answer NOT_SUPPORTED, not INVALID_PARAM. The destination secure_ram - 2 has two bytes in
  // non-secure RAM and two in secure RAM, so checking its first byte would not be enough.
  const Case cases[] = {
      {"16 bytes of OTP", ns_buf.get(), 0xFF8130, 16, TFM_PLATFORM_ERR_SUCCESS},
      {"into non-secure chip RAM", ns_ram, 0xFF8130, 16, TFM_PLATFORM_ERR_SUCCESS},
      {"2 bytes in the UICR page", ns_buf.get(), 0xFF8130, 2, TFM_PLATFORM_ERR_NOT_SUPPORTED},
      {"unaligned UICR source", ns_buf.get(), 0xFF8131, 4, TFM_PLATFORM_ERR_NOT_SUPPORTED},
      {"whole OTP record", ns_buf.get(), 0xFF8108, 0x2F8, TFM_PLATFORM_ERR_SUCCESS},
      {"past the OTP end", ns_buf.get(), 0xFF8108, 0x2FC, TFM_PLATFORM_ERR_INVALID_PARAM},
      {"primary header", ns_buf.get(), 0x20000, 0x200, TFM_PLATFORM_ERR_SUCCESS},
      {"header plus one", ns_buf.get(), 0x20000, 0x201, TFM_PLATFORM_ERR_INVALID_PARAM},
      {"device id", ns_buf.get(), 0xFF0200, 0x2C, TFM_PLATFORM_ERR_SUCCESS},
      {"part and variant", ns_buf.get(), 0xFF0130, 8, TFM_PLATFORM_ERR_SUCCESS},
      {"across two rows", ns_buf.get(), 0xFF0134, 0xD0, TFM_PLATFORM_ERR_INVALID_PARAM},
      {"secure flash", ns_buf.get(), 0x0, 4, TFM_PLATFORM_ERR_INVALID_PARAM},
      {"secure RAM source", ns_buf.get(), kSecureRam, 4, TFM_PLATFORM_ERR_INVALID_PARAM},
      {"zero length", ns_buf.get(), 0x20000, 0, TFM_PLATFORM_ERR_INVALID_PARAM},
      {"wrapping source", ns_buf.get(), 0xFFFFFFFC, 8, TFM_PLATFORM_ERR_INVALID_PARAM},
      {"null destination", nullptr, 0x20000, 4, TFM_PLATFORM_ERR_INVALID_PARAM},
      {"secure static destination", g_secure_buf, 0x20000, 4, TFM_PLATFORM_ERR_INVALID_PARAM},
      {"secure RAM destination", secure_ram, 0x20000, 4, TFM_PLATFORM_ERR_INVALID_PARAM},
      {"flash destination", soc_host_ptr(0x30000), 0x20000, 4, TFM_PLATFORM_ERR_INVALID_PARAM},
      {"destination runs into secure RAM", secure_ram - 2, 0x20000, 4, TFM_PLATFORM_ERR_INVALID_PARAM},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Refilled for each row, so a stray write is reported under the row that caused it.
    std::memset(g_secure_buf, 0xEE, sizeof(g_secure_buf));
    uint32_t result;
    EXPECT_EQ(read(c.dst, c.src, c.len, &result), c.want);
    EXPECT_EQ(result, c.want == TFM_PLATFORM_ERR_SUCCESS ? 0u : kFail);
    EXPECT_EQ(g_secure_buf[0], 0xEE);  // secure memory never written
  }
  // Repeated outside the table because later rows reuse ns_buf and overwrite it.
  uint32_t result;
  ASSERT_EQ(read(ns_buf.get(), 0xFF8130, 16, &result), TFM_PLATFORM_ERR_SUCCESS);
  EXPECT_EQ(std::memcmp(ns_buf.get(), otp, sizeof(otp)), 0);
  ASSERT_EQ(read(ns_buf.get(), 0x20000, 4, &result), TFM_PLATFORM_ERR_SUCCESS);
  EXPECT_EQ(std::memcmp(ns_buf.get(), &header, 4), 0);
}

TEST_F(Platform, VectorLengthsWritesAndUnknownRequests) {
  // A valid read argument, so the refusals of the read rows below come from the lengths alone.
  tfm_read_service_args_t args{ns_buf.get(), 0x20000, 4};
  uint32_t out = 0;
  struct Case {
    const char *what;
    int32_t req;
    size_t in_len, out_len;
    tfm_platform_err_t want;
  };
  // Lengths must match exactly, too long being refused like too short: the read request takes 12
  // bytes in and 4 out, so 11 in or 8 out fails. Wrong lengths give INVALID_PARAM, while requests
  // that are not offered, including unknown and negative numbers, give NOT_SUPPORTED.
  const Case cases[] = {
      {"read, short input", TFM_PLATFORM_IOCTL_READ_SERVICE, 11, 4, TFM_PLATFORM_ERR_INVALID_PARAM},
      {"read, long output", TFM_PLATFORM_IOCTL_READ_SERVICE, 12, 8, TFM_PLATFORM_ERR_INVALID_PARAM},
      {"read, no vectors", TFM_PLATFORM_IOCTL_READ_SERVICE, 0, 0, TFM_PLATFORM_ERR_INVALID_PARAM},
      {"firmware info, 12-byte input", TFM_PLATFORM_IOCTL_FW_INFO, 12, 4, TFM_PLATFORM_ERR_INVALID_PARAM},
      {"fault, 3-byte output", TFM_PLATFORM_IOCTL_NS_FAULT, 8, 3, TFM_PLATFORM_ERR_INVALID_PARAM},
      {"gpio", TFM_PLATFORM_IOCTL_GPIO_SERVICE, 12, 4, TFM_PLATFORM_ERR_NOT_SUPPORTED},
      {"mramc init", TFM_PLATFORM_IOCTL_MRAMC_INIT_SERVICE, 12, 4, TFM_PLATFORM_ERR_NOT_SUPPORTED},
      {"mramc write enable", TFM_PLATFORM_IOCTL_MRAMC_SET_WEN_SERVICE, 12, 4, TFM_PLATFORM_ERR_NOT_SUPPORTED},
      {"unknown", 7, 12, 4, TFM_PLATFORM_ERR_NOT_SUPPORTED},
      {"negative", -1, 12, 4, TFM_PLATFORM_ERR_NOT_SUPPORTED},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Eight bytes wide, so the row that claims an 8-byte output really has that much room.
    uint64_t big_out = 0;
    EXPECT_EQ(ioctl(c.req, &args, c.in_len, &big_out, c.out_len), c.want);
  }
  // No register is writable: not even a harmless one, not the AIRCR.
  const uint32_t addrs[] = {SOC_SCS_BASE + 0xD0C, soc_periph_ns(SOC_ID_P0) + 0x504, 0x20000000};
  // The first address is the AIRCR, and 0x05FA0004 carries its write key with the system reset
  // request bit. Had that write gone through, soc_reset_requested after the loop would not be 0.
  for (uint32_t a : addrs) {
    tfm_write32_service_args_t w{a, 0xFFFFFFFF, 0x05FA0004};
    out = 0;
    EXPECT_EQ(ioctl(TFM_PLATFORM_IOCTL_WRITE32_SERVICE, &w, sizeof(w), &out, sizeof(out)),
              TFM_PLATFORM_ERR_INVALID_PARAM);
    EXPECT_EQ(out, kFail);
  }
  EXPECT_EQ(soc_reset_requested(), 0u);
}

TEST_F(Platform, FirmwareInfoOnlyFromTheSystemsSlots) {
  // The slot holds version 3 and the planted records version 9, so a copy shows where it came
  // from.
  put_info(SOC_PARTITION_S0, 3, true);
  // Records planted where the caller must not make the secure world read.
  fw_info planted = make_info(9, 0, true);
  ASSERT_EQ(soc_flash_program(0x200, &planted, sizeof(planted)), 0);  // first-stage bootloader
  std::memcpy(soc_host_ptr(kSecureRam), &planted, sizeof(planted));
  std::memcpy(soc_host_ptr(kNsRam), &planted, sizeof(planted));
  auto *info = reinterpret_cast<fw_info *>(ns_buf.get());
  struct Case {
    const char *what;
    uint32_t addr;
    fw_info *dst;
    tfm_platform_err_t want;
  };
  // The row at 0xFFFFFF00 is about overflow: adding the record offset 0x200 wraps to 0x100, an
  // address in low flash.
  const Case cases[] = {
      {"s0", SOC_PARTITION_S0, info, TFM_PLATFORM_ERR_SUCCESS},
      {"s1 erased", SOC_PARTITION_S1, info, TFM_PLATFORM_ERR_INVALID_PARAM},
      {"null info", SOC_PARTITION_S0, nullptr, TFM_PLATFORM_ERR_INVALID_PARAM},
      {"info in secure RAM", SOC_PARTITION_S0, soc_host_ptr_as<fw_info>(kSecureRam), TFM_PLATFORM_ERR_INVALID_PARAM},
      {"info in secure statics", SOC_PARTITION_S0, reinterpret_cast<fw_info *>(g_secure_buf),
       TFM_PLATFORM_ERR_INVALID_PARAM},
      {"info in flash", SOC_PARTITION_S0, soc_host_ptr_as<fw_info>(0x30000), TFM_PLATFORM_ERR_INVALID_PARAM},
      {"secure flash outside the slots", 0x0, info, TFM_PLATFORM_ERR_INVALID_PARAM},
      {"secure RAM", kSecureRam, info, TFM_PLATFORM_ERR_INVALID_PARAM},
      {"non-secure RAM", kNsRam, info, TFM_PLATFORM_ERR_SUCCESS},
      {"wrapping address", 0xFFFFFF00, info, TFM_PLATFORM_ERR_INVALID_PARAM},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Zeroed for each row, so a version other than 0 after a refusal would mean that a record was
    // copied before the request was turned down.
    std::memset(ns_buf.get(), 0, sizeof(fw_info));
    std::memset(g_secure_buf, 0xEE, sizeof(g_secure_buf));
    tfm_fw_info_args_t args{c.addr, c.dst};
    uint32_t result = 0;
    EXPECT_EQ(ioctl(TFM_PLATFORM_IOCTL_FW_INFO, &args, sizeof(args), &result, sizeof(result)), c.want);
    EXPECT_EQ(result, c.want == TFM_PLATFORM_ERR_SUCCESS ? 0u : kFail);
    EXPECT_EQ(g_secure_buf[0], 0xEE);
    // Only rows whose destination is ns_buf can be checked this way; the others point elsewhere or
    // nowhere.
    if (c.want != TFM_PLATFORM_ERR_SUCCESS && c.dst == info) {
      EXPECT_EQ(info->version, 0u);
    }
  }
  // Asked once more because the last row was a refusal and left the buffer zeroed.
  tfm_fw_info_args_t args{SOC_PARTITION_S0, info};
  uint32_t result;
  ASSERT_EQ(ioctl(TFM_PLATFORM_IOCTL_FW_INFO, &args, sizeof(args), &result, sizeof(result)),
            TFM_PLATFORM_ERR_SUCCESS);
  EXPECT_EQ(info->version, 3u);
  EXPECT_EQ(info->address, SOC_PARTITION_S0);
}

// Despite its name this counts as secure code, because it is linked into the program that carries
// the secure runtime. It serves as the callback that must be refused.
void ns_callback() {}

TEST_F(Platform, FaultRegistrationChecksRecordAndCallback) {
  auto *ctx = reinterpret_cast<tfm_ns_fault_service_handler_context *>(ns_buf.get());
  auto ns_code = reinterpret_cast<tfm_ns_fault_service_handler_callback>(&::rand);  // another object's code
  struct Case {
    const char *what;
    tfm_ns_fault_service_handler_context *ctx;
    tfm_ns_fault_service_handler_callback cb;
    tfm_platform_err_t want;
  };
  // A record must be non-secure writable memory and a callback non-secure code. The last row
  // separates two conditions: ns_buf + 0x200 is non-secure but is heap data, so it fails for not
  // being executable.
  const Case cases[] = {
      {"good", ctx, ns_code, TFM_PLATFORM_ERR_SUCCESS},
      {"null record", nullptr, ns_code, TFM_PLATFORM_ERR_INVALID_PARAM},
      {"null callback", ctx, nullptr, TFM_PLATFORM_ERR_INVALID_PARAM},
      {"record in secure RAM", soc_host_ptr_as<tfm_ns_fault_service_handler_context>(kSecureRam), ns_code,
       TFM_PLATFORM_ERR_INVALID_PARAM},
      {"record in secure statics", reinterpret_cast<tfm_ns_fault_service_handler_context *>(g_secure_buf), ns_code,
       TFM_PLATFORM_ERR_INVALID_PARAM},
      {"callback in secure code", ctx, ns_callback, TFM_PLATFORM_ERR_INVALID_PARAM},
      {"callback in data", ctx, reinterpret_cast<tfm_ns_fault_service_handler_callback>(ns_buf.get() + 0x200),
       TFM_PLATFORM_ERR_INVALID_PARAM},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    tfm_ns_fault_service_args args{c.ctx, c.cb};
    uint32_t result = 0;
    EXPECT_EQ(ioctl(TFM_PLATFORM_IOCTL_NS_FAULT, &args, sizeof(args), &result, sizeof(result)), c.want);
    EXPECT_EQ(result, c.want == TFM_PLATFORM_ERR_SUCCESS ? 0u : kFail);
  }
}

// ------------------------------------------------ through the gateway

TEST_F(Platform, ActiveSlotFromFlashRecords) {
  // The sign carries validity to keep the table short: -3 means a record of version 3 that is
  // marked invalid, and 0 means no record at all.
  struct Case {
    const char *what;
    int s0_version;  // 0: erased, negative: invalidated
    int s1_version;
    int want;  // 1 s0, 0 s1, -EINVAL
  };
  // A tie goes to s0. In the row -3 against 1 the higher version loses, since validity is looked
  // at before the version.
  const Case cases[] = {
      {"equal versions", 2, 2, 1},
      {"s1 newer after a second-stage update into s1", 1, 2, 0},
      {"s0 newer", 2, 1, 1},
      {"s1 never written", 1, 0, 1},
      {"s0 invalidated", -3, 1, 0},
      {"both invalid", -1, 0, -EINVAL},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // One range covers both slots, which relies on s1 following s0 directly. The erase is needed
    // in each round, as put_info programs the same place again.
    soc_flash_erase_range(SOC_PARTITION_S0, SOC_PARTITION_S0_SIZE + SOC_PARTITION_S1_SIZE);
    if (c.s0_version != 0) put_info(SOC_PARTITION_S0, std::abs(c.s0_version), c.s0_version > 0);
    if (c.s1_version != 0) put_info(SOC_PARTITION_S1, std::abs(c.s1_version), c.s1_version > 0);
    // The query is made as the application would make it, from the non-secure world. The gateway
    // switches to secure and must switch back, which is checked right after the call; then the
    // test returns to the secure world for its own flash work in the next round.
    soc_cpu_world_set(false);
    bool s0 = false;
    int rc = tfm_platform_s0_active(SOC_PARTITION_S0, SOC_PARTITION_S1, &s0);
    EXPECT_FALSE(soc_cpu_world_secure());
    soc_cpu_world_set(true);
    if (c.want < 0) {
      EXPECT_EQ(rc, c.want);
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(s0, c.want == 1);
    }
  }
  // The last row left s1 erased, so there is no record to copy.
  fw_info info{};
  EXPECT_EQ(tfm_platform_firmware_info(SOC_PARTITION_S1, &info), -EINVAL);
  // A caller's record in secure memory is refused at the gateway too.
  EXPECT_EQ(tfm_platform_firmware_info(SOC_PARTITION_S0, reinterpret_cast<fw_info *>(g_secure_buf)), -EINVAL);
}

// ------------------------------------------------------ fault report

tfm_ns_fault_service_handler_context g_seen;
// The callback takes no arguments, so what it observes is handed over through globals that the
// test resets for each row.
int g_calls;
bool g_ns_in_callback;
// The world has to be sampled while the callback runs, because the service is back in the secure
// world by the time the test can look.
void record_callback() {
  g_calls++;
  g_ns_in_callback = !soc_cpu_world_secure();
}

TEST_F(Platform, FaultReportOnlyForNonSecureBusAndSecureFaults) {
  struct Case {
    const char *what;
    uint32_t vect, exc_return;
    bool reported;
  };
  // A report needs both conditions: a bus or secure fault, and an EXC_RETURN that shows non-secure
  // code was interrupted. A hard fault from non-secure code and a bus fault from secure code each
  // meet one and stay unreported.
  const Case cases[] = {
      {"non-secure bus fault", TFM_EXC_NUM_BUSFAULT, TFM_EXC_RETURN_NS_THREAD_PSP, true},
      {"non-secure secure fault", TFM_EXC_NUM_SECUREFAULT, TFM_EXC_RETURN_NS_THREAD_PSP, true},
      {"fault in secure code", TFM_EXC_NUM_BUSFAULT, TFM_EXC_RETURN_S_THREAD_PSP, false},
      {"hard fault", TFM_EXC_NUM_HARDFAULT, TFM_EXC_RETURN_NS_THREAD_PSP, false},
      {"no exception", TFM_EXC_NUM_BUSFAULT, 0, false},
  };
  // These non-secure registers are not part of the exception record. They are set here so the
  // report's psp and control fields have known values to match.
  soc_core_special_write(SOC_CORE_PSP_NS, 0x2000F000);
  soc_core_special_write(SOC_CORE_CONTROL_NS, SOC_CONTROL_SPSEL);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    g_seen = {};
    g_calls = 0;
    tfm_exception_info_t e{};
    e.vectactive = c.vect;
    e.exc_return = c.exc_return;
    // Index 6 is the PC in the exception frame, after r0 to r3, r12 and lr; callee[0] is r4.
    e.frame[6] = 0x28123;
    e.callee[0] = 0x44;
    e.cfsr = 0x8200;
    e.bfar = 0xDEAD0000;
    e.spu_events = TFM_SPU_EVENT_RAMACCERR;
    // The exception record must be in place before call_handler, which builds the report from it.
    // Registering again in each row starts from the same state whether or not the row before was
    // reported.
    tfm_exception_info_set(e);
    ns_fault_service_set_handler(&g_seen, record_callback);
    ns_fault_service_call_handler();
    EXPECT_EQ(g_calls, c.reported ? 1 : 0);
    // g_seen was zeroed at the start of the row, so valid stays false unless the report was filled
    // in.
    EXPECT_EQ(g_seen.valid, c.reported);
    if (c.reported) {
      EXPECT_TRUE(g_ns_in_callback);
      EXPECT_TRUE(soc_cpu_world_secure());
      EXPECT_EQ(g_seen.frame.pc, 0x28123u);
      EXPECT_EQ(g_seen.registers.r4, 0x44u);
      EXPECT_EQ(g_seen.status.psp, 0x2000F000u);
      EXPECT_EQ(g_seen.status.control, SOC_CONTROL_SPSEL);
      EXPECT_EQ(g_seen.status.cfsr, 0x8200u);
      EXPECT_EQ(g_seen.status.bfar, 0xDEAD0000u);
      EXPECT_EQ(g_seen.status.spu_events, 1u);
      EXPECT_EQ(g_seen.status.vectactive, c.vect);
    }
  }
  // Unregistered so that a later fault can't run this test's callback.
  ns_fault_service_set_handler(nullptr, nullptr);
}

// ---------------------------------------------------- fault decoder

std::vector<std::string> g_lines;
unsigned g_reason;
uint32_t g_xpsr;

// The text is copied by its length, because the message is not kept after this call and need not
// end in a null byte.
void capture(const log_backend *, const log_msg *msg) { g_lines.emplace_back(msg->text, msg->text_len); }
constexpr log_backend_api kCaptureApi = {capture, nullptr, nullptr, nullptr};

}  // namespace

LOG_BACKEND_DEFINE(tfm_test_backend, kCaptureApi, true);

// Defined outside the unnamed namespace so the kernel can link to it. The log is flushed first,
// otherwise lines still queued would miss g_lines when the kernel halts. The halt makes
// rtos_kernel_run return 0x77, which tells a fatal error apart from an entry function that simply
// returned.
extern "C" void k_sys_fatal_error_handler(unsigned int reason, const arch_esf *esf) {
  log_flush();
  g_reason = reason;
  g_xpsr = esf ? esf->basic.xpsr : 0;
  rtos_kernel_halt(0x77);
}

namespace {

TEST(FaultDecoder, RecordsBecomeFatalErrorsWithTheirReasons) {
  struct Case {
    const char *what;
    uint32_t vect, cfsr, sfsr, spu, exc_return;
    unsigned reason;
    std::vector<std::string> lines;
  };
  // The status words are bit sets. 0x48 is the attribution violation plus the bit saying the fault
  // address is valid, which is why that row alone prints the address although sfar is filled in
  // for each row. 0x8200 is a precise error with a valid BFAR, and 0x0900 sets two causes, giving
  // two lines but a single reason. Interrupt numbers are the exception number minus 16: 20 becomes
  // IRQ 4, and 3 becomes -13.
  const Case cases[] = {
      {"attribution violation with address", 7, 0, 0x48, 0, 0xFFFFFFBC, 41,
       {"***** SECURE FAULT *****", "  Address: 0x2003f000", "  Attribution unit violation"}},
      {"secure fault, lazy state error", 7, 0, 0x80, 0, 0xFFFFFFBC, 44,
       {"***** SECURE FAULT *****", "  Lazy state error"}},
      {"secure fault, nothing set", 7, 0, 0, 0, 0xFFFFFFBC, 37, {"***** SECURE FAULT *****"}},
      {"precise bus error", 5, 0x8200, 0, 0, 0xFFFFFFBC, 25,
       {"***** BUS FAULT *****", "  Precise data bus error", "  BFAR Address: 0x40001234"}},
      {"instruction and unstacking", 5, 0x0900, 0, 0, 0xFFFFFFBC, 27,
       {"***** BUS FAULT *****", "  Unstacking error", "  Instruction bus error"}},
      {"bus fault, nothing set", 5, 0, 0, 0, 0xFFFFFFBC, 22, {"***** BUS FAULT *****"}},
      {"spu", 19, 0, 0, 3, 0xFFFFFFBC, 19,
       {"***** SPU INTERRUPT *****", "  Security violation for the flash memory space",
        "  Security violation for the RAM memory space"}},
      {"hard fault", 3, 0, 0, 0, 0xFFFFFFB8, 0, {"***** Reserved Exception ( -13) *****"}},
      {"irq", 20, 0, 0, 0, 0xFFFFFFB8, 0, {"***** Spurious interrupt (IRQ  4) *****"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The kernel entry captures nothing, so the current row reaches it through a static pointer.
    static const Case *cur;
    cur = &c;
    g_lines.clear();
    // No row expects 999, so it remains visible if the fatal error handler never ran.
    g_reason = 999;
    // The printed BFAR comes from this register; the record's own bfar field stays 0 in this test.
    SOC_SCS.BFAR().write(0x40001234);
    ASSERT_EQ(rtos_kernel_run(
                  [] {
                    // The record is written directly, without the secure service, so the decoder
                    // can be tried with combinations of bits that are hard to provoke.
                    auto &ctx = *tfm_ns_fault_context();
                    ctx = {};
                    ctx.status.vectactive = cur->vect;
                    ctx.status.cfsr = cur->cfsr;
                    ctx.status.sfsr = cur->sfsr;
                    ctx.status.sfar = 0x2003F000;
                    ctx.status.spu_events = cur->spu;
                    ctx.status.exc_return = cur->exc_return;
                    ctx.frame.xpsr = 0x01000005;
                    ctx.valid = true;
                    tfm_ns_fault_handler_callback();
                    // Reached only if the decoder returned without raising a fatal error; the run
                    // then yields 1 and not 0x77.
                    return 1;
                  },
                  RTOS_TIME_VIRTUAL),
              0x77);
    EXPECT_EQ(g_reason, c.reason);
    std::vector<std::string> os_lines;
    for (const auto &l : g_lines) {
      // rfind with position 0 can match only at the start of the line, so this tests for a prefix.
      if (l.rfind("TF-M", 0) != 0) os_lines.push_back(l);  // the registration's own line
    }
    EXPECT_EQ(os_lines, c.lines);
    // From thread mode (EXC_RETURN bit 3) the exception number is cleared,
    // otherwise it is kept.
    EXPECT_EQ(g_xpsr & 0x1FF, (c.exc_return & 8) ? 0u : 5u);
  }
}

// With a zeroed record valid is false, so the callback must return to its caller. The entry then
// ends with its own 5, where a fatal error would have given 0x77.
TEST(FaultDecoder, InvalidRecordIsIgnored) {
  ASSERT_EQ(rtos_kernel_run(
                [] {
                  *tfm_ns_fault_context() = {};
                  tfm_ns_fault_handler_callback();
                  return 5;
                },
                RTOS_TIME_VIRTUAL),
            5);
}

}  // namespace
