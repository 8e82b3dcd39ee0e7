/*
 * Host-fed modem updates at the AT channel of a whole module: a delta image
 * stored through the modem's update area, applied at the next modem start
 * and erased before the next transfer; a full modem image written in the
 * modem's bootloader mode (reboot into it, bootloader segment, firmware
 * segments, reboot back); bad parameters, a refused delta image and a
 * bootloader segment signed for another modem, each answered with its
 * error and leaving the running modem firmware as it was; firmware whose
 * digest does not match, refused at its last block, after which the
 * module finds its way back into bootloader mode for a good image.
 */
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "dfu_at.h"
#include "sim_modem/bootloader.h"

using namespace dfu_at;

namespace {

constexpr const char *kNewUuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

std::vector<uint8_t> delta_image(size_t size, uint32_t magic) {
  std::vector<uint8_t> img(size);
  for (size_t i = 0; i < size; i++) {
    img[i] = static_cast<uint8_t>(i * 13 + 5);
  }
  const uint32_t len = static_cast<uint32_t>(size);
  std::memcpy(img.data(), &len, 4);
  std::memcpy(img.data() + 4, &magic, 4);
  std::memcpy(img.data() + 8, kNewUuid, 36);
  return img;
}

void start(ModuleHarness &m) {
  ModuleHarness::Options o;
  o.capture_console = true;
  m.start(o);
  ASSERT_TRUE(m.expect_line("Ready", 30000)) << m.received() << m.console();
}

/* The modem firmware version a normal start runs. */
std::string revision(ModuleHarness &m) {
  std::string rsp = at(m, "AT+CGMR");
  EXPECT_TRUE(ok(rsp)) << rsp;
  const size_t at = rsp.find("\r\n") == 0 ? 2 : 0;
  return rsp.substr(at, rsp.find("\r\n\r\nOK") - at);
}

/* Resets the module and waits for the start named by what. */
bool reset_into(ModuleHarness &m, const std::string &what) {
  m.clear_received();
  const uint32_t runs = m.runs();
  m.send_line("AT#XRESET");
  return m.wait_runs(runs + 1, 20000) && wait_for(m, what, 30000);
}

TEST(DfuModem, BadParametersAnswerErrorAndTestFormsListTheTypes) {
  ModuleHarness m;
  start(m);
  struct Case {
    const char *line;
    const char *answer;  // a text of the answer; ERROR cases end there
  };
  const Case cases[] = {
      {"AT#XDFUINIT=?", "\r\n#XDFUINIT: (0,1,2,3),<size>\r\n\r\nOK\r\n"},
      {"AT#XDFUWRITE=?", "\r\n#XDFUWRITE: (0,1,2,3),<addr>,<len>\r\n\r\nOK\r\n"},
      {"AT#XDFUAPPLY=?", "\r\n#XDFUAPPLY: (0,1,2,3)\r\n\r\nOK\r\n"},
      {"AT#XDFUINIT=4,100", "ERROR"},
      {"AT#XDFUINIT", "ERROR"},
      {"AT#XDFUINIT?", "ERROR"},
      {"AT#XDFUINIT=0", "ERROR"},               // no size
      {"AT#XDFUINIT=0,446465", "ERROR"},        // one byte more than the secondary slot
      {"AT#XDFUWRITE=0,0,0", "ERROR"},          // length 0
      {"AT#XDFUWRITE=0,0", "ERROR"},            // no length
      {"AT#XDFUWRITE=0,0,10,1", "ERROR"},       // one parameter too many
      {"AT#XDFUWRITE=5,0,10", "ERROR"},
      {"AT#XDFUAPPLY=7", "ERROR"},
      {"AT#XDFUAPPLYX=0", "ERROR"},
  };
  for (const Case &c : cases) {
    std::string rsp = at(m, c.line);
    EXPECT_NE(rsp.find(c.answer), std::string::npos) << c.line << ": " << rsp;
  }
  // The host is still in command mode after all of them.
  EXPECT_TRUE(ok(at(m, "AT"))) << m.received();
  m.stop();
}

TEST(DfuModem, DeltaImageAppliedAtTheNextStartAndARefusedOneLeavesNothing) {
  ModuleHarness m;
  start(m);
  const std::string area = m.flash_path() + ".dfu";

  // Not a delta image: the modem refuses the first chunk, the apply finds
  // nothing complete, and the chunk line carries -1 without ending data mode.
  std::vector<uint8_t> bad = delta_image(1500, 0x12345678);
  ASSERT_TRUE(ok(at(m, "AT#XDFUINIT=1,1500"))) << m.received();
  std::string rsp = write_chunk(m, 1, 0, bad.data(), 1000);
  EXPECT_NE(rsp.find("#XDATAMODE: 0"), std::string::npos) << rsp;
  EXPECT_NE(rsp.find(step(1, 1, -1)), std::string::npos) << rsp;
  rsp = at(m, "AT#XDFUAPPLY=1");
  EXPECT_TRUE(ok(rsp)) << rsp;
  ASSERT_TRUE(wait_for(m, step(1, 2, -1))) << m.received();
  EXPECT_EQ(first_line(area), "corvane-modem-dfu 1 - 0 0 0");

  // A good image in three chunks, the last one short of 1024.
  std::vector<uint8_t> img = delta_image(3000, 0x7544656D);
  ASSERT_TRUE(ok(at(m, "AT#XDFUINIT=1,3000"))) << m.received();
  ASSERT_TRUE(feed(m, 1, 0, img, 1024));
  rsp = at(m, "AT#XDFUAPPLY=1");
  EXPECT_TRUE(ok(rsp)) << rsp;
  ASSERT_TRUE(wait_for(m, step(1, 2, 0))) << m.received();
  EXPECT_EQ(first_line(area), "corvane-modem-dfu 1 - 0 1 3000");

  ASSERT_TRUE(reset_into(m, "Ready")) << m.received() << m.console();
  EXPECT_EQ(first_line(area), std::string("corvane-modem-dfu 1 ") + kNewUuid + " 1 0 3000");

  // The applied image is banked now: the next transfer erases the area first.
  EXPECT_TRUE(ok(at(m, "AT#XDFUINIT=1,3000", 60000))) << m.received();
  m.stop();
  const std::string &log = m.console();
  EXPECT_NE(log.find("Modem update OK, running new firmware"), std::string::npos) << log;
  const size_t pending = log.find("Delta DFU erase pending"), done = log.find("Delta DFU erase done");
  EXPECT_NE(pending, std::string::npos) << log;
  EXPECT_NE(done, std::string::npos) << log;
  EXPECT_LT(pending, done) << log;
  EXPECT_EQ(first_line(area), std::string("corvane-modem-dfu 1 ") + kNewUuid + " 0 0 0");
}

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
  start(m);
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

TEST(DfuModem, FullImageInBootloaderMode) {
  ModuleHarness m;
  start(m);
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
