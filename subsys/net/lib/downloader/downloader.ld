/*
 * Downloader transports: every unit's entry, sorted by name, in one
 * array in initialised RAM. Added to the default linker script.
 */
SECTIONS
{
  dl_transport_entry_list : ALIGN(4)
  {
    HIDDEN(_dl_transport_entry_list_start = .);
    KEEP(*(SORT_BY_NAME(._dl_transport_entry.*)))
    HIDDEN(_dl_transport_entry_list_end = .);
  }
}
INSERT AFTER .data;
