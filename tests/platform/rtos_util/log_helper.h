#pragma once
/* Logs "e<n>", "w<n>", "i<n>", "d<n>" at error to debug level from module helper_mod (warning level). */
void log_helper_all_levels(int n);
