// libFuzzer target for the "%NCELLMEAS" parsers of the cloud location
// commands: cv_ncellmeas_parse_normal and cv_ncellmeas_parse_gci on any
// notification text. The input is three header bytes, then up to eight
// notification lines separated by NUL bytes:
//   byte 0   the GCI cell limit passed to the GCI parser
//   byte 1   the capacity of the GCI cell array (0: no array)
//   byte 2   bit i set: line i goes to the GCI parser, else to the normal one
// All lines of one input fill one result record, as the searches of one
// measurement do. Checks what the parsers promise: 0, 1 or a negative
// errno; a normal parse that fails leaves the record as it was; at most
// 17 neighbours, an array exactly when there are any; GCI cells appended
// within the capacity, at most the limit per line; every cell's id within
// 28 bits or marked invalid, MCC and MNC of at most three digits.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "at_parser/at_parser.h"
#include "cv_at_host.h"
#include "cv_at_vlkcloud.h"
#include "cv_main.h"
#include "cv_util.h"
#include "date_time.h"
#include "fuzz_check.h"
#include "fuzz_kernel.h"
#include "fuzz_log.h"
#include "rtos/errno.h"
#include "vlk_cloud_codec.h"
#include "vlk_cloud_coap.h"
#include "vlk_cloud_common.h"
#include "vlk_modem_at.h"

// Stand-ins of the application's work queues, AT host and utility layer,
// of the cloud and date-time libraries and of the modem library's
// notification hook: the parsers call none of them; the unit's commands
// and its start-up, linked along, do.
k_work_q cv_work_q;
k_work_q cv_blocking_work_q;
cv_at_host_ctx *cv_at_host_get_current(void) { return nullptr; }
modem_pipe *cv_at_host_get_current_pipe(void) { return nullptr; }
int cv_at_cb_wrapper(char *, size_t, char *, size_t, cv_at_callback *) { return -EINVAL; }
int rsp_send(const char *, ...) { return 0; }
int urc_send_to(modem_pipe *, const char *, ...) { return 0; }
int enter_datamode(cv_datamode_handler_t, size_t, bool) { return -EINVAL; }
void exit_datamode_handler(cv_at_host_ctx *, int) {}
int cv_util_at_printf(const char *, ...) { return -EIO; }
int cv_util_at_scanf(const char *, const char *, ...) { return -EIO; }
int util_string_get(at_parser *parser, size_t index, char *value, size_t *len) {
  return at_parser_string_get(parser, index, value, len);
}
int date_time_update_async(date_time_evt_handler_t) { return -EIO; }
int vlk_cloud_client_id_get(char *, size_t) { return -EIO; }
int vlk_cloud_coap_init(void) { return -EIO; }
int vlk_cloud_coap_connect(const char *const) { return -EIO; }
int vlk_cloud_coap_disconnect(void) { return -EIO; }
bool vlk_cloud_coap_is_connected(void) { return false; }
void vlk_cloud_coap_lost_cb_set(vlk_cloud_coap_lost_cb_t) {}
int vlk_cloud_coap_post(const char *, const char *, const uint8_t *, size_t, coap_content_format, bool,
                        vlk_cloud_coap_cb_t, void *) {
  return -EIO;
}
void vlk_cloud_coap_result_code_cb(const coap_client_response_data *, void *) {}
int vlk_cloud_coap_location_get(const vlk_cloud_coap_location_request *const, vlk_cloud_location_result *const) {
  return -EIO;
}
void vlk_cloud_os_mem_hooks_init(const vlk_cloud_os_mem_hooks *) {}
int vlk_modem_at_notif_handler_set(vlk_modem_at_notif_handler_t) { return 0; }

namespace {

constexpr size_t kMaxNeighbors = 17;
constexpr size_t kMaxLines = 8;

void check_cell(const lte_lc_cell &c) {
  CHECK(c.id <= LTE_LC_CELL_EUTRAN_ID_MAX || c.id == LTE_LC_CELL_EUTRAN_ID_INVALID);
  CHECK(c.mcc >= 0 && c.mcc <= 999);
  CHECK(c.mnc >= 0 && c.mnc <= 999);
}

void check_record(const lte_lc_cells_info &cells, uint8_t capacity, lte_lc_cell *gci) {
  check_cell(cells.current_cell);
  CHECK(cells.ncells_count <= kMaxNeighbors);
  CHECK((cells.neighbor_cells != nullptr) == (cells.ncells_count > 0));
  CHECK(cells.gci_cells == gci);
  CHECK(cells.gci_cells_count <= capacity);
  for (size_t i = 0; i < cells.gci_cells_count; i++) {
    check_cell(cells.gci_cells[i]);
  }
}

void setup() { fuzz_log_quiet(); }

void step(const uint8_t *data, size_t size) {
  if (size < 3) {
    return;
  }
  const uint8_t limit = data[0];
  const uint8_t capacity = data[1] % 32;
  const uint8_t modes = data[2];
  const std::string text(reinterpret_cast<const char *>(data + 3), size - 3);

  auto *cells = static_cast<lte_lc_cells_info *>(std::calloc(1, sizeof(lte_lc_cells_info)));
  CHECK(cells != nullptr);
  cells->current_cell.id = LTE_LC_CELL_EUTRAN_ID_INVALID;
  lte_lc_cell *gci = nullptr;
  if (capacity > 0) {
    // Exactly the capacity: a write past it is a heap overflow.
    gci = static_cast<lte_lc_cell *>(std::calloc(capacity, sizeof(lte_lc_cell)));
    CHECK(gci != nullptr);
  }
  cells->gci_cells = gci;

  size_t start = 0;
  for (size_t line = 0; line < kMaxLines && start <= text.size(); line++) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    // Its own allocation, so that a read past the line's end is seen.
    const std::string one = text.substr(start, end - start);
    char *notif = static_cast<char *>(std::malloc(one.size() + 1));
    CHECK(notif != nullptr);
    std::memcpy(notif, one.c_str(), one.size() + 1);

    const lte_lc_cells_info before = *cells;
    const bool gci_line = (modes >> line) & 1;
    const int rc = gci_line ? cv_ncellmeas_parse_gci(notif, cells, limit, capacity)
                            : cv_ncellmeas_parse_normal(notif, cells);
    std::free(notif);

    CHECK(rc == 0 || rc == 1 || (rc < 0 && rc > -4096));
    if (rc == 1 || (rc != 0 && !gci_line)) {
      CHECK(std::memcmp(&before, cells, sizeof(before)) == 0);
    }
    if (!gci_line) {
      CHECK(cells->gci_cells_count == before.gci_cells_count);
    } else {
      CHECK(cells->gci_cells_count >= before.gci_cells_count);
      CHECK(cells->gci_cells_count - before.gci_cells_count <= limit);
    }
    check_record(*cells, capacity, gci);
    start = end + 1;
  }
  cv_at_vlkcloud_ncellmeas_cleanup(cells);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_kernel_run(setup, step, data, size);
  return 0;
}
