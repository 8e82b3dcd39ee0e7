/*
 * Token recognisers of the AT parser. Each one looks at the text only as far
 * as its form needs and never past the text's NUL.
 */
#include "at_match.h"

namespace {

// Cuts one token off the front of a text and reports where the next scan starts. Tokens point into
// the caller's text, so they are usable only as long as it is. The name and sub-parameter matchers
// are strict; the string matcher is the looser one to try after them, which works because a failed
// match hands back the starting position.
constexpr bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

constexpr bool is_alnum(char c)
{
	return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

/* Prefix characters of extended command and notification names. */
constexpr bool is_prefix(char c)
{
	return c == '+' || c == '%' || c == '#';
}

constexpr bool is_str_char(char c)
{
	return is_alnum(c) || c == '_' || c == ' ' || c == '+' || c == '-' || c == '.';
}

constexpr at_token invalid_token(const char *at, const char **remainder)
{
	*remainder = at;
	return {at, 0, AT_TOKEN_TYPE_INVALID, AT_TOKEN_VAR_NO_COMMA};
}

const char *skip_alnum(const char *p)
{
	while (is_alnum(*p)) {
		++p;
	}
	return p;
}

} // namespace

at_token at_match_cmd(const char *at, const char **remainder)
{
	// The order of the tests keeps reads inside the text: at[n + 1] is looked at only once at[n]
	// is known not to be the NUL.
	if ((at[0] == 'A' || at[0] == 'a') && (at[1] == 'T' || at[1] == 't')) {
		/* Plain "AT", or "AT" followed by a basic command such as "E0". */
		if (!is_prefix(at[2]) || !is_alnum(at[3])) {
			*remainder = at + 2;
			return {at, 2, AT_TOKEN_TYPE_CMD_SET, AT_TOKEN_VAR_NO_COMMA};
		}

		const char *end = skip_alnum(at + 3);
		at_token tok{at, static_cast<size_t>(end - at), AT_TOKEN_TYPE_CMD_SET,
			     AT_TOKEN_VAR_NO_COMMA};

		// "=?" has to be tested before "=": "AT+X=?" is a test command, while "AT+X=1" stays a set
		// command with the remainder at "1".
		if (end[0] == '=' && end[1] == '?') {
			tok.type = AT_TOKEN_TYPE_CMD_TEST;
			*remainder = end + 2;
		} else if (end[0] == '?') {
			tok.type = AT_TOKEN_TYPE_CMD_READ;
			*remainder = end + 1;
		} else if (end[0] == '=') {
			*remainder = end + 1;
		} else {
			*remainder = end;
		}
		return tok;
	}

	if (is_prefix(at[0]) && is_alnum(at[1])) {
		const char *end = skip_alnum(at + 1);

		if (*end != ':') {
			return invalid_token(at, remainder);
		}
		*remainder = end + 1;
		return {at, static_cast<size_t>(end - at), AT_TOKEN_TYPE_NOTIF,
			AT_TOKEN_VAR_NO_COMMA};
	}

	return invalid_token(at, remainder);
}

at_token at_match_subparam(const char *at, const char **remainder)
{
	const char *p = at;

	if (*p == ' ') {
		++p;
	}

	at_token tok{p, 0, AT_TOKEN_TYPE_INVALID, AT_TOKEN_VAR_NO_COMMA};
	const char *end;

	switch (*p) {
	// In "1,,2" the first comma goes with the "1", so the second one arrives here and stands for
	// the empty field.
	case ',':
		*remainder = p + 1;
		return {p, 0, AT_TOKEN_TYPE_EMPTY, AT_TOKEN_VAR_COMMA};

	case '"': {
		const char *q = p + 1;

		while (*q != '\0' && *q != '"') {
			++q;
		}
		if (*q != '"') {
			return invalid_token(at, remainder);
		}
		// The quotes are left out of the token, unlike an array's parentheses: "ab" in quotes has
		// length 2, (1,2) has length 5.
		tok = {p + 1, static_cast<size_t>(q - p - 1), AT_TOKEN_TYPE_QUOTED_STRING,
		       AT_TOKEN_VAR_NO_COMMA};
		end = q + 1;
		break;
	}

	case '(': {
		const char *q = p + 1;

		while (*q != '\0' && *q != '(' && *q != ')') {
			++q;
		}
		if (*q != ')' || q == p + 1) {
			return invalid_token(at, remainder);
		}
		end = q + 1;
		tok = {p, static_cast<size_t>(end - p), AT_TOKEN_TYPE_ARRAY,
		       AT_TOKEN_VAR_NO_COMMA};
		break;
	}

	default: {
		const char *q = p;

		if (*q == '+' || *q == '-') {
			++q;
		}
		// q == p means no sign was read, so "05" gives "0" with the remainder at "5", and "-0" is
		// invalid.
		if (*q == '0' && q == p) {
			/* A leading zero is a number of its own. */
			end = q + 1;
		} else if (*q >= '1' && *q <= '9') {
			end = q + 1;
			while (is_digit(*end)) {
				++end;
			}
		} else {
			return invalid_token(at, remainder);
		}
		tok = {p, static_cast<size_t>(end - p), AT_TOKEN_TYPE_INT, AT_TOKEN_VAR_NO_COMMA};
		break;
	}
	}

	// The comma is consumed here, so var is the caller's only direct sign that another field
	// follows.
	if (*end == ',') {
		tok.var = AT_TOKEN_VAR_COMMA;
		++end;
	}
	*remainder = end;
	return tok;
}

at_token at_match_str(const char *at, const char **remainder)
{
	const char *p = at;

	if (p[0] == ' ' && is_alnum(p[1])) {
		++p;
	} else if (!is_alnum(p[0])) {
		return invalid_token(at, remainder);
	}

	const char *end = p;

	while (is_str_char(*end)) {
		++end;
	}

	at_token tok{p, static_cast<size_t>(end - p), AT_TOKEN_TYPE_STRING, AT_TOKEN_VAR_NO_COMMA};

	// CR LF is consumed without a mark in the token; a lone CR or LF stays in the remainder.
	if (*end == ',') {
		tok.var = AT_TOKEN_VAR_COMMA;
		++end;
	} else if (end[0] == '\r' && end[1] == '\n') {
		end += 2;
	}
	*remainder = end;
	return tok;
}
