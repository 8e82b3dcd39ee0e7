// Power loss during an update, through the whole module: an update staged in
// the secondary slot and requested with the boot-control API as the
// application does (a test swap; boot_request_tool at build time),
// then the boot that installs it cut after one flash write or erase after
// another. After each cut the module must boot a validated image and a later
// boot must finish the update, which then stays.
//
// The primary image: version 1.0.0 -> 2.0.0, swapped by mcuboot.
// The second stage: s1 build version 2, copied into s1 by the running s0
// mcuboot; keelboot then boots it.
//
// The cut points are taken from a reference run's flash operation log: every
// erase, every write into a trailer sector or the OTP, and the first word of
// each 1 KB chunk and the last word of each page of the bulk copies; the
// trailer writes are cut a second time torn (the cut in the middle of the
// write). BOOT_POWER_POINTS=0 takes all of them (scripts/boot-power-sweep.sh,
// over shards: test_shard.h); otherwise a fixed sample of the states the
// update passes through: the first operation whole and torn; the first,
// middle and last erase; the middle and last bulk-copy write; the middle
// trailer write torn; and for the swap the copy_done and image_ok writes
// (the ends of the trial boot window), whole and torn.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "module_harness.h"
#include "test_shard.h"

namespace {

constexpr uint32_t kPage = 0x1000;
constexpr uint32_t kPrimaryTrailer = 0x20000 + 0x6E000 - kPage;
constexpr uint32_t kSecondaryTrailer = 0x8E000 + 0x6D000 - kPage;
constexpr int kBootMs = 30000;

constexpr char kOld[] = "Hello from the primary slot, version 1.0.0";
constexpr char kNewApp[] = "Hello from the primary slot, version 2.0.0";

std::vector<std::string> images() {
  std::vector<std::string> out;
  std::stringstream ss(BOOT_IMAGES);
  for (std::string item; std::getline(ss, item, ':');) {
    out.push_back(item);
  }
  return out;
}

struct cut_point {
  uint32_t op;  // 1-based index among the installing run's writes and erases
  bool torn;
  char kind;
  uint32_t addr;
};

struct update_kind {
  const char *name;
  bool s1;
  const char *flash, *otp;
};

class UpdatePowerCut : public ::testing::TestWithParam<update_kind> {
 protected:
  void SetUp() override {
    s1_ = GetParam().s1;
    new_ = s1_ ? kOld : kNewApp;
    char dir[] = "/tmp/boot_update_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    reference_run();
  }

  void TearDown() override {
    std::remove((dir_ + "/ops.log").c_str());
    rmdir(dir_.c_str());
  }

  ModuleHarness::Options options() const {
    ModuleHarness::Options o;
    o.boot_images = images();
    o.flash_file = GetParam().flash;
    o.otp_file = GetParam().otp;
    o.capture_uart1 = true;
    return o;
  }

  /* The uncut update: its flash operations give the cut points. */
  void reference_run() {
    ModuleHarness h;
    ModuleHarness::Options o = options();
    o.flash_op_log = dir_ + "/ops.log";
    h.start(o);
    ASSERT_TRUE(h.expect_line(new_, kBootMs)) << h.uart1();
    h.stop();
    check_final(h);
    std::ifstream log(o.flash_op_log);
    uint32_t run, addr, index = 0;
    std::string kind;
    std::vector<cut_point> all;
    std::vector<size_t> erases, bulk, trailers;  // indexes into all
    while (log >> run >> kind >> std::hex >> addr >> std::dec) {
      if (run != 1) {
        continue;
      }
      index++;
      if (kind == "W" && addr == kPrimaryTrailer + kPage - 24) {
        copy_done_op_ = index;  // the swap's last step: copy_done
      }
      if (kind == "W" && addr == kPrimaryTrailer + kPage - 20 && copy_done_op_ != 0) {
        confirm_op_ = index;  // the new image's confirmation: image_ok
      }
      const bool erase = kind == "E";
      const bool trailer = (addr & ~(kPage - 1)) == kPrimaryTrailer || (addr & ~(kPage - 1)) == kSecondaryTrailer ||
                           addr >= 0xFF8000;
      if (erase || trailer || addr % 0x400 == 0 || addr % kPage == kPage - 4) {
        (erase ? erases : trailer ? trailers : bulk).push_back(all.size());
        all.push_back({index, false, kind[0], addr});
      }
      if (trailer && !erase) {
        all.push_back({index, true, kind[0], addr});
      }
    }
    total_ops_ = index;
    const char *env = std::getenv("BOOT_POWER_POINTS");
    const bool every = env != nullptr && std::atoi(env) == 0;
    std::vector<cut_point> chosen = every ? all : sample(all, erases, bulk, trailers);
    const test_shard shard = test_shard_from_env();
    for (size_t i = 0; i < chosen.size(); i++) {
      if (shard.takes(i)) {
        points_.push_back(chosen[i]);
      }
    }
    std::printf("%u flash operations in the installing run, %zu cut points, %zu taken%s\n", total_ops_, all.size(),
                points_.size(), every ? "" : " (the sample)");
    for (const cut_point &p : points_) {
      std::printf("  cut at %u: %c 0x%x%s\n", p.op, p.kind, p.addr, p.torn ? " torn" : "");
    }
  }

  /* The fixed sample (see the top of the file). A whole trailer write in
   * all is followed by its torn twin. */
  std::vector<cut_point> sample(const std::vector<cut_point> &all, const std::vector<size_t> &erases,
                                const std::vector<size_t> &bulk, const std::vector<size_t> &trailers) const {
    std::vector<size_t> pick;
    auto whole_and_torn = [&](size_t i) {
      pick.push_back(i);
      if (i + 1 < all.size() && all[i + 1].torn) {
        pick.push_back(i + 1);
      }
    };
    whole_and_torn(0);
    if (!erases.empty()) {
      pick.insert(pick.end(), {erases.front(), erases[erases.size() / 2], erases.back()});
    }
    if (!bulk.empty()) {
      pick.insert(pick.end(), {bulk[bulk.size() / 2], bulk.back()});
    }
    if (!trailers.empty()) {
      pick.push_back(trailers[trailers.size() / 2] + 1);  // its torn twin
    }
    for (size_t i : trailers) {
      if (all[i].op == copy_done_op_ || all[i].op == confirm_op_) {
        whole_and_torn(i);
      }
    }
    std::sort(pick.begin(), pick.end());
    pick.erase(std::unique(pick.begin(), pick.end()), pick.end());
    std::vector<cut_point> out;
    for (size_t i : pick) {
      out.push_back(all[i]);
    }
    return out;
  }

  /* After the update: the new image runs and, for the second stage, keelboot
   * booted s1 last and recorded version 2. */
  void check_final(const ModuleHarness &h) const {
    if (!s1_) {
      return;
    }
    std::string log = h.uart1();
    size_t at = log.rfind("Attempting to boot slot");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.compare(at, 26, "Attempting to boot slot 1."), 0) << log.substr(at);
    EXPECT_NE(log.find("Firmware version 2", at), std::string::npos) << log.substr(at);
  }

  bool s1_ = false;
  const char *new_ = nullptr;
  std::string dir_;
  uint32_t total_ops_ = 0, copy_done_op_ = 0, confirm_op_ = 0;
  std::vector<cut_point> points_;
};

TEST_P(UpdatePowerCut, EveryCutBootsAValidImageAndALaterBootFinishes) {
  const char *kNew = new_;
  ASSERT_FALSE(points_.empty());
  for (const cut_point &p : points_) {
    SCOPED_TRACE(::testing::Message() << "cut at operation " << p.op << " of " << total_ops_ << " (" << p.kind
                                      << " 0x" << std::hex << p.addr << std::dec << (p.torn ? ", torn" : "") << ")");
    ModuleHarness h;
    ModuleHarness::Options o = options();
    o.flash_power_cut_after = p.op;
    o.flash_power_cut_during = p.torn;
    h.start(o);
    /* The run after the cut boots a validated image, old or new. */
    ASSERT_TRUE(h.wait_runs(2, kBootMs));
    ASSERT_TRUE(h.expect_line("Hello from the primary slot", kBootMs)) << h.uart1();
    const std::string first = h.received();
    EXPECT_TRUE(first.find(kOld) != std::string::npos || first.find(kNew) != std::string::npos) << first;
    EXPECT_EQ(first.find("not confirmed"), std::string::npos) << first;
    /* A cut after the test swap completed (copy_done written) and before the
     * new image confirmed itself ends its trial boot: the next boot reverts
     * to the old image, which stays. Otherwise a later boot has the new
     * image, and it stays. */
    const bool trial_lost = !s1_ && copy_done_op_ != 0 && p.op >= copy_done_op_ && p.op < confirm_op_;
    const char *final_line = trial_lost ? kOld : kNew;
    if (trial_lost) {
      EXPECT_NE(first.find(kOld), std::string::npos) << first;
    }
    for (int boot = 0; boot < 2; boot++) {
      h.clear_received();
      h.reset();
      ASSERT_TRUE(h.expect_line(final_line, kBootMs)) << h.received() << h.uart1();
    }
    h.stop();
    if (!trial_lost) {
      check_final(h);
    }
    if (::testing::Test::HasFailure()) {
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Updates, UpdatePowerCut,
                         ::testing::Values(update_kind{"PrimaryImage", false, FLASH_APP, OTP_APP},
                                           update_kind{"SecondStage", true, FLASH_S1, OTP_S1}),
                         [](const ::testing::TestParamInfo<update_kind> &i) { return std::string(i.param.name); });

}  // namespace
