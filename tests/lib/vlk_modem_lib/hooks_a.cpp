// Half of the test's hooks, in an order of definition unlike the run
// order (the other half lives in hooks_b.cpp, linked after this unit).
#include "hook_record.h"
#include "vlk_modem_at.h"
#include "vlk_modem_lib.h"

namespace {

void on_cloud(int ret, void *) { hook_test::note("init", "cv_vlkcloud", ret); }
void on_gnss(int ret, void *) { hook_test::note("init", "cv_gnss", ret); }
void on_memfault(int ret, void *) { hook_test::note("init", "memfault_init", ret); }
// The application's start-up hook: with the CFUN installer ahead of it, a
// functional-mode change from here already reaches the CFUN hooks.
void on_app(int ret, void *) {
  hook_test::note("init", "lwm2m_init_hook", ret);
  if (ret == 0) {
    (void)vlk_modem_at_printf("AT+CFUN=4");
  }
}
void on_sms(int mode, void *) { hook_test::note("cfun", "sms", mode); }
void on_cloud_fota(int res, void *) { hook_test::note("dfu", "vlk_cloud_fota", res); }
void on_app_dfu(int res, void *) { hook_test::note("dfu", "main_dfu_hook", res); }
void on_stop_b(void *) { hook_test::note("stop", "b", 0); }

}  // namespace

VLK_MODEM_LIB_ON_INIT(cv_vlkcloud, on_cloud, nullptr);
VLK_MODEM_LIB_ON_INIT(cv_gnss, on_gnss, nullptr);
VLK_MODEM_LIB_ON_INIT(memfault_init, on_memfault, nullptr);
VLK_MODEM_LIB_ON_INIT(lwm2m_init_hook, on_app, nullptr);
VLK_MODEM_LIB_ON_CFUN(sms, on_sms, nullptr);
VLK_MODEM_LIB_ON_DFU_RES(vlk_cloud_fota, on_cloud_fota, nullptr);
VLK_MODEM_LIB_ON_DFU_RES(main_dfu_hook, on_app_dfu, nullptr);
VLK_MODEM_LIB_ON_SHUTDOWN(b, on_stop_b, nullptr);
