/*
 * Custom AT command table: every unit's entries, sorted by entry name, in
 * one array in initialised RAM. Added to the default linker script.
 */
SECTIONS
{
  vlk_modem_at_cmd_custom_list : ALIGN(4)
  {
    HIDDEN(_vlk_modem_at_cmd_custom_list_start = .);
    KEEP(*(SORT_BY_NAME(._vlk_modem_at_cmd_custom.*)))
    HIDDEN(_vlk_modem_at_cmd_custom_list_end = .);
  }
}
INSERT AFTER .data;
