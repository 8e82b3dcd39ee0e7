// The cloud unit's neighbour-cell measurement against the simulated modem
// core in virtual time: the "%NCELLMEAS" parsers on a table of
// notifications, the measurement paths ("AT+CSCON?" polls with the 10-poll
// limit, both GCI searches, the 120 s backup), and a second measurement
// refused while "#XVLKCLOUDPOS" measures. The AT host's output calls are
// recorded here; the cloud is not connected, so a location request ends
// in "#XVLKCLOUDPOS: -1".
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "cv_at_host.h"
#include "host_record.h"
#include "cv_at_vlkcloud.h"
#include "cv_main.h"
#include "modem_test.h"
#include "sim_modem/at.h"

using namespace modem_test;

/* The kernel's mutex release (linked wrapped): once armed, the next release
 * made on cv_work_q runs an action there, right after it; so a test can put
 * an event between a step's read of its state and what it does next. */
int real_mutex_unlock(k_mutex *mutex) __asm__("__real__Z14k_mutex_unlockP7k_mutex");
int wrapped_mutex_unlock(k_mutex *mutex) __asm__("__wrap__Z14k_mutex_unlockP7k_mutex");
namespace {
std::atomic<bool> g_after_unlock_armed{false};
std::function<void()> g_after_unlock;
}  // namespace
int wrapped_mutex_unlock(k_mutex *mutex) {
  const int rc = real_mutex_unlock(mutex);
  if (g_after_unlock_armed && k_current_get() == k_work_queue_thread_get(&cv_work_q) &&
      g_after_unlock_armed.exchange(false)) {
    g_after_unlock();
  }
  return rc;
}

namespace {

void start_modem(const std::string &ncellmeas) {
  std::string why;
  ASSERT_TRUE(sim_modem_scenario_load_json("{\"ncellmeas\":" + ncellmeas + "}", &why)) << why;
  sim_modem_at_service_install();
  ASSERT_EQ(vlk_modem_init(&kParams), 0);
  host_record::start_queues();
  sim_modem_at_history_clear();
  host_record::clear();
}

/* ------------------------------------------------------- parser table */

struct parse_case {
  const char *what;
  bool gci;
  std::string text;  // after "%NCELLMEAS: "
  int result;
  uint32_t id = 0;
  int mcc = 0, mnc = 0;
  uint8_t ncells = 0;
  uint8_t gci_cells = 0;
};

lte_lc_cells_info fresh() {
  lte_lc_cells_info c{};
  c.current_cell.id = LTE_LC_CELL_EUTRAN_ID_INVALID;
  return c;
}

constexpr uint32_t kInvalid = LTE_LC_CELL_EUTRAN_ID_INVALID;
const char kServing[] = "\"0012BEEF\",\"24412\",\"0A1B\",64,4800,6300,194,48,21,5000,1";
const char kOther[] = "\"0012BEF0\",\"24491\",\"0A1B\",65535,0,6300,201,30,10,5100,0,0";

TEST(VlkCloudNcellmeas, NotificationsAgainstTheParsedResult) {
  run([] {
    const std::string other = kOther;
    const std::string serving0 = std::string(kServing) + ",0";
    const std::string serving2 = std::string(kServing) + ",2,6400,196,35,8,20,6500,197,30,7,30";
    const std::string three = "0," + serving0 + "," + other + "," + other + "," + other;
    const parse_case cases[] = {
        {"normal, two neighbours", false,
         "0,\"0012BEEF\",\"24412\",\"0A1B\",64,6300,194,48,21,5000,6300,195,40,12,10,6400,196,35,8,20,4800", 0,
         0x0012BEEF, 244, 12, 2},
        {"normal, no neighbours, no TA time", false, "0,\"0012BEEF\",\"310410\",\"0A1B\",64,6300,194,48,21,5000", 0,
         0x0012BEEF, 310, 410, 0},
        {"normal, failed", false, "1", 1, kInvalid},
        {"normal, interrupted without cells", false, "2", 0, kInvalid},
        {"normal, interrupted with a cell", false, "2,\"00000001\",\"24412\",\"0A1B\",64,6300,194,48,21,5000", 0, 1,
         244, 12},
        {"cell id 2^28 - 1", false, "0,\"FFFFFFF\",\"24412\",\"0A1B\",64,6300,194,48,21,5000", 0, 0x0FFFFFFF, 244, 12},
        {"cell id 2^28", false, "0,\"10000000\",\"24412\",\"0A1B\",64,6300,194,48,21,5000", 0, kInvalid, 244, 12},
        {"14-digit cell id above 2^32", false, "0,\"10000000000001\",\"24412\",\"0A1B\",64,6300,194,48,21,5000", 0,
         kInvalid, 244, 12},
        {"15-digit cell id", false, "0,\"100000000000001\",\"24412\",\"0A1B\",64,6300,194,48,21,5000", -ENODATA,
         kInvalid},
        {"cell id not hex", false, "0,\"12G4\",\"24412\",\"0A1B\",64,6300,194,48,21,5000", -ENODATA, kInvalid},
        {"PLMN of 4 digits", false, "0,\"0012BEEF\",\"2441\",\"0A1B\",64,6300,194,48,21,5000", -EBADMSG, kInvalid},
        {"PLMN of 7 digits", false, "0,\"0012BEEF\",\"2441234\",\"0A1B\",64,6300,194,48,21,5000", -ENOMEM, kInvalid},
        {"PLMN with a letter", false, "0,\"0012BEEF\",\"24A12\",\"0A1B\",64,6300,194,48,21,5000", -ENODATA, kInvalid},
        {"TAC with trailing text", false, "0,\"0012BEEF\",\"24412\",\"0A1Bx\",64,6300,194,48,21,5000", -ENODATA,
         kInvalid},
        {"missing fields", false, "0,\"0012BEEF\",\"24412\"", -1, kInvalid},
        {"neighbour field not a number", false,
         "0,\"0012BEEF\",\"24412\",\"0A1B\",64,6300,194,48,21,5000,6300,x,40,12,10,4800", -EFAULT, kInvalid},
        {"GCI, serving with neighbours and two others", true,
         "0," + serving2 + "," + other + "," + other, 0, 0x0012BEEF, 244, 12, 2, 2},
        {"GCI, appends bounded by the allocation", true, three, 0, 0x0012BEEF, 244, 12, 0, 2},
        {"GCI, failed", true, "1", 1, kInvalid},
        {"GCI, interrupted", true, "2", 0, kInvalid},
        {"GCI, PLMN of 2 characters", true,
         "0,\"0012BEEF\",\"24\",\"0A1B\",64,4800,6300,194,48,21,5000,1,0", -ENODATA, kInvalid},
        {"GCI, cell id at 2^28 kept as invalid", true,
         "0," + serving0 + ",\"10000000\",\"24412\",\"0A1B\",65535,0,6300,201,30,10,5100,0,0", 0,
         0x0012BEEF, 244, 12, 0, 1},
        {"GCI, a cell cut short is not read", true, "0," + serving0 + ",\"0012BEF0\",\"24412\",\"0A1B\"", 0,
         0x0012BEEF, 244, 12, 0, 0},
    };
    for (const parse_case &c : cases) {
      SCOPED_TRACE(c.what);
      lte_lc_cells_info cells = fresh();
      lte_lc_cell gci[2] = {};
      cells.gci_cells = gci;
      const std::string notif = "%NCELLMEAS: " + c.text + "\r\n";
      const int rc = c.gci ? cv_ncellmeas_parse_gci(notif.c_str(), &cells, 5, 2)
                           : cv_ncellmeas_parse_normal(notif.c_str(), &cells);
      if (c.result == -1) {
        EXPECT_LT(rc, 0);
      } else {
        EXPECT_EQ(rc, c.result);
      }
      EXPECT_EQ(cells.current_cell.id, c.id);
      if (rc == 0 && c.id != kInvalid) {
        EXPECT_EQ(cells.current_cell.mcc, c.mcc);
        EXPECT_EQ(cells.current_cell.mnc, c.mnc);
      }
      EXPECT_EQ(cells.ncells_count, c.ncells);
      EXPECT_EQ(cells.gci_cells_count, c.gci_cells);
      if (rc == 0 && c.ncells == 2) {
        EXPECT_EQ(cells.neighbor_cells[1].earfcn, c.gci ? 6500u : 6400u);
        EXPECT_EQ(cells.neighbor_cells[1].phys_cell_id, c.gci ? 197 : 196);
        EXPECT_EQ(cells.neighbor_cells[1].time_diff, c.gci ? 30 : 20);
      }
      if (rc == 0 && !c.gci && c.ncells == 2) {
        EXPECT_EQ(cells.current_cell.timing_advance_meas_time, 4800u);
        EXPECT_EQ(cells.current_cell.tac, 0x0A1Bu);
        EXPECT_EQ(cells.current_cell.rsrp, 48);
        EXPECT_EQ(cells.current_cell.measurement_time, 5000);
      }
      if (c.gci && c.gci_cells > 0) {
        EXPECT_EQ(gci[0].mnc, c.gci_cells == 1 ? 12 : 91);
      }
      std::free(cells.neighbor_cells);
    }
  });
}

/* -------------------------------------------------- measurement paths */

struct outcome {
  bool done = false;
  int64_t at_ms = 0;
  lte_lc_cells_info *cells = nullptr;
};

void done_cb(lte_lc_cells_info *cells, void *ctx) {
  auto *o = static_cast<outcome *>(ctx);
  o->done = true;
  o->at_ms = k_uptime_get();
  o->cells = cells;
}

int count_lines(const std::string &prefix) {
  int n = 0;
  for (const std::string &l : sim_modem_at_history()) {
    n += l.rfind(prefix, 0) == 0;
  }
  return n;
}

bool has_line(const std::string &line) {
  for (const std::string &l : sim_modem_at_history()) {
    if (l == line) {
      return true;
    }
  }
  return false;
}

/* Measures cell_count cells with the done callback; returns when done
 * (bounded by 200 s of virtual time). */
outcome measure(uint8_t cell_count) {
  outcome o;
  const int64_t t0 = k_uptime_get();
  EXPECT_EQ(cv_at_vlkcloud_ncellmeas_start(cell_count, false, done_cb, &o), 0);
  for (int i = 0; i < 2000 && !o.done; i++) {
    k_msleep(100);
  }
  EXPECT_TRUE(o.done);
  o.at_ms -= t0;
  return o;
}

struct path_case {
  const char *what;
  const char *scenario;
  uint8_t cell_count;
  int cscon_polls;       // "AT+CSCON?" reads
  bool history, regional;  // GCI searches made
  int64_t min_ms, max_ms;  // time to the result
  uint32_t id;
  uint8_t ncells, gci_cells;
};

TEST(VlkCloudNcellmeas, MeasurementPathsAndASecondMeasurementInVirtualTime) {
  const path_case cases[] = {
      {"one cell: no GCI search, neighbours dropped", "{}", 1, 0, false, false, 0, 500, 0x0012BEEF, 0, 0},
      {"RRC idle at once", "{}", 3, 1, true, false, 0, 500, 0x0012BEEF, 2, 2},
      {"RRC connected, idle after 3 polls", "{\"rrc_connected_polls\":3}", 3, 4, true, false, 3000, 3500,
       0x0012BEEF, 2, 2},
      {"RRC connected throughout: 10 polls", "{\"rrc_connected_polls\":50}", 10, 11, true, true, 10000, 10500,
       0x0012BEEF, 2, 4},
      {"history short of the count: regional search", "{}", 5, 1, true, true, 0, 500, 0x0012BEEF, 2, 4},
      {"no notification: the 120 s backup", "{\"normal\":\"\"}", 5, 0, false, false, 120000, 120100, kInvalid, 0,
       0},
      {"GCI search unanswered: the backup keeps phase 1", "{\"gci_history\":\"\"}", 5, 1, true, false, 120000,
       120100, 0x0012BEEF, 2, 0},
  };
  // One kernel for all: the unit's work items are static, as on the chip.
  run([&] {
    start_modem("{}");
    for (const path_case &c : cases) {
      SCOPED_TRACE(c.what);
      std::string why;
      ASSERT_TRUE(sim_modem_scenario_load_json(std::string("{\"ncellmeas\":") + c.scenario + "}", &why)) << why;
      sim_modem_at_history_clear();
      outcome o = measure(c.cell_count);
      ASSERT_NE(o.cells, nullptr);
      EXPECT_GE(o.at_ms, c.min_ms);
      EXPECT_LE(o.at_ms, c.max_ms);
      EXPECT_EQ(count_lines("AT+CSCON?"), c.cscon_polls);
      const std::string n = std::to_string(std::max<int>(c.cell_count, 5));
      EXPECT_EQ(has_line("AT%NCELLMEAS=3," + n), c.history);
      EXPECT_EQ(has_line("AT%NCELLMEAS=4," + std::to_string(c.cell_count)), c.regional);
      EXPECT_EQ(o.cells->current_cell.id, c.id);
      EXPECT_EQ(o.cells->ncells_count, c.ncells);
      EXPECT_EQ(o.cells->gci_cells_count, c.gci_cells);
      cv_at_vlkcloud_ncellmeas_cleanup(o.cells);
      // Nothing runs on afterwards: no late search, no backup.
      k_msleep(130000);
      EXPECT_EQ(count_lines("AT%NCELLMEAS"), int(1 + c.history + c.regional));
    }

    // While "#XVLKCLOUDPOS" measures, a second measurement (the A-GNSS
    // requestor's) is refused; the command's measurement and URC stay
    // intact.
    {
      SCOPED_TRACE("second measurement during #XVLKCLOUDPOS");
      std::string why;
      ASSERT_TRUE(sim_modem_scenario_load_json("{\"ncellmeas\":{\"rrc_connected_polls\":2}}", &why)) << why;
      sim_modem_at_history_clear();
      host_record::clear();
      cv_vlk_cloud_ready = true;
      at_parser p;
      ASSERT_EQ(at_parser_init(&p, "AT#XVLKCLOUDPOS=3,0"), 0);
      ASSERT_EQ(handle_at_vlk_cloud_pos(AT_PARSER_CMD_TYPE_SET, &p, 3), 0);
      k_msleep(500);
      EXPECT_EQ(count_lines("AT%NCELLMEAS=1"), 1);
      outcome second;
      EXPECT_EQ(cv_at_vlkcloud_ncellmeas_start(1, false, done_cb, &second), -EBUSY);
      EXPECT_EQ(handle_at_vlk_cloud_pos(AT_PARSER_CMD_TYPE_SET, &p, 3), -EBUSY);
      for (int i = 0; i < 100 && host_record::lines().empty(); i++) {
        k_msleep(100);
      }
      // The cloud is not connected here, so the request itself fails.
      EXPECT_EQ(host_record::lines(), (std::vector<std::string>{"\r\n#XVLKCLOUDPOS: -1\r\n"}));
      EXPECT_TRUE(has_line("AT%NCELLMEAS=3,5"));
      EXPECT_FALSE(second.done);
      // Idle again: a measurement starts.
      outcome third = measure(1);
      EXPECT_NE(third.cells, nullptr);
      cv_at_vlkcloud_ncellmeas_cleanup(third.cells);
      cv_vlk_cloud_ready = false;
    }
  });
}

/* A measurement ended on the system work queue (a notification that does
 * not parse) while its step on cv_work_q has read the state and not yet
 * acted on it: the step goes no further, and the next "#XVLKCLOUDPOS"
 * measures and reports again. */
TEST(VlkCloudNcellmeas, CompletionBetweenAStepsReadAndItsChange) {
  run([] {
    start_modem("{\"gci_history\":\"\"}");
    cv_vlk_cloud_ready = true;
    at_parser p;
    ASSERT_EQ(at_parser_init(&p, "AT#XVLKCLOUDPOS=5,0"), 0);
    ASSERT_EQ(handle_at_vlk_cloud_pos(AT_PARSER_CMD_TYPE_SET, &p, 3), 0);
    // The history search is asked and left unanswered.
    for (int i = 0; i < 100 && !has_line("AT%NCELLMEAS=3,5"); i++) {
      k_msleep(100);
    }
    ASSERT_TRUE(has_line("AT%NCELLMEAS=3,5"));
    // Its answer (the serving cell only, short of the count) makes the step
    // go for the regional search; the broken notification ends the
    // measurement in between, and its location request reports.
    g_after_unlock = [] {
      sim_modem_at_notify("%NCELLMEAS: 0,\"0012BEEF\",\"24\",\"0A1B\",64,4800,6300,194,48,21,5000,1,0\r\n");
      for (int i = 0; i < 100 && host_record::lines().empty(); i++) {
        k_msleep(100);
      }
    };
    g_after_unlock_armed = true;
    sim_modem_at_notify("%NCELLMEAS: 0," + std::string(kServing) + ",0\r\n");
    for (int i = 0; i < 100 && host_record::lines().empty(); i++) {
      k_msleep(100);
    }
    EXPECT_FALSE(g_after_unlock_armed);
    EXPECT_EQ(host_record::lines(), (std::vector<std::string>{"\r\n#XVLKCLOUDPOS: -1\r\n"}));
    k_msleep(1000);
    EXPECT_FALSE(has_line("AT%NCELLMEAS=4,5")) << "a search for an ended measurement";

    // The next command measures afresh and reports.
    std::string why;
    ASSERT_TRUE(sim_modem_scenario_load_json("{\"ncellmeas\":{}}", &why)) << why;
    sim_modem_at_history_clear();
    host_record::clear();
    ASSERT_EQ(handle_at_vlk_cloud_pos(AT_PARSER_CMD_TYPE_SET, &p, 3), 0);
    for (int i = 0; i < 100 && host_record::lines().empty(); i++) {
      k_msleep(100);
    }
    EXPECT_EQ(host_record::lines(), (std::vector<std::string>{"\r\n#XVLKCLOUDPOS: -1\r\n"}));
    EXPECT_EQ(count_lines("AT%NCELLMEAS=1"), 1);
    host_record::clear();
    EXPECT_EQ(handle_at_vlk_cloud_pos(AT_PARSER_CMD_TYPE_SET, &p, 3), 0) << "not left busy";
    for (int i = 0; i < 100 && host_record::lines().empty(); i++) {
      k_msleep(100);
    }
    cv_vlk_cloud_ready = false;
  });
}

}  // namespace
