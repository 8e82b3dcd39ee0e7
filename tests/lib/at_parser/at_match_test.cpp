// Tests of the AT parser's token recognisers: exact token types, spans,
// comma flags and where each one stops.
#include "at_match.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Selects which of the three recognisers a row is run through.
enum class Rec { Cmd, Subparam, Str };

// One input and the expected result. In rows of type INVALID the token and var fields are not
// compared; what counts there is that the remainder equals the whole text, meaning nothing was
// consumed.
struct MatchCase {
	Rec rec;
	const char *text;
	at_token_type type;
	const char *token;     // token text
	at_token_var var;
	const char *remainder; // text left after the token
};

constexpr auto INVALID = AT_TOKEN_TYPE_INVALID;
constexpr auto COMMA = AT_TOKEN_VAR_COMMA;
constexpr auto NO_COMMA = AT_TOKEN_VAR_NO_COMMA;

// A quoted string loses its quotes, an array keeps its parentheses, and a following comma is
// consumed and reported in var: "a,b",1 in quotes gives a,b with COMMA and leaves 1. A recogniser
// takes the longest valid start and leaves the rest to its caller, so 007 matches as 0 with 07
// left over. For free strings a CR LF pair is consumed, but a lone CR or LF stays in the
// remainder.
const MatchCase kMatches[] = {
	// Command and notification names
	{Rec::Cmd, "AT", AT_TOKEN_TYPE_CMD_SET, "AT", NO_COMMA, ""},
	{Rec::Cmd, "aT", AT_TOKEN_TYPE_CMD_SET, "aT", NO_COMMA, ""},
	{Rec::Cmd, "ATE0", AT_TOKEN_TYPE_CMD_SET, "AT", NO_COMMA, "E0"},
	{Rec::Cmd, "AT+", AT_TOKEN_TYPE_CMD_SET, "AT", NO_COMMA, "+"},
	{Rec::Cmd, "AT+,", AT_TOKEN_TYPE_CMD_SET, "AT", NO_COMMA, "+,"},
	{Rec::Cmd, "AT+CFUN=1", AT_TOKEN_TYPE_CMD_SET, "AT+CFUN", NO_COMMA, "1"},
	{Rec::Cmd, "AT+CFUN?", AT_TOKEN_TYPE_CMD_READ, "AT+CFUN", NO_COMMA, ""},
	{Rec::Cmd, "AT+CFUN=?", AT_TOKEN_TYPE_CMD_TEST, "AT+CFUN", NO_COMMA, ""},
	{Rec::Cmd, "at%xsystemmode=1,0", AT_TOKEN_TYPE_CMD_SET, "at%xsystemmode", NO_COMMA, "1,0"},
	{Rec::Cmd, "AT#XPING,1", AT_TOKEN_TYPE_CMD_SET, "AT#XPING", NO_COMMA, ",1"},
	{Rec::Cmd, "AT#XPING\r\n", AT_TOKEN_TYPE_CMD_SET, "AT#XPING", NO_COMMA, "\r\n"},
	{Rec::Cmd, "+CEREG: 5", AT_TOKEN_TYPE_NOTIF, "+CEREG", NO_COMMA, " 5"},
	{Rec::Cmd, "%XTIME:", AT_TOKEN_TYPE_NOTIF, "%XTIME", NO_COMMA, ""},
	{Rec::Cmd, "#XSOCKET:1", AT_TOKEN_TYPE_NOTIF, "#XSOCKET", NO_COMMA, "1"},
	{Rec::Cmd, "+CEREG 5", INVALID, "", NO_COMMA, "+CEREG 5"},
	{Rec::Cmd, "+:", INVALID, "", NO_COMMA, "+:"},
	{Rec::Cmd, "A", INVALID, "", NO_COMMA, "A"},
	{Rec::Cmd, "", INVALID, "", NO_COMMA, ""},
	{Rec::Cmd, "OK", INVALID, "", NO_COMMA, "OK"},
	// Sub-parameters
	{Rec::Subparam, ",1", AT_TOKEN_TYPE_EMPTY, "", COMMA, "1"},
	{Rec::Subparam, " ,1", AT_TOKEN_TYPE_EMPTY, "", COMMA, "1"},
	{Rec::Subparam, "\"a,b\",1", AT_TOKEN_TYPE_QUOTED_STRING, "a,b", COMMA, "1"},
	{Rec::Subparam, "\"\"", AT_TOKEN_TYPE_QUOTED_STRING, "", NO_COMMA, ""},
	{Rec::Subparam, " \"x\"", AT_TOKEN_TYPE_QUOTED_STRING, "x", NO_COMMA, ""},
	{Rec::Subparam, "\"a\\\",1", AT_TOKEN_TYPE_QUOTED_STRING, "a\\", COMMA, "1"},
	{Rec::Subparam, "\"a\r\nb\"", AT_TOKEN_TYPE_QUOTED_STRING, "a\r\nb", NO_COMMA, ""},
	{Rec::Subparam, "\"abc", INVALID, "", NO_COMMA, "\"abc"},
	{Rec::Subparam, "(1,2,3),4", AT_TOKEN_TYPE_ARRAY, "(1,2,3)", COMMA, "4"},
	{Rec::Subparam, "(a)", AT_TOKEN_TYPE_ARRAY, "(a)", NO_COMMA, ""},
	{Rec::Subparam, "()", INVALID, "", NO_COMMA, "()"},
	{Rec::Subparam, "((1))", INVALID, "", NO_COMMA, "((1))"},
	{Rec::Subparam, "(1", INVALID, "", NO_COMMA, "(1"},
	{Rec::Subparam, "0", AT_TOKEN_TYPE_INT, "0", NO_COMMA, ""},
	{Rec::Subparam, "007", AT_TOKEN_TYPE_INT, "0", NO_COMMA, "07"},
	{Rec::Subparam, "123,", AT_TOKEN_TYPE_INT, "123", COMMA, ""},
	{Rec::Subparam, " -45\r\n", AT_TOKEN_TYPE_INT, "-45", NO_COMMA, "\r\n"},
	{Rec::Subparam, "+9", AT_TOKEN_TYPE_INT, "+9", NO_COMMA, ""},
	{Rec::Subparam, "12abc", AT_TOKEN_TYPE_INT, "12", NO_COMMA, "abc"},
	{Rec::Subparam, "-0", INVALID, "", NO_COMMA, "-0"},
	{Rec::Subparam, "+0", INVALID, "", NO_COMMA, "+0"},
	{Rec::Subparam, "-", INVALID, "", NO_COMMA, "-"},
	{Rec::Subparam, "  1", INVALID, "", NO_COMMA, "  1"},
	{Rec::Subparam, " a", INVALID, "", NO_COMMA, " a"},
	{Rec::Subparam, "abc", INVALID, "", NO_COMMA, "abc"},
	{Rec::Subparam, "", INVALID, "", NO_COMMA, ""},
	// Free strings
	{Rec::Str, "abc", AT_TOKEN_TYPE_STRING, "abc", NO_COMMA, ""},
	{Rec::Str, " ME PDN ACT 0", AT_TOKEN_TYPE_STRING, "ME PDN ACT 0", NO_COMMA, ""},
	{Rec::Str, "a_b+c-d.e,f", AT_TOKEN_TYPE_STRING, "a_b+c-d.e", COMMA, "f"},
	{Rec::Str, "abc\r\nOK", AT_TOKEN_TYPE_STRING, "abc", NO_COMMA, "OK"},
	{Rec::Str, "abc\rx", AT_TOKEN_TYPE_STRING, "abc", NO_COMMA, "\rx"},
	{Rec::Str, "abc\n", AT_TOKEN_TYPE_STRING, "abc", NO_COMMA, "\n"},
	{Rec::Str, "a:b", AT_TOKEN_TYPE_STRING, "a", NO_COMMA, ":b"},
	{Rec::Str, "1.5", AT_TOKEN_TYPE_STRING, "1.5", NO_COMMA, ""},
	{Rec::Str, "  a", INVALID, "", NO_COMMA, "  a"},
	{Rec::Str, "_a", INVALID, "", NO_COMMA, "_a"},
	{Rec::Str, "-1", INVALID, "", NO_COMMA, "-1"},
	{Rec::Str, "", INVALID, "", NO_COMMA, ""},
};

// Adds no state of its own; it exists to carry the row type to the parameterised test.
class Match : public testing::TestWithParam<MatchCase> {};

TEST_P(Match, Token)
{
	const MatchCase &c = GetParam();
	// Starts as null so that the check below shows whether the recogniser wrote it, which is
	// required even when nothing matches.
	const char *remainder = nullptr;
	at_token tok;

	switch (c.rec) {
	case Rec::Cmd:
		tok = at_match_cmd(c.text, &remainder);
		break;
	case Rec::Subparam:
		tok = at_match_subparam(c.text, &remainder);
		break;
	// Covers Rec::Str and also guarantees that tok is assigned on every path.
	default:
		tok = at_match_str(c.text, &remainder);
		break;
	}
	EXPECT_EQ(tok.type, c.type);
	// Ends the test here if no pointer was written, as the comparison that follows would then say
	// nothing useful.
	ASSERT_NE(remainder, nullptr);
	EXPECT_STREQ(remainder, c.remainder);
	if (c.type != INVALID) {
		// The token is a start and a length inside a longer text, so it has to be built with the
		// length: AT+CFUN is followed by =1 in its input.
		EXPECT_EQ(std::string(tok.start, tok.len), c.token);
		EXPECT_EQ(tok.var, c.var);
	}
}

// Turns each row into a test of its own, so a failing row does not stop the others.
INSTANTIATE_TEST_SUITE_P(AtParser, Match, testing::ValuesIn(kMatches));

} // namespace
