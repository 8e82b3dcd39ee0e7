/*
 * Host-fed application and second-stage bootloader updates at the AT
 * channel of a whole module started from reset through the boot chain:
 * the signed image fed in chunks lands in the secondary slot, the second
 * stage installs it at the next reset and the new image boots (and stays,
 * confirmed); a damaged image is fed and applied like any other but never
 * installed, so the running one stays; writes and applies with no transfer
 * open are refused; a new second-stage build is copied
 * into s1 and keelboot then boots it.
 */
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "dfu_at.h"

using namespace dfu_at;

namespace {

constexpr uint32_t kPrimary = 0x20000;
constexpr uint32_t kSecondary = 0x8E000;

std::vector<std::string> images() {
  std::vector<std::string> out;
  std::stringstream ss(BOOT_IMAGES);
  for (std::string item; std::getline(ss, item, ':');) {
    out.push_back(item);
  }
  return out;
}

uint16_t u16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t u32(const uint8_t *p) { return u16(p) | static_cast<uint32_t>(u16(p + 2)) << 16; }

/* The signed image (header, code, TLVs) in the secondary slot of a flash
 * file assembled with one there. */
std::vector<uint8_t> staged_image(const char *flash_file) {
  std::ifstream in(flash_file, std::ios::binary);
  std::vector<uint8_t> f((std::istreambuf_iterator<char>(in)), {});
  if (f.size() < kSecondary + 32) {
    ADD_FAILURE() << flash_file;
    return {};
  }
  const uint8_t *h = f.data() + kSecondary;
  const size_t tlv = u16(h + 8) + u32(h + 12) + u16(h + 10);
  const size_t len = tlv + u16(h + tlv + 2);
  return {h, h + len};
}

/* The major version in the primary slot's image header. */
int primary_major(const ModuleHarness &m) { return m.read_flash(kPrimary + 20, 1).at(0); }

void start(ModuleHarness &m, bool uart1 = false) {
  ModuleHarness::Options o;
  o.boot_images = images();
  o.flash_file = FLASH_V1;
  o.otp_file = OTP_V1;
  o.capture_uart1 = uart1;
  m.start(o);
  ASSERT_TRUE(m.expect_line("Ready", 30000)) << m.received();
}

bool reset_ready(ModuleHarness &m) {
  m.clear_received();
  const uint32_t runs = m.runs();
  m.send_line("AT#XRESET");
  return m.wait_runs(runs + 1, 20000) && wait_for(m, "Ready", 60000);
}

/* Init, chunks, apply: true when every step reported success. */
bool transfer(ModuleHarness &m, int type, const std::vector<uint8_t> &img, size_t chunk) {
  if (!ok(at(m, "AT#XDFUINIT=" + std::to_string(type) + "," + std::to_string(img.size())))) {
    ADD_FAILURE() << m.received();
    return false;
  }
  if (!feed(m, type, 0, img, chunk)) {
    return false;
  }
  std::string rsp = at(m, "AT#XDFUAPPLY=" + std::to_string(type));
  if (!ok(rsp) || !wait_for(m, step(type, 2, 0))) {
    ADD_FAILURE() << m.received();
    return false;
  }
  return true;
}

TEST(DfuApp, ImageFedOverTheChannelBootsAfterResetAndADamagedOneNever) {
  const std::vector<uint8_t> good = staged_image(APP_V2_FLASH);
  ASSERT_GT(good.size(), 0x8000u);
  std::vector<uint8_t> damaged = good;
  damaged[0x200 + 0x1000] ^= 0x01;  // one bit of the code: the hash no longer matches

  ModuleHarness m;
  start(m);
  ASSERT_EQ(primary_major(m), 1);
  const uint8_t junk[16] = {0x3D, 0xB8, 0xF3, 0x96};
  auto refused_out_of_order = [&] {
    EXPECT_NE(write_chunk(m, 0, 0, junk, sizeof(junk)).find(step(0, 1, -1)), std::string::npos) << m.received();
    std::string rsp = at(m, "AT#XDFUAPPLY=0");
    EXPECT_TRUE(ok(rsp)) << rsp;
    EXPECT_TRUE(wait_for(m, step(0, 2, -1))) << m.received();
  };
  refused_out_of_order();  // nothing initialised yet

  // A second init without an apply closes the open transfer and starts over.
  ASSERT_TRUE(ok(at(m, "AT#XDFUINIT=0,1000"))) << m.received();
  ASSERT_TRUE(transfer(m, 0, damaged, 4096));
  EXPECT_EQ(m.read_flash(kSecondary, 16), std::vector<uint8_t>(damaged.begin(), damaged.begin() + 16));
  ASSERT_TRUE(reset_ready(m)) << m.received();
  EXPECT_EQ(primary_major(m), 1) << "the damaged image was installed";

  ASSERT_TRUE(transfer(m, 0, good, 3000));
  refused_out_of_order();  // the transfer was applied: the staged image stays whole
  ASSERT_TRUE(reset_ready(m)) << m.received();
  EXPECT_EQ(primary_major(m), 2);
  // Confirmed by the new image at its start: a further reset keeps it.
  ASSERT_TRUE(reset_ready(m)) << m.received();
  EXPECT_EQ(primary_major(m), 2);
  m.stop();
}

TEST(DfuApp, SecondStageBootloaderImageGoesIntoS1) {
  const std::vector<uint8_t> s1 = staged_image(S1_V2_FLASH);
  ASSERT_GT(s1.size(), 0x200u);
  ModuleHarness m;
  start(m, true);
  std::string rsp = at(m, "AT#XBOOTINFO=0");
  EXPECT_NE(rsp.find("#XBOOTINFO: 1\r\n"), std::string::npos) << rsp;
  ASSERT_TRUE(transfer(m, 3, s1, 4096));
  ASSERT_TRUE(reset_ready(m)) << m.received();
  rsp = at(m, "AT#XBOOTINFO=0");
  EXPECT_NE(rsp.find("#XBOOTINFO: 2\r\n"), std::string::npos) << rsp;
  rsp = at(m, "AT#XBOOTINFO=1");
  EXPECT_NE(rsp.find("#XBOOTINFO: 1\r\n"), std::string::npos) << rsp;
  m.stop();
  EXPECT_NE(m.uart1().find("Attempting to boot slot 1."), std::string::npos) << m.uart1();
}

}  // namespace
