/*
 * The modem core's identity and its information commands: the device
 * UUID and ES256 device key (created on first use, kept in a file of the
 * modem's own storage once a path is set), the firmware UUID, the modem's
 * clock, and the scenario sections "info" and "time".
 *
 * Commands (registered at program start, answered from the scenario and
 * the registration state of the AT service):
 *   "AT+CESQ", "AT%XSNRSQ?", "AT%XCBAND", "AT%XCBAND=?", "AT+COPS?",
 *   "AT%XMONITOR", "AT+CEMODE?", "AT%XSIM?", "AT%XVBAT", "AT%XTEMP?",
 *   "AT+CIMI", "AT%XICCID", "AT+CRSM=176,12258,..." (EF ICCID),
 *   "AT%SHORTSWVER", "AT%XCONNSTAT", "AT%DEVICEUUID", "AT%XMODEMUUID",
 *   "AT%JWT", "AT%ATTESTTOKEN", "AT+CCLK", "AT%CCLK?", "AT%XTIME".
 *
 * Scenario section "info" (every key optional; defaults in parentheses):
 *   {"sim": bool (true),                     a SIM is inserted
 *    "imsi": text ("244070123456789"),
 *    "iccid": text ("8935810123456789012"),  as printed on the card; the
 *                                            SIM file holds it digit-swapped
 *    "uicc": n (1), "ue_mode": n (2), "battery": mV (3700), "temperature": n (24),
 *    "rsrp": n (50), "rsrq": n (30), "snr": n (40),  raw values while registered
 *    "band": n (20), "bands": text ("(1,2,3,4,5,8,12,13,17,19,20,25,26,28,66)"),
 *    "plmn": text ("24407"), "operator": text ("Corvane Networks"),
 *    "operator_short": text ("CVNET"), "pci": n (301), "earfcn": n (6400),
 *    "short_version": text (the revision of section "at"),
 *    "connstat": [sms tx, sms rx, kB tx, kB rx, max packet, avg packet]
 *                ([0, 0, 12, 34, 708, 236])}
 * Section "time":
 *   {"clock": "yy/MM/dd,hh:mm:ss" (the host's UTC time), "tz": quarter
 *    hours (0), "dst": n (0), "network_time": bool (true): "%CCLK?" answers
 *    only while registered with network time}
 */
#pragma once

#include <cstdint>
#include <string>

/* Where the identity is kept ("" keeps it in memory, the default); loads
 * it from there, or creates it there on first use. */
void sim_modem_identity_path_set(const std::string &path);

/* The device UUID (36 characters). */
std::string sim_modem_device_uuid(void);
/* The running firmware's UUID, derived from the firmware revision. */
std::string sim_modem_fw_uuid(void);
/* The device key's public half, PEM. */
std::string sim_modem_device_public_key_pem(void);

/* ES256 signature (r and s, 32 bytes each) of data with the device key,
 * or with a PEM private key. False when the key cannot sign. */
bool sim_modem_device_sign(const std::string &data, std::string *signature);
bool sim_modem_pem_sign(const std::string &pem_key, const std::string &data, std::string *signature);
/* Random bytes from the modem's generator. */
std::string sim_modem_random(size_t len);

/* The modem's clock: seconds since the UNIX epoch (UTC), and its time
 * zone in quarter hours. */
int64_t sim_modem_clock_now(void);
int sim_modem_clock_tz(void);
