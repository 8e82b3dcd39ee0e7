// The settings store on a RAM-backed flash: handler dispatch, save, delete,
// limits, compaction, persistence over restarts, and power cuts at every
// flash write and erase of a save.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "coverage_dump.h"
#include "kernel_run_end.h"
#include "rtos/flash_map.h"
#include "rtos/kernel.h"
#include "rtos/settings.h"

namespace {

/* ----------------------------------------------------------- the flash */

constexpr size_t kFlashSize = 0x100000;
constexpr size_t kAreaOff = 0xFE000;
constexpr size_t kAreaSize = 0x2000;

uint8_t g_mem[kFlashSize];
flash_ram_data g_flash_data{g_mem, kFlashSize};
FLASH_RAM_DEFINE(test_flash, FLASH_CONTROLLER_NAME, &g_flash_data);

const device *flash_dev() { return DEVICE_GET(test_flash); }

using Area = std::vector<uint8_t>;
Area area_get() { return Area(g_mem + kAreaOff, g_mem + kAreaOff + kAreaSize); }
void area_set(const Area &a) { std::memcpy(g_mem + kAreaOff, a.data(), kAreaSize); }
void area_fill(uint8_t b) { std::memset(g_mem + kAreaOff, b, kAreaSize); }

/* ------------------------------------------------------------- a boot */

std::function<void()> g_body;

// One start of the module: the store forgets its RAM state, power is back,
// and body runs as the main thread of a fresh kernel run (virtual time).
test_kernel::run_end boot(std::function<void()> body,
                          const std::source_location &where = std::source_location::current()) {
  settings_test_reset();
  flash_ram_power_restore(flash_dev());
  g_body = std::move(body);
  const int code = rtos_kernel_run(
      [] {
        g_body();
        return 0;
      },
      RTOS_TIME_VIRTUAL);
  return {code, where};
}

// Every test body runs in a child process of its own, which starts with a
// copy of the test's state (the flash included). Each kernel run leaves its
// host threads parked for good, so one process can hold only a few hundred
// runs (fewer under AddressSanitizer), and qemu's user-mode emulator cannot
// fork a process that has live threads: the parent never starts a kernel.
// Within a child, a restart is settings_test_reset() and a new kernel run.
constexpr int kChildFailed = 1;
constexpr int kChildDone = 2;  // a loop's index is past its end
int g_child_exit;              // what the child reports when nothing failed

// Runs fn in a child; returns its exit code (-1 when it did not exit).
int in_child(const std::function<void()> &fn) {
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    g_child_exit = 0;
    fn();
    std::fflush(stdout);
    std::fflush(stderr);
    test_coverage_dump();
    _exit(::testing::Test::HasFailure() ? kChildFailed : g_child_exit);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

// Runs a test body (a braced block) in a child.
#define IN_CHILD(...) EXPECT_EQ(in_child([&] __VA_ARGS__), 0)

/* ---------------------------------------------------------- handlers */

using Values = std::map<std::string, std::string>;
Values g_seen;                   // full key -> value delivered by a load
std::vector<std::string> g_log;  // "set <tree> <key>" and "commit <tree>"

int record_set(const char *tree, const char *key, size_t len, settings_read_cb read_cb, void *arg) {
  std::string value(len, '\0');
  EXPECT_EQ(read_cb(arg, value.data(), len), static_cast<ssize_t>(len));
  g_seen[key != nullptr ? std::string(tree) + "/" + key : std::string(tree)] = value;
  g_log.push_back(std::string("set ") + tree + " " + (key != nullptr ? key : "(null)"));
  return 0;
}

#define TEST_HANDLER(var, tree)                                                                            \
  settings_handler var = {                                                                                 \
      tree,                                                                                                \
      nullptr,                                                                                             \
      [](const char *k, size_t l, settings_read_cb cb, void *a) { return record_set(tree, k, l, cb, a); }, \
      [] {                                                                                                 \
        g_log.push_back("commit " tree);                                                                   \
        return 0;                                                                                          \
      },                                                                                                   \
      nullptr,                                                                                             \
      nullptr}

TEST_HANDLER(g_cv, "cv");
TEST_HANDLER(g_obs, "cv/obs");
TEST_HANDLER(g_prov, "provisioning");
TEST_HANDLER(g_t, "t");
TEST_HANDLER(g_pl, "pl");

// A handler registered at link time, like the cloud's "vlk_cloud/fota".
int fota_set(const char *key, size_t len, settings_read_cb cb, void *arg) {
  return record_set("vlk_cloud/fota", key, len, cb, arg);
}
SETTINGS_STATIC_HANDLER_DEFINE(test_fota, "vlk_cloud/fota", nullptr, fota_set, nullptr, nullptr);

void register_all() {
  for (settings_handler *h : {&g_cv, &g_obs, &g_prov, &g_t, &g_pl}) {
    EXPECT_EQ(settings_register(h), 0) << h->name;
  }
}

int save(const std::string &key, const std::string &value) {
  return settings_save_one(key.c_str(), value.data(), value.size());
}

Values load_all() {
  g_seen.clear();
  EXPECT_EQ(settings_load(), 0);
  return g_seen;
}

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    area_fill(0xFF);
    g_seen.clear();
    g_log.clear();
  }
};

/* ------------------------------------------------------------- basics */

TEST_F(Settings, EmptyStoreLoadsNothingAndCommits) {
  IN_CHILD({
    boot([] {
      EXPECT_EQ(settings_subsys_init(), 0);
      EXPECT_EQ(settings_subsys_init(), 0);  // idempotent
      register_all();
      EXPECT_EQ(settings_load_subtree("cv"), 0);
      EXPECT_TRUE(g_seen.empty());
      EXPECT_EQ(g_log, (std::vector<std::string>{"commit cv", "commit cv/obs"}));
    });
    // Loading wrote nothing.
    EXPECT_EQ(area_get(), Area(kAreaSize, 0xFF));
  });
}

TEST_F(Settings, Registration) {
  IN_CHILD({
    boot([] {
      EXPECT_EQ(settings_subsys_init(), 0);
      EXPECT_EQ(settings_register(&g_cv), 0);
      EXPECT_EQ(settings_register(&g_cv), -EALREADY);  // a repeated registration
      static TEST_HANDLER(other_cv, "cv");
      EXPECT_EQ(settings_register(&other_cv), -EEXIST);
      static TEST_HANDLER(other_fota, "vlk_cloud/fota");
      EXPECT_EQ(settings_register(&other_fota), -EEXIST);  // taken by the static handler
      EXPECT_EQ(settings_register(nullptr), -EINVAL);
      EXPECT_EQ(settings_register(&g_obs), 0);
      EXPECT_EQ(settings_register(&g_obs), -EALREADY);
      EXPECT_EQ(settings_subsys_init(), 0);
    });
    // A restart forgets dynamic registrations.
    boot([] { EXPECT_EQ(settings_register(&g_cv), 0); });
  });
}

TEST_F(Settings, LongestPrefixDispatch) {
  IN_CHILD({
    boot([] {
      register_all();
      EXPECT_EQ(save("cv/fota_type", "\x02"), 0);
      EXPECT_EQ(save("cv/obs/auto", "\x01"), 0);
      EXPECT_EQ(save("cv/obs/key", "project"), 0);
      EXPECT_EQ(save("cv/other/deep", "d"), 0);
      EXPECT_EQ(save("cv", "itself"), 0);
      EXPECT_EQ(save("cvx/y", "no handler"), 0);
      EXPECT_EQ(save("vlk_cloud/fota/job", "job-1"), 0);
      EXPECT_EQ(save("provisioning/interval-sec", "60"), 0);
    });
    boot([] {
      register_all();
      EXPECT_EQ(settings_load_subtree("cv"), 0);
      EXPECT_EQ(g_log, (std::vector<std::string>{"set cv fota_type", "set cv/obs auto", "set cv/obs key",
                                                 "set cv other/deep", "set cv (null)", "commit cv", "commit cv/obs"}));
      EXPECT_EQ(g_seen, (Values{{"cv/fota_type", "\x02"},
                                {"cv/obs/auto", "\x01"},
                                {"cv/obs/key", "project"},
                                {"cv/other/deep", "d"},
                                {"cv", "itself"}}));

      g_log.clear();
      g_seen.clear();
      EXPECT_EQ(settings_load_subtree("cv/obs"), 0);
      EXPECT_EQ(g_log, (std::vector<std::string>{"set cv/obs auto", "set cv/obs key", "commit cv/obs"}));

      g_log.clear();
      g_seen.clear();
      EXPECT_EQ(settings_load_subtree("vlk_cloud"), 0);
      EXPECT_EQ(g_seen, (Values{{"vlk_cloud/fota/job", "job-1"}}));

      // "cvx" is not under "cv"; the whole store reaches every handler.
      EXPECT_EQ(load_all().size(), 7u);
      EXPECT_EQ(g_seen.count("cvx/y"), 0u);
    });
  });
}

TEST_F(Settings, LoadOfASubtreeCommitsTheHandlerThatGotItsKeys) {
  IN_CHILD({
    boot([] {
      EXPECT_EQ(settings_register(&g_cv), 0);  // no "cv/obs" handler
      EXPECT_EQ(save("cv/obs/auto", "\x01"), 0);
      EXPECT_EQ(settings_load_subtree("cv/obs"), 0);
      EXPECT_EQ(g_log, (std::vector<std::string>{"set cv obs/auto", "commit cv"}));
    });
  });
}

TEST_F(Settings, SaveOverwriteDeletePersist) {
  IN_CHILD({
    boot([] {
      register_all();
      EXPECT_EQ(save("t/a", "one"), 0);
      EXPECT_EQ(save("t/b", "two"), 0);
      EXPECT_EQ(save("t/c", "three"), 0);
    });
    boot([] {
      register_all();
      EXPECT_EQ(load_all(), (Values{{"t/a", "one"}, {"t/b", "two"}, {"t/c", "three"}}));
      EXPECT_EQ(save("t/a", "uno"), 0);
      EXPECT_EQ(settings_delete("t/b"), 0);
      EXPECT_EQ(settings_save_one("t/c", nullptr, 0), 0);  // a zero-length value deletes
      EXPECT_EQ(settings_delete("t/never"), 0);
      EXPECT_EQ(load_all(), (Values{{"t/a", "uno"}}));
    });
    boot([] {
      register_all();
      EXPECT_EQ(load_all(), (Values{{"t/a", "uno"}}));
      EXPECT_EQ(save("t/b", "back"), 0);
      EXPECT_EQ(load_all(), (Values{{"t/a", "uno"}, {"t/b", "back"}}));
    });
  });
}

TEST_F(Settings, UnchangedValueWritesNothing) {
  IN_CHILD({
    boot([] {
      EXPECT_EQ(save("t/a", "same"), 0);
      uint32_t ops = flash_ram_op_count(flash_dev());
      EXPECT_EQ(save("t/a", "same"), 0);
      EXPECT_EQ(settings_delete("t/absent"), 0);
      EXPECT_EQ(flash_ram_op_count(flash_dev()), ops);
      EXPECT_EQ(save("t/a", "diff"), 0);
      EXPECT_EQ(flash_ram_op_count(flash_dev()), ops + 1);
    });
  });
}

TEST_F(Settings, Limits) {
  IN_CHILD({
    const std::string max_name = "t/" + std::string(SETTINGS_MAX_NAME_LEN - 2, 'n');
    const std::string max_value(SETTINGS_MAX_VAL_LEN, '\xA5');
    boot([&] {
      register_all();
      EXPECT_EQ(save(max_name, max_value), 0);
      EXPECT_EQ(save(max_name + "x", "v"), -ENAMETOOLONG);
      EXPECT_EQ(save("t/big", std::string(SETTINGS_MAX_VAL_LEN + 1, 'b')), -EINVAL);
      EXPECT_EQ(settings_save_one(nullptr, "v", 1), -EINVAL);
      EXPECT_EQ(settings_save_one("", "v", 1), -EINVAL);
      EXPECT_EQ(settings_save_one("t/null", nullptr, 3), -EINVAL);
      std::string binary("\0\xFF\0\x01", 4);
      EXPECT_EQ(save("t/bin", binary), 0);
      EXPECT_EQ(load_all(), (Values{{max_name, max_value}, {"t/bin", binary}}));
    });
  });
}

// read_cb gives at most the stored length, and less when asked for less.
TEST_F(Settings, ReadCallbackLengths) {
  IN_CHILD({
    static std::vector<ssize_t> reads;
    static settings_handler h = {"r",
                                 nullptr,
                                 [](const char *, size_t len, settings_read_cb cb, void *arg) -> int {
                                   char buf[16];
                                   reads.push_back(static_cast<ssize_t>(len));
                                   reads.push_back(cb(arg, buf, 2));
                                   reads.push_back(cb(arg, buf, sizeof(buf)));
                                   EXPECT_EQ(std::string(buf, 5), "hello");
                                   return 0;
                                 },
                                 nullptr,
                                 nullptr,
                                 nullptr};
    reads.clear();
    boot([] {
      EXPECT_EQ(settings_register(&h), 0);
      EXPECT_EQ(save("r/k", "hello"), 0);
      EXPECT_EQ(settings_load_subtree("r"), 0);
    });
    EXPECT_EQ(reads, (std::vector<ssize_t>{5, 2, 5}));
  });
}

TEST_F(Settings, ExportSaveAndCommitAll) {
  IN_CHILD({
    static settings_handler exp = {"e",
                                   nullptr,
                                   nullptr,
                                   [] {
                                     g_log.push_back("commit e");
                                     return 0;
                                   },
                                   [](int (*export_func)(const char *, const void *, size_t)) {
                                     int err = export_func("e/x", "ex", 2);
                                     return err != 0 ? err : export_func("e/y", "why", 3);
                                   },
                                   nullptr};
    boot([] {
      register_all();
      EXPECT_EQ(settings_register(&exp), 0);
      EXPECT_EQ(settings_save(), 0);
      g_log.clear();
      EXPECT_EQ(settings_commit(), 0);
      EXPECT_EQ(g_log, (std::vector<std::string>{"commit cv", "commit cv/obs", "commit provisioning", "commit t",
                                                 "commit pl", "commit e"}));
    });
    boot([] {
      static TEST_HANDLER(e, "e");
      EXPECT_EQ(settings_register(&e), 0);
      EXPECT_EQ(load_all(), (Values{{"e/x", "ex"}, {"e/y", "why"}}));
    });
  });
}

// Many more bytes than a page: the log compacts again and again.
TEST_F(Settings, ManyWritesCompact) {
  IN_CHILD({
    Values model;
    for (int round = 0; round < 8; round++) {
      boot([&] {
        register_all();
        EXPECT_EQ(load_all(), model);
        for (int i = 0; i < 150; i++) {
          int n = round * 150 + i;
          std::string key = "t/k" + std::to_string(n % 23);
          std::string value(static_cast<size_t>(n * 37 % 200) + 1, static_cast<char>('a' + n % 26));
          if (n % 17 == 0) {
            ASSERT_EQ(settings_delete(key.c_str()), 0);
            model.erase(key);
          } else {
            ASSERT_EQ(save(key, value), 0) << n;
            model[key] = value;
          }
        }
        EXPECT_EQ(load_all(), model);
      });
    }
  });
}

// A full store refuses a write that does not fit and keeps what it holds.
TEST_F(Settings, FullStoreGivesENOSPC) {
  IN_CHILD({
    Values model;
    boot([&] {
      register_all();
      const std::string big(SETTINGS_MAX_VAL_LEN, 'F');
      int i = 0;
      int err;
      while ((err = save("t/f" + std::to_string(i), big)) == 0) {
        model["t/f" + std::to_string(i)] = big;
        i++;
      }
      EXPECT_EQ(err, -ENOSPC);
      EXPECT_GT(i, 10);
      EXPECT_EQ(load_all(), model);
      // Replacing a value by one of the same size still fits.
      EXPECT_EQ(save("t/f0", std::string(SETTINGS_MAX_VAL_LEN, 'G')), 0);
      model["t/f0"] = std::string(SETTINGS_MAX_VAL_LEN, 'G');
    });
    boot([&] {
      register_all();
      EXPECT_EQ(load_all(), model);
      EXPECT_EQ(settings_delete("t/f1"), 0);
      model.erase("t/f1");
      EXPECT_EQ(save("t/new", "fits now"), 0);
      model["t/new"] = "fits now";
      EXPECT_EQ(load_all(), model);
    });
  });
}

// A partition holding something else (here: all zero) is formatted by the
// first write.
TEST_F(Settings, ForeignContentIsFormatted) {
  IN_CHILD({
    area_fill(0x00);
    boot([] {
      register_all();
      EXPECT_EQ(load_all(), Values{});
      EXPECT_EQ(save("t/a", "1"), 0);
    });
    boot([] {
      register_all();
      EXPECT_EQ(load_all(), (Values{{"t/a", "1"}}));
    });
  });
}

// One thread's save waits while another's load is inside a handler.
TEST_F(Settings, SavesWaitForALoadInProgress) {
  IN_CHILD({
    static k_thread thread;
    static K_THREAD_STACK_DEFINE(stack, 1024);
    static settings_handler slow = {"s",
                                    nullptr,
                                    [](const char *, size_t, settings_read_cb, void *) -> int {
                                      g_log.push_back("set s begins");
                                      k_msleep(10);
                                      g_log.push_back("set s ends");
                                      return 0;
                                    },
                                    nullptr,
                                    nullptr,
                                    nullptr};
    boot([] {
      EXPECT_EQ(settings_register(&slow), 0);
      EXPECT_EQ(save("s/k", "v"), 0);
      k_thread_create(
          &thread, stack, 1024,
          [](void *, void *, void *) {
            k_msleep(5);
            g_log.push_back("save starts");
            EXPECT_EQ(save("s/k", "w"), 0);
            g_log.push_back("save done");
          },
          nullptr, nullptr, nullptr, 5, 0, K_NO_WAIT);
      EXPECT_EQ(settings_load_subtree("s"), 0);
      g_log.push_back("load done");
      k_msleep(20);
    });
    EXPECT_EQ(g_log, (std::vector<std::string>{"set s begins", "save starts", "set s ends", "load done", "save done"}));
  });
}

/* --------------------------------------------------------- power loss */

using Op = std::pair<std::string, std::string>;  // key, value ("" deletes)

// Checks that got is the state before the interrupted save (committed) or
// after it (committed with pending applied); nothing else.
void expect_old_or_new(const Values &got, const Values &committed, const std::optional<Op> &pending) {
  Values after = committed;
  if (pending) {
    if (pending->second.empty()) {
      after.erase(pending->first);
    } else {
      after[pending->first] = pending->second;
    }
  }
  EXPECT_TRUE(got == committed || got == after);
}

// After a cut: restart, every key is old or new, further saves work, and
// they persist over one more restart.
void check_after_cut(const Values &committed, const std::optional<Op> &pending, const std::string &tag) {
  Values expected;
  boot([&] {
    register_all();
    Values got = load_all();
    expect_old_or_new(got, committed, pending);
    expected = got;
    const std::string big(SETTINGS_MAX_VAL_LEN, 'Z');
    ASSERT_EQ(save("pl/after", tag), 0);
    ASSERT_EQ(save("pl/k0", big), 0);
    ASSERT_EQ(save("pl/k1", tag + "!"), 0);
    expected["pl/after"] = tag;
    expected["pl/k0"] = big;
    expected["pl/k1"] = tag + "!";
    EXPECT_EQ(load_all(), expected);
  });
  boot([&] {
    register_all();
    EXPECT_EQ(load_all(), expected);
  });
}

int apply(const Op &op) { return save(op.first, op.second); }

void apply_model(Values &model, const Op &op) {
  if (op.second.empty()) {
    model.erase(op.first);
  } else {
    model[op.first] = op.second;
  }
}

// Cut points checked per child process: 3 kernel runs each.
constexpr uint32_t kCutsPerChild = 12;

// Runs ops with the power cut during flash operation n from the start of
// the run (0: no cut). Returns the state made by the saves that completed,
// with the interrupted save in *pending; *compactions counts the saves that
// took more than one flash operation, *total the operations done.
Values run_cut(const Values &start, const std::vector<Op> &ops, uint32_t n, std::optional<Op> *pending,
               int *compactions = nullptr, uint32_t *total = nullptr) {
  Values committed = start;
  pending->reset();
  boot([&] {
    register_all();
    const uint32_t first = flash_ram_op_count(flash_dev());
    if (n != 0) {
      flash_ram_power_cut_after(flash_dev(), n);
    }
    for (const Op &op : ops) {
      const uint32_t before = flash_ram_op_count(flash_dev());
      int rc = apply(op);
      if (compactions != nullptr && flash_ram_op_count(flash_dev()) - before > 1) {
        ++*compactions;
      }
      if (pending->has_value()) {
        EXPECT_NE(rc, 0) << "a save succeeded after the power was cut";
      } else if (rc == 0) {
        apply_model(committed, op);
      } else {
        *pending = op;
      }
    }
    if (total != nullptr) {
      *total = flash_ram_op_count(flash_dev()) - first;
    }
  });
  return committed;
}

// The state before the scenario: eight keys (one deleted), then updates
// until the page is close to full. Returns the stored values.
Values prefill() {
  Values start;
  boot([&] {
    register_all();
    for (int i = 0; i < 8; i++) {
      Op op{"pl/k" + std::to_string(i), "init" + std::to_string(i)};
      ASSERT_EQ(apply(op), 0);
      apply_model(start, op);
    }
    ASSERT_EQ(settings_delete("pl/k7"), 0);
    start.erase("pl/k7");
    for (int i = 0; i < 12; i++) {
      Op op{"pl/k" + std::to_string(i % 3), std::string(240, static_cast<char>('p' + i))};
      ASSERT_EQ(apply(op), 0);
      apply_model(start, op);
    }
  });
  return start;
}

// The scenario: big and small updates, deletes and new keys, across at
// least two compactions.
std::vector<Op> scenario() {
  std::vector<Op> ops;
  for (int i = 0; i < 48; i++) {
    std::string key = "pl/k" + std::to_string(i % 6);
    if (i % 7 == 5) {
      ops.push_back({key, ""});
    } else if (i % 11 == 3) {
      ops.push_back({"pl/n" + std::to_string(i), "new" + std::to_string(i)});
    } else if (i % 2 == 0) {
      ops.push_back({key, std::string(SETTINGS_MAX_VAL_LEN, static_cast<char>('A' + i))});
    } else {
      ops.push_back({key, "v" + std::to_string(i)});
    }
  }
  return ops;
}

// The save scenario cut at every flash write and erase in turn; after each
// cut and restart every key reads back old or new and the store takes
// further writes.
TEST_F(Settings, PowerLossAtEveryFlashOperation) {
  // Reference run without a cut.
  IN_CHILD({
    const Values start = prefill();
    uint32_t total = 0;
    std::optional<Op> pending;
    int compactions = 0;
    Values full = run_cut(start, scenario(), 0, &pending, &compactions, &total);
    ASSERT_FALSE(pending.has_value());
    EXPECT_GE(compactions, 2);
    EXPECT_GT(total, 48u);
    check_after_cut(full, std::nullopt, "ref");
  });
  // Cut points in batches, each in a child (3 kernel runs per cut point).
  uint32_t n = 1;
  for (bool done = false; !done; n += kCutsPerChild) {
    int rc = in_child([n] {
      const Values start = prefill();
      const Area snapshot = area_get();
      for (uint32_t cut = n; cut < n + kCutsPerChild; cut++) {
        SCOPED_TRACE("cut at flash operation " + std::to_string(cut));
        area_set(snapshot);
        std::optional<Op> cut_save;
        Values committed = run_cut(start, scenario(), cut, &cut_save);
        if (!flash_ram_powered_off(flash_dev())) {
          g_child_exit = kChildDone;  // past the scenario's last operation
          return;
        }
        ASSERT_TRUE(cut_save.has_value());
        check_after_cut(committed, cut_save, "cut" + std::to_string(cut));
      }
    });
    done = rc == kChildDone;
    ASSERT_TRUE(rc == 0 || done) << "cuts at flash operations " << n << " to " << n + kCutsPerChild - 1;
  }
  EXPECT_GT(n, 49u);  // the scenario took more flash operations than it has saves
}

// The store with pl/k0 and pl/k1, and the bytes that saving op then
// changes in the area: [*first, *last).
Values torn_setup(const Op &op, Area *before, Area *after, size_t *first, size_t *last) {
  Values start{{"pl/k0", "zero"}, {"pl/k1", "one"}};
  boot([&] {
    register_all();
    for (const auto &kv : start) {
      ASSERT_EQ(save(kv.first, kv.second), 0);
    }
  });
  *before = area_get();
  boot([&] {
    register_all();
    ASSERT_EQ(apply(op), 0);
  });
  *after = area_get();
  *first = 0;
  while (*first < kAreaSize && (*before)[*first] == (*after)[*first]) {
    ++*first;
  }
  *last = kAreaSize;
  while (*last > *first && (*before)[*last - 1] == (*after)[*last - 1]) {
    --*last;
  }
  EXPECT_LT(*first, *last);
  return start;
}

// A record torn at any byte, the bits of the torn byte half programmed, as
// a real cut may leave it: the key is old or new and the store goes on.
TEST_F(Settings, TornAppendAtEveryByte) {
  size_t k = 0;
  for (bool done = false; !done; k += kCutsPerChild) {
    int rc = in_child([k] {
      const Op op{"pl/k1", std::string(40, 'N')};
      Area before, after;
      size_t first, last;
      const Values start = torn_setup(op, &before, &after, &first, &last);
      for (size_t at = first + k; at < first + k + kCutsPerChild; at++) {
        SCOPED_TRACE("torn at byte " + std::to_string(at - first));
        if (at > last) {
          g_child_exit = kChildDone;
          return;
        }
        Area torn = before;
        std::copy(after.begin() + static_cast<long>(first), after.begin() + static_cast<long>(at),
                  torn.begin() + static_cast<long>(first));
        if (at < last) {
          torn[at] = static_cast<uint8_t>(before[at] & (after[at] | 0x0F));
        }
        area_set(torn);
        check_after_cut(start, op, "torn" + std::to_string(at - first));
      }
    });
    done = rc == kChildDone;
    ASSERT_TRUE(rc == 0 || done) << "torn at bytes " << k << " to " << k + kCutsPerChild - 1;
  }
  EXPECT_GT(k, 40u);
}

// Bits cleared in the middle of the log (a damaged record): the records
// before it stay, the next write compacts past it.
TEST_F(Settings, DamagedRecordEndsTheLog) {
  IN_CHILD({
    boot([] {
      register_all();
      ASSERT_EQ(save("pl/k0", "zero"), 0);
      ASSERT_EQ(save("pl/k1", "one"), 0);
    });
    const Area before = area_get();
    boot([] {
      register_all();
      ASSERT_EQ(save("pl/k2", "two-two-two"), 0);
      ASSERT_EQ(save("pl/k3", "three"), 0);
    });
    Area damaged = area_get();
    size_t first = 0;
    while (before[first] == damaged[first]) {
      first++;
    }
    damaged[first + 14] &= 0xFE;  // a bit of pl/k2's name
    area_set(damaged);
    check_after_cut({{"pl/k0", "zero"}, {"pl/k1", "one"}}, std::nullopt, "damaged");
  });
}

}  // namespace
