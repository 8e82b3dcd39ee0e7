/*
 * AT parser: the tokeniser over one text and the typed getters by index.
 * The parser object owns only a cursor, a token count and the pending-empty
 * flag; the text stays the caller's. No allocation, no copy of the text.
 * Every function is callable from any context, interrupts included; one
 * parser object serves one caller at a time.
 */
#include "at_parser/at_parser.h"

#include <array>
#include <cstring>
#include <limits>
#include <string_view>
#include <type_traits>

#include "at_match.h"
#include "rtos/errno.h"

namespace {

constexpr uint32_t kInitSentinel = 0xC0FFEE;

/* Final results that end the parsed line. */
constexpr std::array<std::string_view, 4> resp = {
	"OK\r\n",
	"ERROR\r\n",
	"+CME ERROR:",
	"+CMS ERROR:",
};

constexpr bool is_line_break(char c)
{
	return c == '\r' || c == '\n';
}

constexpr bool is_line_end(char c)
{
	return c == '\0' || is_line_break(c);
}

/* True when @p text starts with @p prefix; stops at the text's NUL. */
bool starts_with(const char *text, std::string_view prefix)
{
	return std::strncmp(text, prefix.data(), prefix.size()) == 0;
}

/*
 * Validates a parser object.
 * Returns 0, -EINVAL for NULL, -EPERM when it was not initialised.
 */
int at_parser_check(const at_parser *parser)
{
	if (parser == nullptr) {
		return -EINVAL;
	}
	if (parser->at == nullptr || parser->cursor == nullptr ||
	    parser->init_sentinel != kInitSentinel) {
		return -EPERM;
	}
	return 0;
}

/*
 * Produces the next token into @p token and moves past it.
 * Returns 0; -EIO at the end of the text or before a final result; -EAGAIN at
 * the end of the first line when more lines follow; -EBADMSG for malformed
 * text. A failing call leaves count and the pending-empty flag unchanged.
 */
int at_parser_tok(at_parser *parser, at_token *token)
{
	if (parser->is_next_empty) {
		*token = {parser->cursor, 0, AT_TOKEN_TYPE_EMPTY, AT_TOKEN_VAR_NO_COMMA};
		parser->is_next_empty = false;
		parser->count++;
		return 0;
	}

	/* A response may start with CR LF before its first line. */
	if (parser->count == 0 && parser->cursor[0] == '\r' && parser->cursor[1] == '\n' &&
	    parser->cursor[2] != '\0') {
		parser->cursor += 2;
	}

	const char *cur = parser->cursor;
	const char *next_line = cur;

	while (is_line_break(*next_line)) {
		++next_line;
	}
	/* The end of the text, possibly after line breaks. */
	if (*next_line == '\0') {
		return -EIO;
	}
	for (std::string_view result : resp) {
		if (starts_with(next_line, result)) {
			return -EIO;
		}
	}
	if (is_line_break(*cur)) {
		return -EAGAIN;
	}

	const char *remainder;
	at_token tok = parser->count == 0 ? at_match_cmd(cur, &remainder)
					  : at_match_subparam(cur, &remainder);

	if (tok.type == AT_TOKEN_TYPE_INVALID) {
		tok = at_match_str(cur, &remainder);
		if (tok.type == AT_TOKEN_TYPE_INVALID) {
			return -EBADMSG;
		}
	}

	switch (tok.type) {
	case AT_TOKEN_TYPE_INT:
	case AT_TOKEN_TYPE_QUOTED_STRING:
	case AT_TOKEN_TYPE_ARRAY:
	case AT_TOKEN_TYPE_EMPTY: {
		const bool line_ends = is_line_end(*remainder);

		if (tok.var == AT_TOKEN_VAR_NO_COMMA && !line_ends) {
			/* A parameter must be followed by a comma or the line end. */
			return -EBADMSG;
		}
		if (tok.var == AT_TOKEN_VAR_COMMA && line_ends) {
			/* A trailing comma yields one more, empty, parameter. */
			parser->is_next_empty = true;
		}
		break;
	}
	default:
		break;
	}

	*token = tok;
	parser->count++;
	parser->cursor = remainder;
	return 0;
}

/*
 * Moves the parser to the token at @p index and stores it in @p token,
 * rewinding first when that token was already passed.
 * Returns 0 or the tokeniser's error unchanged.
 */
int at_parser_seek(at_parser *parser, size_t index, at_token *token)
{
	if (parser->count == 0 || index <= parser->count - 1) {
		parser->cursor = parser->at;
		parser->count = 0;
		parser->is_next_empty = false;
	}

	while (parser->count <= index) {
		int err = at_parser_tok(parser, token);

		if (err) {
			return err;
		}
	}
	return 0;
}

/*
 * Reads a number token's sign and magnitude in base 10.
 * Returns false when the magnitude does not fit 64 bits.
 */
bool at_parser_decimal(const at_token &tok, bool *negative, uint64_t *magnitude)
{
	std::string_view digits(tok.start, tok.len);

	*negative = false;
	if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
		*negative = digits.front() == '-';
		digits.remove_prefix(1);
	}

	uint64_t value = 0;

	for (char c : digits) {
		const auto digit = static_cast<uint64_t>(c - '0');

		if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
			return false;
		}
		value = value * 10 + digit;
	}
	*magnitude = value;
	return true;
}

/*
 * Shared body of the number getters.
 * Returns 0, a parser or seek error, -ENODATA, -EOPNOTSUPP or -ERANGE.
 */
template <typename T>
int at_parser_num_get_impl(at_parser *parser, size_t index, T *value)
{
	int err = at_parser_check(parser);

	if (err) {
		return err;
	}
	if (value == nullptr) {
		return -EINVAL;
	}

	at_token tok{};

	err = at_parser_seek(parser, index, &tok);
	if (err) {
		return err;
	}
	if (tok.type == AT_TOKEN_TYPE_EMPTY) {
		return -ENODATA;
	}
	if (tok.type != AT_TOKEN_TYPE_INT) {
		return -EOPNOTSUPP;
	}

	bool negative;
	uint64_t magnitude;

	if (!at_parser_decimal(tok, &negative, &magnitude)) {
		return -ERANGE;
	}

	if constexpr (std::is_same_v<T, uint64_t>) {
		if (negative) {
			return -ERANGE;
		}
		*value = magnitude;
	} else {
		static_assert(sizeof(T) <= 4, "wider signed targets need their own range check");
		constexpr auto min_magnitude =
			static_cast<uint64_t>(-static_cast<int64_t>(std::numeric_limits<T>::min()));
		constexpr auto max = static_cast<uint64_t>(std::numeric_limits<T>::max());

		if (negative ? magnitude > min_magnitude : magnitude > max) {
			return -ERANGE;
		}
		const int64_t signed_value = negative ? -static_cast<int64_t>(magnitude)
						      : static_cast<int64_t>(magnitude);
		*value = static_cast<T>(signed_value);
	}
	return 0;
}

/*
 * Shared body of the string getters: the token's start and length.
 * Returns 0, a seek error, -ENODATA for an empty token or -EOPNOTSUPP for a
 * number or invalid token. The parser is already checked.
 */
int at_parser_string_common_get_impl(at_parser *parser, size_t index, const char **str,
				     size_t *len)
{
	at_token tok{};
	int err = at_parser_seek(parser, index, &tok);

	if (err) {
		return err;
	}

	switch (tok.type) {
	case AT_TOKEN_TYPE_CMD_TEST:
	case AT_TOKEN_TYPE_CMD_READ:
	case AT_TOKEN_TYPE_CMD_SET:
	case AT_TOKEN_TYPE_NOTIF:
	case AT_TOKEN_TYPE_QUOTED_STRING:
	case AT_TOKEN_TYPE_ARRAY:
	case AT_TOKEN_TYPE_STRING:
		*str = tok.start;
		*len = tok.len;
		return 0;
	case AT_TOKEN_TYPE_EMPTY:
		return -ENODATA;
	default:
		return -EOPNOTSUPP;
	}
}

} // namespace

int at_parser_init(at_parser *parser, const char *at)
{
	if (parser == nullptr || at == nullptr) {
		return -EINVAL;
	}
	parser->at = at;
	parser->cursor = at;
	parser->count = 0;
	parser->is_next_empty = false;
	parser->init_sentinel = kInitSentinel;
	return 0;
}

int at_parser_cmd_type_get(const at_parser *parser, at_parser_cmd_type *type)
{
	int err = at_parser_check(parser);

	if (err) {
		return err;
	}
	if (type == nullptr) {
		return -EINVAL;
	}

	const char *remainder;

	switch (at_match_cmd(parser->at, &remainder).type) {
	case AT_TOKEN_TYPE_CMD_SET:
		*type = AT_PARSER_CMD_TYPE_SET;
		return 0;
	case AT_TOKEN_TYPE_CMD_READ:
		*type = AT_PARSER_CMD_TYPE_READ;
		return 0;
	case AT_TOKEN_TYPE_CMD_TEST:
		*type = AT_PARSER_CMD_TYPE_TEST;
		return 0;
	default:
		*type = AT_PARSER_CMD_TYPE_UNKNOWN;
		return -EOPNOTSUPP;
	}
}

int at_parser_cmd_count_get(at_parser *parser, size_t *count)
{
	int err = at_parser_check(parser);

	if (err) {
		return err;
	}
	if (count == nullptr) {
		return -EINVAL;
	}

	at_token tok{};

	do {
		err = at_parser_tok(parser, &tok);
	} while (err == 0);

	*count = parser->count;
	return err == -EBADMSG ? -EBADMSG : 0;
}

int at_parser_int16_get(at_parser *parser, size_t index, int16_t *value)
{
	return at_parser_num_get_impl(parser, index, value);
}

int at_parser_uint16_get(at_parser *parser, size_t index, uint16_t *value)
{
	return at_parser_num_get_impl(parser, index, value);
}

int at_parser_int32_get(at_parser *parser, size_t index, int32_t *value)
{
	return at_parser_num_get_impl(parser, index, value);
}

int at_parser_uint32_get(at_parser *parser, size_t index, uint32_t *value)
{
	return at_parser_num_get_impl(parser, index, value);
}

int at_parser_uint64_get(at_parser *parser, size_t index, uint64_t *value)
{
	return at_parser_num_get_impl(parser, index, value);
}

int at_parser_string_get(at_parser *parser, size_t index, char *str, size_t *len)
{
	int err = at_parser_check(parser);

	if (err) {
		return err;
	}
	if (str == nullptr || len == nullptr) {
		return -EINVAL;
	}

	const char *start;
	size_t token_len;

	err = at_parser_string_common_get_impl(parser, index, &start, &token_len);
	if (err) {
		return err;
	}
	if (*len < token_len + 1) {
		return -ENOMEM;
	}
	std::memcpy(str, start, token_len);
	str[token_len] = '\0';
	*len = token_len;
	return 0;
}

int at_parser_string_ptr_get(at_parser *parser, size_t index, const char **str, size_t *len)
{
	int err = at_parser_check(parser);

	if (err) {
		return err;
	}
	if (str == nullptr || len == nullptr) {
		return -EINVAL;
	}
	return at_parser_string_common_get_impl(parser, index, str, len);
}
