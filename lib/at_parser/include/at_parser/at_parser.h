/*
 * AT parser: splits one AT text (a command line from the host, or a response
 * or notification line from the modem) into typed tokens and reads the token
 * at a given index as a number or a string.
 *
 * The parser never copies or changes the text: it keeps pointers into it, so
 * the caller keeps the NUL-terminated text alive and unchanged while the
 * parser is in use. Token 0 is the command or notification name, the
 * parameters follow as tokens 1, 2, ... Only the first line of a multi-line
 * text is reachable.
 *
 * Every function returns 0 or a negative errno value (rtos/errno.h).
 */
#pragma once

#include <cstddef>
#include <cstdint>

/** What a recogniser found. */
enum at_token_type : uint8_t {
	AT_TOKEN_TYPE_INVALID = 0,
	AT_TOKEN_TYPE_CMD_TEST = 1,
	AT_TOKEN_TYPE_CMD_READ = 2,
	AT_TOKEN_TYPE_CMD_SET = 3,
	AT_TOKEN_TYPE_NOTIF = 4,
	AT_TOKEN_TYPE_INT = 5,
	AT_TOKEN_TYPE_QUOTED_STRING = 6,
	AT_TOKEN_TYPE_ARRAY = 7,
	AT_TOKEN_TYPE_EMPTY = 8,
	AT_TOKEN_TYPE_STRING = 9,
};

/** Whether a comma directly followed the token and was consumed. */
enum at_token_var : uint8_t {
	AT_TOKEN_VAR_NO_COMMA = 0,
	AT_TOKEN_VAR_COMMA = 1,
};

/**
 * Command type of a command line. The numbers differ from the token types
 * on purpose (set is 1 here, 3 as a token type).
 */
enum at_parser_cmd_type : uint8_t {
	AT_PARSER_CMD_TYPE_UNKNOWN = 0,
	AT_PARSER_CMD_TYPE_SET = 1,
	AT_PARSER_CMD_TYPE_READ = 2,
	AT_PARSER_CMD_TYPE_TEST = 3,
};

/** One recognised token: a span of the parsed text. */
struct at_token {
	const char *start;    /* first character inside the text */
	size_t len;           /* length in characters, no NUL */
	at_token_type type;
	at_token_var var;
};

/** Parser state over one text; owned by the caller, usually on the stack. */
struct at_parser {
	const char *at;       /* start of the text */
	const char *cursor;   /* where the next token is looked for */
	size_t count;         /* tokens produced so far (index of the next one) */
	bool is_next_empty;   /* a trailing comma left one empty token pending */
	uint32_t init_sentinel;
};

/** Binds @p parser to the NUL-terminated @p at. -EINVAL when either is NULL. */
int at_parser_init(struct at_parser *parser, const char *at);

/**
 * Reads the command type of the text's first token (from the very start of
 * the text). -EOPNOTSUPP, with UNKNOWN written, when it is not a command.
 */
int at_parser_cmd_type_get(const struct at_parser *parser, enum at_parser_cmd_type *type);

/**
 * Tokenises to the end of the first line and writes the number of tokens,
 * command name included. -EBADMSG when it stopped at malformed text (the
 * count before that point is still written).
 */
int at_parser_cmd_count_get(struct at_parser *parser, size_t *count);

/*
 * Number getters: the token at @p index must be a number that fits the
 * output type. -ENODATA for an empty parameter, -EOPNOTSUPP for another
 * type, -ERANGE when out of range (the output is left unchanged).
 */
int at_parser_int16_get(struct at_parser *parser, size_t index, int16_t *value);
int at_parser_uint16_get(struct at_parser *parser, size_t index, uint16_t *value);
int at_parser_int32_get(struct at_parser *parser, size_t index, int32_t *value);
int at_parser_uint32_get(struct at_parser *parser, size_t index, uint32_t *value);
int at_parser_uint64_get(struct at_parser *parser, size_t index, uint64_t *value);

/**
 * Copies the token at @p index and a terminating NUL into @p str. In: *len is
 * the buffer size; out: the token length without the NUL. -ENOMEM, with
 * nothing copied, when the buffer cannot hold the token and its NUL.
 */
int at_parser_string_get(struct at_parser *parser, size_t index, char *str, size_t *len);

/**
 * Gives a pointer to the token at @p index inside the text and its length;
 * nothing is copied and the token is not NUL-terminated.
 */
int at_parser_string_ptr_get(struct at_parser *parser, size_t index, const char **str,
			     size_t *len);
