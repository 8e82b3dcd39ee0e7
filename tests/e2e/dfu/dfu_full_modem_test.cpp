/*
 * Host-fed full modem images at the AT channel of a whole module: the
 * reboot into the modem's bootloader mode, the bootloader segment, the
 * firmware segments at their addresses and the reboot back; a bootloader
 * segment signed for another modem, refused with the old firmware kept;
 * firmware whose digest does not match, refused at its last block, after
 * which the module finds its way back into bootloader mode for a good image.
 */
#include <string>
#include <vector>

#include "dfu_at.h"
#include "sim_modem/bootloader.h"

using namespace dfu_at;

namespace {

std::vector<uint8_t> firmware_bytes() {
  std::vector<uint8_t> fw(20000);
  for (size_t i = 0; i < fw.size(); i++) {
    fw[i] = static_cast<uint8_t>(i * 31 + 7);
  }
  return fw;
}

/* Bootloader segment, apply, firmware chunks: the answer of the last apply
 * and what followed it. */
std::string write_full_image(ModuleHarness &m, const sim_modem_full_image &img, const std::vector<uint8_t> &fw) {
  EXPECT_TRUE(feed(m, 2, 0, img.bootloader, img.bootloader.size()));
  EXPECT_TRUE(ok(at(m, "AT#XDFUAPPLY=2"))) << m.received();
  EXPECT_TRUE(wait_for(m, step(2, 2, 0))) << m.received();
  EXPECT_TRUE(feed(m, 2, img.base, fw, 4096));
  m.clear_received();
  m.send_line("AT#XDFUAPPLY=2");
  EXPECT_TRUE(wait_for(m, "#XDFU: 2,2,", 30000)) << m.received();
  (void)m.read_for(100, 1000);
  return m.received();
}

TEST(DfuModem, FirmwareWithAWrongDigestIsRefusedAndTheModuleComesBackForAnother) {
  ModuleHarness m;
  start_direct(m);
  const std::vector<uint8_t> fw = firmware_bytes();
  const sim_modem_full_image img = sim_modem_bootloader_make_image(0x50000, fw, "mfw_zt40_2.0.0", 256, {});
  std::vector<uint8_t> wrong = fw;
  wrong[12345] ^= 0x80;

  ASSERT_TRUE(ok(at(m, "AT#XDFUINIT=2"))) << m.received();
  ASSERT_TRUE(wait_for(m, "Bootloader mode ready", 30000)) << m.received();
  std::string out = write_full_image(m, img, wrong);
  EXPECT_NE(out.find("\r\nOK\r\n" + step(2, 2, -1)), std::string::npos) << out;

  // The modem cannot start half-programmed: two failed starts later the
  // module is back in bootloader mode by itself.
  m.clear_received();
  m.send_line("AT#XRESET");
  ASSERT_TRUE(wait_for(m, "Bootloader mode ready", 60000)) << m.received() << m.console();
  EXPECT_EQ(m.received().find("Ready\r\n"), std::string::npos) << "no normal start: " << m.received();
  out = write_full_image(m, img, fw);
  EXPECT_NE(out.find("\r\nOK\r\n" + step(2, 2, 0)), std::string::npos) << out;
  ASSERT_TRUE(wait_for(m, "\r\nReady\r\n", 30000)) << m.received();
  EXPECT_EQ(revision(m), "mfw_zt40_2.0.0");
  m.stop();
}

/* In bootloader mode only the whole "AT#XRESET" reboots, as in normal mode;
 * its other forms and longer names answer ERROR and the run goes on, and so
 * does a second reset while the first is scheduled. */
TEST(DfuModem, BootloaderModeRebootsOnlyOnTheWholeResetCommand) {
  ModuleHarness m;
  start_direct(m);
  ASSERT_TRUE(ok(at(m, "AT#XDFUINIT=2"))) << m.received();
  ASSERT_TRUE(wait_for(m, "Bootloader mode ready", 30000)) << m.received();
  const uint32_t runs = m.runs();
  for (const char *line : {"AT#XRESET=?", "AT#XRESET?", "AT#XRESETX", "AT#XRESET=1"}) {
    EXPECT_TRUE(error(at(m, line))) << line << ": " << m.received();
  }
  EXPECT_TRUE(error(at(m, "AT+CGMR")));  // still in bootloader mode, same run
  EXPECT_EQ(m.runs(), runs);
  // A second reset while the first is scheduled is refused.
  m.clear_received();
  m.send("at#xreset\rAT#XRESET\r");
  ASSERT_TRUE(wait_for(m, "\r\nReady\r\n", 30000)) << m.received();
  EXPECT_EQ(m.received().substr(0, 15), "\r\nOK\r\n\r\nERROR\r\n") << m.received();
  EXPECT_EQ(m.runs(), runs + 1);
  m.stop();
}

TEST(DfuModem, FullImageInBootloaderMode) {
  ModuleHarness m;
  start_direct(m);
  const std::string before = revision(m);
  const std::vector<uint8_t> fw = firmware_bytes();
  const uint32_t base = 0x50000;
  const std::vector<uint8_t> other_key(32, 0xAB);
  const sim_modem_full_image foreign = sim_modem_bootloader_make_image(base, fw, "mfw_zt40_9.9.9", 256, other_key);
  const sim_modem_full_image good = sim_modem_bootloader_make_image(base, fw, "mfw_zt40_2.0.0", 256, {});

  // The request answers OK at once, then the module reboots into the mode.
  std::string rsp = at(m, "AT#XDFUINIT=2");
  EXPECT_NE(rsp.find("\r\nOK\r\n"), std::string::npos) << rsp;
  ASSERT_TRUE(wait_for(m, "Bootloader mode ready", 30000)) << m.received() << m.console();
  EXPECT_EQ(m.runs(), 2u);

  // Only full modem images and the reset in this mode.
  for (const char *line : {"AT#XDFUINIT=0,1000", "AT#XDFUWRITE=1,0,10", "AT#XDFUAPPLY=3", "AT+CGMR"}) {
    EXPECT_TRUE(error(at(m, line))) << line << ": " << m.received();
  }

  // A bootloader made for another modem: written, then refused at the apply.
  ASSERT_TRUE(feed(m, 2, 0, foreign.bootloader, foreign.bootloader.size()));
  rsp = at(m, "AT#XDFUAPPLY=2");
  EXPECT_TRUE(ok(rsp)) << rsp;
  ASSERT_TRUE(wait_for(m, step(2, 2, -1))) << m.received();

  // A reset leaves the mode (the request was cleared) with the old firmware.
  ASSERT_TRUE(reset_into(m, "Ready")) << m.received();
  EXPECT_EQ(revision(m), before);

  // The good image: back into the mode, the bootloader, then the firmware
  // in chunks at their addresses; the last apply reboots into normal mode.
  rsp = at(m, "AT#XDFUINIT=2");
  ASSERT_TRUE(wait_for(m, "Bootloader mode ready", 30000)) << m.received();
  ASSERT_TRUE(feed(m, 2, 0, good.bootloader, 100));
  rsp = at(m, "AT#XDFUAPPLY=2");
  EXPECT_TRUE(ok(rsp)) << rsp;
  ASSERT_TRUE(wait_for(m, step(2, 2, 0))) << m.received();
  ASSERT_TRUE(feed(m, 2, base, good.firmware, 4096));
  const uint32_t runs = m.runs();
  m.clear_received();
  m.send_line("AT#XDFUAPPLY=2");
  ASSERT_TRUE(wait_for(m, "Ready", 30000)) << m.received() << m.console();
  EXPECT_EQ(m.runs(), runs + 1);
  const std::string &out = m.received();
  const size_t ok_at = out.find("\r\nOK\r\n"), line_at = out.find(step(2, 2, 0));
  EXPECT_NE(ok_at, std::string::npos) << out;
  EXPECT_NE(line_at, std::string::npos) << out;
  EXPECT_LT(ok_at, line_at) << out;
  EXPECT_EQ(out.find("Bootloader mode ready"), std::string::npos) << out;
  EXPECT_EQ(revision(m), "mfw_zt40_2.0.0");
  m.stop();
  EXPECT_EQ(first_line(m.flash_path() + ".fw").rfind("corvane-modem-fw 1 3 ", 0), 0u)
      << first_line(m.flash_path() + ".fw");
}

}  // namespace
