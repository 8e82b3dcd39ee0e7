/*
 * AT monitor table: every unit's monitors, sorted by entry name, in one
 * writable array in initialised RAM. Added to the default linker script.
 */
SECTIONS
{
  at_monitor_entry_list : ALIGN(4)
  {
    HIDDEN(_at_monitor_entry_list_start = .);
    KEEP(*(SORT_BY_NAME(._at_monitor_entry.*)))
    HIDDEN(_at_monitor_entry_list_end = .);
  }
}
INSERT AFTER .data;
