/* The modem's name table and host look-up (see dns_table.cpp). */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct dns_address {
  uint8_t len; /* 4 or 16 */
  uint8_t bytes[16];
};

/* Scenario section "dns" loader. */
bool dns_table_load(const std::string &json, std::string *error);
/* Looks a name up in the table (numeric addresses too). False when the
 * table does not know it; else *status is 0 with addresses, or a modem
 * status. wire_family: 0 any, 1 IPv4, 2 IPv6. */
bool dns_table_lookup(const std::string &name, int wire_family, std::vector<dns_address> *out, uint32_t *status);
/* The host's resolver; returns 0 or a modem status. May block. */
uint32_t dns_host_lookup(const std::string &name, int wire_family, std::vector<dns_address> *out);
