/*
 * A small table-driven PDU parser: the hex text of a PDU is turned into
 * bytes, then the message type's field decoders run over them in order;
 * the payload decoder runs last on the bytes after the fields.
 */
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t PARSER_BUF_SIZE = 180;

struct parser;

/* A field decoder: consumes bytes at buf (within the parser's buffer) and
 * returns their count, or a negative errno. */
using parser_module = int (*)(struct parser *parser, uint8_t *buf);
/* The payload decoder: writes into the parser's payload buffer and
 * returns the count, or a negative errno. */
using parser_decoder = int (*)(struct parser *parser, uint8_t *buf);

struct parser_api {
  size_t data_size;
  parser_module *(*get_parsers)(void);
  parser_decoder (*get_decoder)(void);
  int (*get_parser_count)(void);
  int (*get_header)(struct parser *parser, void *header);
};

struct parser {
  uint8_t buf_pos;
  uint8_t buf[PARSER_BUF_SIZE];
  uint16_t buf_size;
  uint8_t *payload;
  uint8_t payload_buf_size;
  uint8_t payload_pos;
  void *data;
  const parser_api *api;
};

/* Bytes of the PDU left from position pos. */
inline size_t parser_bytes_left(const struct parser *parser, const uint8_t *pos) {
  const size_t at = static_cast<size_t>(pos - parser->buf);
  return at < parser->buf_size ? parser->buf_size - at : 0;
}

/* Zeroes the parser and allocates its decoded-field block from the RTOS
 * heap. 0 or -ENOMEM. Callable from an interrupt. */
int parser_create(struct parser *parser, const parser_api *api);
/* Frees the decoded-field block. */
int parser_delete(struct parser *parser);
/* Converts the hex text and runs the field decoders. 0, -EMSGSIZE or
 * -EINVAL, or a decoder's error. */
int parser_process_str(struct parser *parser, const char *data);
int parser_get_header(struct parser *parser, void *header);
/* Runs the payload decoder into buf (size bytes). */
int parser_get_payload(struct parser *parser, void *buf, uint8_t size);
