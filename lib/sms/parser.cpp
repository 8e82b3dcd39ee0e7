/*
 * The PDU parser: hex conversion into the parser's buffer, the run of the
 * field decoders with the position kept inside the PDU, and the payload
 * decoder's call.
 */
#include "parser.h"

#include <cstring>

#include "rtos/errno.h"
#include "rtos/log.h"
#include "rtos/sys_heap.h"

LOG_MODULE_DECLARE(sms);

namespace {

int hex_nibble(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

}  // namespace

int parser_create(struct parser *parser, const parser_api *api) {
  std::memset(parser, 0, sizeof(*parser));
  parser->api = api;
  parser->data = k_calloc(1, api->data_size);
  if (parser->data == nullptr) {
    LOG_ERR("Out of memory when creating parser");
    return -ENOMEM;
  }
  return 0;
}

int parser_delete(struct parser *parser) {
  k_free(parser->data);
  parser->data = nullptr;
  return 0;
}

int parser_process_str(struct parser *parser, const char *data) {
  const size_t length = std::strlen(data);
  if (length % 2 != 0) {
    LOG_ERR("Data length (%d) is not divisible by two: %s", static_cast<int>(length), data);
    return -EMSGSIZE;
  }
  if (length >= 2 * PARSER_BUF_SIZE + 2) {
    LOG_ERR("Data length (%d) is bigger than the internal buffer size (%d)", static_cast<int>(length / 2),
            static_cast<int>(PARSER_BUF_SIZE));
    return -EMSGSIZE;
  }
  /* 360 characters, or 361 with an odd count caught above: at most 180
   * bytes. */
  for (size_t i = 0; i < length / 2; i++) {
    const int hi = hex_nibble(data[2 * i]);
    const int lo = hex_nibble(data[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      LOG_ERR("Invalid hex character found in buffer: %s", data);
      return -EINVAL;
    }
    parser->buf[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  parser->buf_size = static_cast<uint16_t>(length / 2);
  parser->buf_pos = 0;

  parser_module *decoders = parser->api->get_parsers();
  for (int i = 0; i < parser->api->get_parser_count(); i++) {
    const int consumed = decoders[i](parser, parser->buf + parser->buf_pos);
    if (consumed < 0) {
      return consumed;
    }
    /* Checked before the 8-bit position is moved, so it cannot wrap. */
    if (parser->buf_pos + consumed > parser->buf_size) {
      return -EMSGSIZE;
    }
    parser->buf_pos = static_cast<uint8_t>(parser->buf_pos + consumed);
  }
  parser->payload_pos = parser->buf_pos;
  return 0;
}

int parser_get_header(struct parser *parser, void *header) { return parser->api->get_header(parser, header); }

int parser_get_payload(struct parser *parser, void *buf, uint8_t size) {
  parser->payload = static_cast<uint8_t *>(buf);
  parser->payload_buf_size = size;
  return parser->api->get_decoder()(parser, parser->buf + parser->payload_pos);
}
