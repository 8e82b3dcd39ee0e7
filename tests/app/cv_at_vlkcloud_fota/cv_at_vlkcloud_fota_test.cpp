// The cloud FOTA command's unit in virtual time, with the crash kit's cloud
// port, FOTA download and the modem's update area faked here and the AT
// host's output recorded: the discard of a partial modem image (the erase
// wait of 60 polls 1 s apart and its failures), the project key swaps and
// their lock, the start results, the download events, and a start refused
// while a download runs in stage INIT after an erase-done event.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "crashkit/platform.h"
#include "cv_main.h"
#include "cv_at_fota.h"
#include "cv_at_vlkcloud_fota.h"
#include "fota_download.h"
#include "host_record.h"
#include "rtos/kernel.h"
#include "vlk_cloud_coap_crashkit.h"
#include "vlk_cloud_download.h"
#include "vlk_modem_at.h"
#include "vlk_modem_delta_dfu.h"

namespace {

constexpr int kErasing = 17;

struct fakes {
  // Answers of the modem's offset query: {result, offset}; the last repeats.
  std::deque<std::pair<int, size_t>> offsets{{0, 0}};
  int erase_result = 0;
  int offset_queries = 0, erases = 0;
  int start_result = 1, url_result = 1;
  std::string start_calls;  // "app" / "mfw", in order
  bool active = false;      // fota_download_is_active
  int lock_depth = 0;
  // Seen by the port's request: the kit's key, the modem key, the lock.
  std::string api_key_seen, modem_key_seen = "unset";
  bool locked_seen = false;
  int requests = 0;
  const char *modem_key = nullptr;
  int download_ends = 0, callback_restores = 0, saves = 0;
};
fakes g;

void seen_by_request() {
  g.requests++;
  g.api_key_seen = g_mflt_http_client_config.api_key;
  g.modem_key_seen = g.modem_key != nullptr ? g.modem_key : "null";
  g.locked_seen = g.lock_depth > 0;
}

}  // namespace

sMfltHttpClientConfig g_mflt_http_client_config = {"kit-key", nullptr};

void memfault_zephyr_port_config_lock(void) { g.lock_depth++; }
void memfault_zephyr_port_config_unlock(void) { g.lock_depth--; }
int memfault_zephyr_port_coap_get_download_url(char **url) {
  seen_by_request();
  *url = g.url_result == 1 ? strdup("https://h/p") : nullptr;
  return g.url_result;
}
int memfault_zephyr_fota_modem_get_download_url(char **url) { return memfault_zephyr_port_coap_get_download_url(url); }
int memfault_zephyr_port_coap_release_download_url(char **url) {
  free(*url);
  *url = nullptr;
  return 0;
}
int memfault_zephyr_fota_app_start(void) {
  seen_by_request();
  g.start_calls += "app ";
  return g.start_result;
}
int memfault_zephyr_fota_modem_start(void) {
  seen_by_request();
  g.start_calls += "mfw ";
  return g.start_result;
}
void memfault_zephyr_fota_modem_project_key_set(const char *key) { g.modem_key = key; }
void vlk_cloud_download_end(void) { g.download_ends++; }
int fota_download_cancel(void) { return -EAGAIN; }
bool fota_download_is_active(void) { return g.active; }
int vlk_modem_delta_dfu_offset(size_t *offset) {
  g.offset_queries++;
  const auto answer = g.offsets.front();
  if (g.offsets.size() > 1) {
    g.offsets.pop_front();
  }
  *offset = answer.second;
  return answer.first;
}
int vlk_modem_delta_dfu_erase(void) {
  g.erases++;
  return g.erase_result;
}
int cv_at_fota_register_callback(void) {
  g.callback_restores++;
  return 0;
}
int cv_settings_fota_save(void) {
  g.saves++;
  return 0;
}
modem_pipe *cv_at_host_get_urc_pipe(void) { return nullptr; }
// The AT utility layer's way to the modem: the unit never takes it.
int vlk_modem_at_cmd(void *, size_t, const char *, ...) { return -EPERM; }
int vlk_modem_at_scanf(const char *, const char *, ...) { return -EPERM; }

namespace {

std::function<void()> g_body;

// Clean fakes and an idle unit: the blocking work of the case before has
// ended, the FOTA state is reset.
void fresh() {
  (void)k_work_queue_drain(&cv_blocking_work_q, false);
  g = fakes{};
  cv_fota_init_state();
  host_record::clear();
}

// One kernel run in virtual time with the application's queues.
void run(std::function<void()> body) {
  g_body = std::move(body);
  const int rc = rtos_kernel_run(
      [] {
        host_record::start_queues();
        fresh();
        g_body();
        fresh();
        return 0;
      },
      RTOS_TIME_VIRTUAL);
  EXPECT_EQ(rc, 0);
}

int command(const std::string &line) { return host_record::run(handle_at_vlk_cloud_fota, line); }

// Lets the blocking work run until the unit is idle again (bounded).
void settle(int max_s = 120) {
  for (int i = 0; i < max_s * 10 && (cv_fota_stage != FOTA_STAGE_INIT || !host_record::lines().size()); i++) {
    k_sleep(K_MSEC(100));
  }
  k_sleep(K_MSEC(10));
}

std::string urcs() {
  std::string out;
  for (const std::string &l : host_record::lines()) {
    out += l;
  }
  return out;
}

std::string urc(const std::string &fields) { return "\r\n#XVLKCLOUDFOTA: " + fields + "\r\n"; }

struct erase_case {
  const char *what;
  std::deque<std::pair<int, size_t>> offsets;  // answers in order, the last repeats
  int erase_result;
  std::string output;  // URCs of the command
  int erases;
  bool started;
  int64_t min_ms, max_ms;  // time the command took
};

TEST(VlkCloudFota, PartialModemImageDiscard) {
  const erase_case cases[] = {
      {"partial image erased", {{0, 4097}, {kErasing, 0}, {5, 0}, {0, 0}}, 0, urc("2,0") + urc("3,0"), 1, true,
       3000, 3500},
      {"erase started already", {{kErasing, 0}, {0, 0}}, 0, urc("2,0") + urc("3,0"), 0, true, 1000, 1500},
      {"erase answered 17", {{0, 1}, {0, 0}}, kErasing, urc("2,0") + urc("3,0"), 1, true, 1000, 1500},
      {"whole blocks: kept", {{0, 4096}}, 0, "", 0, true, 0, 100},
      {"dirty area: left to the download", {{0, 0x280000}}, 0, "", 0, true, 0, 100},
      {"offset unknown", {{-5, 0}}, 0, "", 0, true, 0, 100},
      {"erase refused by the modem", {{0, 4097}}, 3, urc("0,1,-5"), 1, false, 0, 100},
      {"erase failed in the library", {{0, 4097}}, -116, urc("0,1,-116"), 1, false, 0, 100},
      {"poll failed", {{0, 4097}, {kErasing, 0}, {9, 0}}, 0, urc("2,0") + urc("0,1,-5"), 1, false, 2000, 2500},
      {"never done", {{0, 4097}, {kErasing, 0}}, 0, urc("2,0") + urc("0,1,-62"), 1, false, 60000, 60500},
  };
  run([&cases] {
  for (const erase_case &c : cases) {
    SCOPED_TRACE(c.what);
    {
      fresh();
      g.offsets = c.offsets;
      g.erase_result = c.erase_result;
      const int64_t t0 = k_uptime_get();
      ASSERT_EQ(command("AT#XVLKCLOUDFOTA=2,\"mfw-key\""), 0);
      // The update waits while erasing; a started download stays busy.
      for (int i = 0; i < 700 && g.start_calls.empty() && cv_fota_stage != FOTA_STAGE_INIT; i++) {
        k_sleep(K_MSEC(100));
      }
      const int64_t took = k_uptime_get() - t0;
      EXPECT_EQ(urcs(), c.output);
      EXPECT_EQ(g.erases, c.erases);
      EXPECT_EQ(g.start_calls, c.started ? "mfw " : "");
      EXPECT_GE(took, c.min_ms);
      EXPECT_LE(took, c.max_ms);
      if (c.started) {
        EXPECT_EQ(cv_fota_stage, FOTA_STAGE_DOWNLOAD);
        EXPECT_EQ(cv_fota_type, CV_FOTA_TYPE_MFW);
        EXPECT_TRUE(cv_fota_vlkcloud);
      } else {
        EXPECT_EQ(cv_fota_stage, FOTA_STAGE_INIT);
        EXPECT_EQ(cv_fota_type, CV_FOTA_TYPE_NONE);
      }
    }
  }
  // 60 polls one second apart: the first query and 60 more.
  fresh();
  g.offsets = {{0, 4097}, {kErasing, 0}};
  ASSERT_EQ(command("AT#XVLKCLOUDFOTA=2"), 0);
  settle();
  EXPECT_EQ(g.offset_queries, 61);
  });
}

// Application requests get the command's key (or the kit's) under the
// port's configuration lock and leave the kit's key as it was; modem
// requests get theirs as the modem key, null afterwards.
TEST(VlkCloudFota, ProjectKeySwaps) {
  struct key_case {
    std::string line;
    std::string api_key, modem_key;
    bool app;
  } cases[] = {
      {"AT#XVLKCLOUDFOTA=4,\"app-key\"", "app-key", "null", true},
      {"AT#XVLKCLOUDFOTA=4", "kit-key", "null", true},
      {"AT#XVLKCLOUDFOTA=4,", "kit-key", "null", true},
      {"AT#XVLKCLOUDFOTA=1,\"app-key\"", "app-key", "null", true},
      {"AT#XVLKCLOUDFOTA=6,\"mfw-key\"", "kit-key", "mfw-key", false},
      {"AT#XVLKCLOUDFOTA=6", "kit-key", "null", false},
      {"AT#XVLKCLOUDFOTA=2,\"mfw-key\"", "kit-key", "mfw-key", false},
  };
  run([&cases] {
  for (const key_case &c : cases) {
    SCOPED_TRACE(c.line);
    {
      fresh();
      g.start_result = 0;
      ASSERT_EQ(command(c.line), 0);
      settle();
      EXPECT_EQ(g.api_key_seen, c.api_key);
      EXPECT_EQ(g.modem_key_seen, c.modem_key);
      if (c.app) {
        EXPECT_TRUE(g.locked_seen) << "application requests hold the lock";
      }
      EXPECT_EQ(g.lock_depth, 0);
      EXPECT_STREQ(g_mflt_http_client_config.api_key, "kit-key");
      EXPECT_EQ(g.modem_key, nullptr);
    }
  }
  });
}

// What each start result reports, and that a failed start gives FOTA
// download back to "#XFOTA".
TEST(VlkCloudFota, StartAndCheckResults) {
  struct result_case {
    const char *line;
    int result;
    std::string output;
    int restores;
    uint8_t stage_after;
  } cases[] = {
      {"AT#XVLKCLOUDFOTA=1", 1, "", 0, FOTA_STAGE_DOWNLOAD},
      {"AT#XVLKCLOUDFOTA=1", 0, urc("0,0,0"), 0, FOTA_STAGE_INIT},
      {"AT#XVLKCLOUDFOTA=1", -16, urc("0,1,-16"), 1, FOTA_STAGE_INIT},
      {"AT#XVLKCLOUDFOTA=4", 1, urc("0,0,1"), 0, FOTA_STAGE_INIT},
      {"AT#XVLKCLOUDFOTA=4", 0, urc("0,0,0"), 0, FOTA_STAGE_INIT},
      {"AT#XVLKCLOUDFOTA=6", -1, urc("0,1,-1"), 0, FOTA_STAGE_INIT},
  };
  run([&cases] {
  for (const result_case &c : cases) {
    SCOPED_TRACE(std::string(c.line) + " -> " + std::to_string(c.result));
    {
      fresh();
      g.start_result = g.url_result = c.result;
      ASSERT_EQ(command(c.line), 0);
      EXPECT_EQ(command(c.line), -EBUSY) << "busy until it reports";
      for (int i = 0; i < 50 && (g.requests == 0 || cv_fota_stage != c.stage_after || urcs() != c.output); i++) {
        k_sleep(K_MSEC(100));
      }
      EXPECT_EQ(g.requests, 1);
      EXPECT_EQ(urcs(), c.output);
      EXPECT_EQ(g.callback_restores, c.restores);
      EXPECT_EQ(cv_fota_stage, c.stage_after);
    }
  }
  });
}

// The download events as URCs and state, and the end of the download.
TEST(VlkCloudFota, DownloadEvents) {
  struct end_case {
    fota_download_evt_id id;
    int cause;
    std::string output;
  } ends[] = {
      {FOTA_DOWNLOAD_EVT_ERROR, FOTA_DOWNLOAD_ERROR_CAUSE_DOWNLOAD_FAILED, urc("1,1,2")},
      {FOTA_DOWNLOAD_EVT_CANCELLED, 0, urc("1,2")},
  };
  run([&ends] {
    auto event = [](fota_download_evt_id id, int value = 0) {
      fota_download_evt e{};
      e.id = id;
      e.progress = value;
      memfault_fota_download_callback(&e);
    };
    ASSERT_EQ(command("AT#XVLKCLOUDFOTA=1,\"k\""), 0);
    settle(2);
    event(FOTA_DOWNLOAD_EVT_PROGRESS, 40);
    EXPECT_EQ(cv_fota_info, 40);
    event(FOTA_DOWNLOAD_EVT_ERASE_TIMEOUT);
    event(FOTA_DOWNLOAD_EVT_FINISHED);
    EXPECT_EQ(urcs(), urc("1,0,40") + urc("4,0"));
    EXPECT_EQ(cv_fota_stage, FOTA_STAGE_ACTIVATE);
    EXPECT_EQ(cv_fota_type, CV_FOTA_TYPE_APP);
    EXPECT_TRUE(cv_fota_vlkcloud);
    EXPECT_EQ(g.saves, 1) << "type and cloud flag kept for the report after the reset";
    EXPECT_EQ(g.download_ends, 1);
    EXPECT_EQ(g.callback_restores, 1);

    for (const end_case &c : ends) {
      fresh();
      ASSERT_EQ(command("AT#XVLKCLOUDFOTA=2"), 0);
      settle(2);
      host_record::clear();
      event(c.id, c.cause);
      EXPECT_EQ(urcs(), c.output);
      EXPECT_EQ(cv_fota_stage, FOTA_STAGE_INIT);
      EXPECT_EQ(cv_fota_type, CV_FOTA_TYPE_NONE);
      EXPECT_FALSE(cv_fota_vlkcloud);
      EXPECT_EQ(g.download_ends, 1);
      EXPECT_EQ(g.callback_restores, 1);
      EXPECT_EQ(g.saves, 0);
    }
  });
}

// An erase-done event of a running modem download leaves the stage at INIT
// until its next progress: a check then would reset the running update's
// state when it ends, and its outcome would never be reported.
TEST(VlkCloudFota, NoStartWhileADownloadRunsAfterEraseDone) {
  run([] {
    ASSERT_EQ(command("AT#XVLKCLOUDFOTA=2"), 0);
    settle(2);
    g.active = true;
    fota_download_evt e{};
    e.id = FOTA_DOWNLOAD_EVT_ERASE_DONE;
    memfault_fota_download_callback(&e);
    ASSERT_EQ(cv_fota_stage, FOTA_STAGE_INIT);
    for (const char *line : {"AT#XVLKCLOUDFOTA=4", "AT#XVLKCLOUDFOTA=6", "AT#XVLKCLOUDFOTA=1"}) {
      EXPECT_EQ(command(line), -EBUSY) << line;
    }
    settle(2);
    EXPECT_EQ(cv_fota_type, CV_FOTA_TYPE_MFW);
    EXPECT_TRUE(cv_fota_vlkcloud);
  });
}

}  // namespace
