/*
 * The modem core's SMS service: the one SMS client ("AT+CNMI"), sending
 * in PDU mode ("AT+CMGS=<length>\r<PDU>\x1A", "AT+CMMS"), delivery of
 * received messages as "+CMT" notifications with their acknowledgement
 * ("AT+CNMA=1"), the dropped-client notification "+CMS ERROR: 524", and
 * the SIM files the sending side reads ("AT+CRSM" of EF AD and EF SMSP).
 *
 * The network: a message sent to the module's own number comes back to
 * it (loopback) as an SMS-DELIVER from that number. Messages for the
 * module wait at the network until a client is registered and the modem
 * is online (functional mode 1 or 21), and go out one at a time: the next
 * "+CMT" only after the previous one was acknowledged. Sending needs the
 * modem online ("+CMS ERROR: 331" otherwise).
 *
 * The commands register themselves at program start. Run state (client,
 * waiting messages, records) lasts until sim_modem_sms_reset() or a
 * scenario load; a new module run starts afresh.
 *
 * Scenario section "sms" (every key optional):
 *   {"own_number": digits ("358401234567"),  the module's number
 *    "smsc": digits ("358405202000"),         service centre of deliveries
 *    "time": "yy/MM/dd,hh:mm:ss" (the host's UTC time), "timezone": quarter
 *            hours (0),                       service-centre time stamps
 *    "other_client": bool (false),            another client is registered
 *    "ef_ad": hex ("00000003") | false,       EF AD; false: the read fails
 *    "ef_smsp": hex (a record with a centre) | false,
 *    "inbox": [deliver PDU hex, ...]}         waiting at the network
 */
#pragma once

#include <string>
#include <vector>

/* Forgets the client, waiting messages, injected failures and records. */
void sim_modem_sms_reset(void);

/* The network has a message for the module: an SMS-DELIVER PDU in hex,
 * service-centre field first; delivered as the network would (see
 * above). Callable from any thread. */
void sim_modem_sms_deliver(const std::string &pdu_hex);
/* Sends "+CMT: \"\",<length>\r\n<pdu_hex>\r\n" now, whatever the client
 * state (also text that is no valid PDU). Callable from any thread. */
void sim_modem_sms_notify_pdu(const std::string &pdu_hex);
/* The modem drops the client and says "+CMS ERROR: 524". */
void sim_modem_sms_drop_client(void);

/* The next command whose line starts with prefix (case-insensitive) gets
 * response instead of its answer, once. */
void sim_modem_sms_fail_next(const std::string &prefix, const std::string &response);

/* An SMS-DELIVER PDU in hex, as the network builds it: service centre,
 * sender, PID 0, dcs, the time stamp, and the user data: udh_hex (without
 * its length octet, "" for none) and data as septets (dcs 7-bit: one
 * septet per byte, packed here with the header's fill bits) or octets.
 * The sender has the type of address sender_type: digits, or, with type
 * of number 5 (0xD0), a name given as septets. */
std::string sim_modem_sms_deliver_pdu(const std::string &sender, unsigned dcs, const std::string &udh_hex,
                                      const std::vector<unsigned char> &data, unsigned sender_type = 0x91);

/* Records since the last reset: the PDU text of every "AT+CMGS" taken
 * (service-centre field first), the "AT+CMMS" values, and the count of
 * acknowledgements. */
std::vector<std::string> sim_modem_sms_submitted(void);
std::vector<int> sim_modem_sms_cmms(void);
int sim_modem_sms_acks(void);
/* The client's "+CNMI" values as set now. */
std::vector<int> sim_modem_sms_cnmi(void);
