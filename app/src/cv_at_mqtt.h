/*
 * MQTT client commands: one MQTT 3.1.1 connection to a broker, configured,
 * connected, published to and subscribed through "#XMQTTCFG", "#XMQTTCON",
 * "#XMQTTPUB", "#XMQTTSUB" and "#XMQTTUNSUB"; broker events and received
 * publications go to the channel that connected.
 *
 * Everything runs on cv_work_q apart from the modem's poll callback (IPC
 * interrupt), which only records the events and submits the poll work.
 */
#pragma once

#include <cstdint>

#include "at_parser/at_parser.h"

/* Operation of "#XMQTTCON". */
enum cv_mqttcon_operation : uint16_t {
  MQTTC_DISCONNECT = 0,
  MQTTC_CONNECT = 1,
  MQTTC_CONNECT6 = 2,
};

/* Init step (APPLICATION): default client id, keep-alive 60, clean session. */
int cv_at_mqtt_init(void);

int handle_at_mqtt_config(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count);
int handle_at_mqtt_connect(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count);
int handle_at_mqtt_publish(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count);
int handle_at_mqtt_subscribe(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count);
int handle_at_mqtt_unsubscribe(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count);
