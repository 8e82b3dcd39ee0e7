/*
 * A modem delta update scheduled before the module starts: the modem core
 * finds it in its update area (the file beside the flash file), reports the
 * update's result at the first modem start, and the application logs the
 * outcome and still comes up ("Ready").
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "module_harness.h"
#include <unistd.h>

namespace {

constexpr const char *kNewUuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

/* The modem core's update-area file: a complete delta image, scheduled. */
void write_scheduled_area(const std::string &path) {
  std::vector<uint8_t> img(2000, 0x5A);
  const uint32_t len = static_cast<uint32_t>(img.size()), magic = 0x7544656D;
  std::memcpy(img.data(), &len, 4);
  std::memcpy(img.data() + 4, &magic, 4);
  std::memcpy(img.data() + 8, kNewUuid, 36);
  std::ofstream out(path, std::ios::binary);
  out << "corvane-modem-dfu 1 - 0 1 " << img.size() << '\n';
  out.write(reinterpret_cast<const char *>(img.data()), static_cast<std::streamsize>(img.size()));
}

std::string first_line(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  std::getline(in, line);
  return line;
}

struct Case {
  const char *result;   // scenario's start result for the applied image
  const char *log;      // what the application logs
  const char *area;     // the area file's first line afterwards
};

class ModemDfu : public ::testing::TestWithParam<Case> {};

TEST_P(ModemDfu, ResultReportedAtTheFirstModemStart) {
  const Case &c = GetParam();
  ModuleHarness m;
  ModuleHarness::Options o;
  o.capture_console = true;
  o.scenario = ::testing::TempDir() + std::to_string(getpid()) + "_modem_dfu.json";
  std::ofstream(o.scenario) << R"({"dfu": {"result": ")" << c.result << R"("}})";
  write_scheduled_area(m.flash_path() + ".dfu");
  m.start(o);
  ASSERT_TRUE(m.expect_line("Ready", 30000)) << m.received() << m.console();
  m.stop();
  EXPECT_NE(m.console().find(c.log), std::string::npos) << m.console();
  EXPECT_EQ(first_line(m.flash_path() + ".dfu"), c.area);
}

INSTANTIATE_TEST_SUITE_P(
    Results, ModemDfu,
    ::testing::Values(Case{"0x5500001", "Modem update OK, running new firmware",
                           "corvane-modem-dfu 1 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0 1 0 2000"},
                      Case{"0x4400005", "Modem update postponed, low voltage", "corvane-modem-dfu 1 - 0 1 2000"}));

}  // namespace
