// The other half of the test's hooks (see hooks_a.cpp).
#include "hook_record.h"
#include "vlk_modem_lib.h"

namespace {

// Registers hooks that append their calls to the record shared with the other units, in an order
// unlike the run order, so the order seen there cannot come from the definitions here.
int g_context = 42;

void on_app_prov(int ret, void *) { hook_test::note("init", "cv_provisioning", ret); }
void on_prov(int ret, void *) { hook_test::note("init", "vlk_provisioning", ret); }
void on_cereg(int ret, void *ctx) {
  hook_test::note("init", "memfault_cereg", ret);
  // Noted straight after the init entry, so the expected lists need it directly behind
  // memfault_cereg.
  hook_test::note("ctx", "memfault_cereg", *static_cast<int *>(ctx));
}
void on_prov_cfun(int mode, void *) { hook_test::note("cfun", "vlk_provisioning", mode); }
void on_fota(int res, void *) { hook_test::note("dfu", "fota_download", res); }
void on_stop_a(void *) { hook_test::note("stop", "a", 0); }

}  // namespace

VLK_MODEM_LIB_ON_SHUTDOWN(a, on_stop_a, nullptr);
VLK_MODEM_LIB_ON_DFU_RES(fota_download, on_fota, nullptr);
VLK_MODEM_LIB_ON_CFUN(vlk_provisioning, on_prov_cfun, nullptr);
VLK_MODEM_LIB_ON_INIT(cv_provisioning, on_app_prov, nullptr);
VLK_MODEM_LIB_ON_INIT(vlk_provisioning, on_prov, nullptr);
VLK_MODEM_LIB_ON_INIT(memfault_cereg, on_cereg, &g_context);
