/* The modem library's hook lists: each list's entries sorted by their
 * section names (slot number, then name), delimited by start and stop
 * symbols. Augments the default linker script. */
SECTIONS
{
  vlk_modem_lib_hooks : ALIGN(4)
  {
    __vlk_modem_lib_init_cb_start = .;
    KEEP(*(SORT_BY_NAME(.vlk_modem_lib_init_cb.*)))
    __vlk_modem_lib_init_cb_end = .;
    __vlk_modem_lib_at_cfun_cb_start = .;
    KEEP(*(SORT_BY_NAME(.vlk_modem_lib_at_cfun_cb.*)))
    __vlk_modem_lib_at_cfun_cb_end = .;
    __vlk_modem_lib_dfu_cb_start = .;
    KEEP(*(SORT_BY_NAME(.vlk_modem_lib_dfu_cb.*)))
    __vlk_modem_lib_dfu_cb_end = .;
    __vlk_modem_lib_shutdown_cb_start = .;
    KEEP(*(SORT_BY_NAME(.vlk_modem_lib_shutdown_cb.*)))
    __vlk_modem_lib_shutdown_cb_end = .;
  }
}
INSERT AFTER .data;
