// Tests of the AT parser through its public getters: tokenisation of command
// lines, responses and notifications, index access, number ranges, string
// buffers and every error code.
#include "at_parser/at_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rtos/errno.h"

namespace {

// Describes token `index` as seen through the getters: "INT:<v>", "EMPTY",
// "STR:<text>" or "ERR:<code>".
std::string describe(at_parser *p, size_t index)
{
	int32_t i32;
	// The int32 getter doubles as a probe for the token type: 0 means an integer that fits,
	// -ERANGE an integer that does not, -ENODATA an empty parameter and -EOPNOTSUPP a token of
	// another type. Other codes are passed on as they are.
	int err = at_parser_int32_get(p, index, &i32);

	if (err == 0) {
		return "INT:" + std::to_string(i32);
	}
	// An integer above the int32 range is read again as uint64, so 2147483648 becomes
	// "INT:2147483648". One below the int32 minimum fails here as well and is described by its
	// error.
	if (err == -ERANGE) {
		uint64_t u64;

		err = at_parser_uint64_get(p, index, &u64);
		return err == 0 ? "INT:" + std::to_string(u64) : "ERR:" + std::to_string(err);
	}
	if (err == -ENODATA) {
		return "EMPTY";
	}
	if (err == -EOPNOTSUPP) {
		const char *s;
		size_t len;

		// The text is not terminated at the token's end, so the string is built from pointer and
		// length.
		err = at_parser_string_ptr_get(p, index, &s, &len);
		return err == 0 ? "STR:" + std::string(s, len) : "ERR:" + std::to_string(err);
	}
	return "ERR:" + std::to_string(err);
}

// Uses the same format as describe(), so expected errors and real ones can be compared as plain
// strings.
std::string err_str(int err)
{
	return "ERR:" + std::to_string(err);
}

// One line of text and what the getters should report for it. The count leaves out a closing error
// entry: AT+=1 lists "STR:AT" and an error, yet its count is 1.
struct LineCase {
	const char *text;
	std::vector<std::string> tokens; // in index order; last may be an error
	int past_end;                    // error for the index after `tokens`, 0 if `tokens` ends in one
	size_t count;
	int count_err;
};

// kLines copies these strings while it is being initialised, so they must be defined above it;
// objects in one source file are initialised in order of definition.
const std::string E_IO = err_str(-EIO);
const std::string E_BADMSG = err_str(-EBADMSG);

// Three errors tell how a line stops. -EIO means no further token: the text ended or only a final
// result such as OK follows. -EAGAIN means that another line with content follows, as in "+CEREG:
// 5\nX" at index 2. -EBADMSG means malformed text. A number with leftovers is rejected whole, so
// 007 gives an error at index 1 and a count of 1, while a/b yields the string a first and fails at
// index 2.
const LineCase kLines[] = {
	// Commands
	{"AT", {"STR:AT"}, -EIO, 1, 0},
	{"at", {"STR:at"}, -EIO, 1, 0},
	{"AT+CFUN?", {"STR:AT+CFUN"}, -EIO, 1, 0},
	{"AT+CFUN=?", {"STR:AT+CFUN"}, -EIO, 1, 0},
	{"AT+CFUN=", {"STR:AT+CFUN"}, -EIO, 1, 0},
	{"AT+CFUN=1\r", {"STR:AT+CFUN", "INT:1"}, -EIO, 2, 0},
	{"at%xsystemmode=1,0,1,0", {"STR:at%xsystemmode", "INT:1", "INT:0", "INT:1", "INT:0"},
	 -EIO, 5, 0},
	{"AT+=1", {"STR:AT", E_BADMSG}, 0, 1, -EBADMSG},
	{"ATE0", {"STR:AT", "STR:E0"}, -EIO, 2, 0},
	{"AT+X 1", {"STR:AT+X", "INT:1"}, -EIO, 2, 0},
	// Empty parameters
	{"AT#XSEND=1,", {"STR:AT#XSEND", "INT:1", "EMPTY"}, -EIO, 3, 0},
	{"AT#XSEND=,1", {"STR:AT#XSEND", "EMPTY", "INT:1"}, -EIO, 3, 0},
	{"AT#XSEND=1,,2", {"STR:AT#XSEND", "INT:1", "EMPTY", "INT:2"}, -EIO, 4, 0},
	{"AT#XSEND=,", {"STR:AT#XSEND", "EMPTY", "EMPTY"}, -EIO, 3, 0},
	{"AT#XSEND=1,,", {"STR:AT#XSEND", "INT:1", "EMPTY", "EMPTY"}, -EIO, 4, 0},
	{"AT#XSEND= ,1", {"STR:AT#XSEND", "EMPTY", "INT:1"}, -EIO, 3, 0},
	{"+X: 1,\r\n", {"STR:+X", "INT:1", "EMPTY"}, -EIO, 3, 0},
	// Notifications
	{"+CEREG: 5,1", {"STR:+CEREG", "INT:5", "INT:1"}, -EIO, 3, 0},
	{"%XTIME: \"abc\"", {"STR:%XTIME", "STR:abc"}, -EIO, 2, 0},
	{"#XPING: 1", {"STR:#XPING", "INT:1"}, -EIO, 2, 0},
	{"+CGEV: ME PDN ACT 0", {"STR:+CGEV", "STR:ME PDN ACT 0"}, -EIO, 2, 0},
	{"+CEREG", {E_BADMSG}, 0, 0, -EBADMSG},
	{"+CEREG 5", {E_BADMSG}, 0, 0, -EBADMSG},
	{"+:1", {E_BADMSG}, 0, 0, -EBADMSG},
	// Quoted strings: no escapes, a backslash is an ordinary character
	{"AT#X=\"a,b\"", {"STR:AT#X", "STR:a,b"}, -EIO, 2, 0},
	{"AT#X=\"\"", {"STR:AT#X", "STR:"}, -EIO, 2, 0},
	{"AT#X=\"C:\\dir\\\",5", {"STR:AT#X", "STR:C:\\dir\\", "INT:5"}, -EIO, 3, 0},
	{"AT#X=\"a\\\"b\"", {"STR:AT#X", E_BADMSG}, 0, 1, -EBADMSG},
	{"AT#X=\"abc", {"STR:AT#X", E_BADMSG}, 0, 1, -EBADMSG},
	{"AT#X=\"a\"b", {"STR:AT#X", E_BADMSG}, 0, 1, -EBADMSG},
	{"AT#X= \"a\", \"b\"", {"STR:AT#X", "STR:a", "STR:b"}, -EIO, 3, 0},
	// Arrays
	{"AT#X=(1,2,3)", {"STR:AT#X", "STR:(1,2,3)"}, -EIO, 2, 0},
	{"AT#X=(1),2", {"STR:AT#X", "STR:(1)", "INT:2"}, -EIO, 3, 0},
	{"AT#X=()", {"STR:AT#X", E_BADMSG}, 0, 1, -EBADMSG},
	{"AT#X=((1))", {"STR:AT#X", E_BADMSG}, 0, 1, -EBADMSG},
	{"AT#X=(1(2))", {"STR:AT#X", E_BADMSG}, 0, 1, -EBADMSG},
	{"AT#X=(1", {"STR:AT#X", E_BADMSG}, 0, 1, -EBADMSG},
	// Numbers
	{"AT#X=+5,-7,0", {"STR:AT#X", "INT:5", "INT:-7", "INT:0"}, -EIO, 4, 0},
	{"AT#X=1.5", {"STR:AT#X", E_BADMSG}, 0, 1, -EBADMSG},
	{"AT#X=12abc", {"STR:AT#X", E_BADMSG}, 0, 1, -EBADMSG},
	{"AT#X=007", {"STR:AT#X", E_BADMSG}, 0, 1, -EBADMSG},
	{"AT#X=-0", {"STR:AT#X", E_BADMSG}, 0, 1, -EBADMSG},
	{"AT#X=+0", {"STR:AT#X", E_BADMSG}, 0, 1, -EBADMSG},
	{"AT#X=1,2,007", {"STR:AT#X", "INT:1", "INT:2", E_BADMSG}, 0, 3, -EBADMSG},
	{"AT#X=1 ", {"STR:AT#X", E_BADMSG}, 0, 1, -EBADMSG},
	// Blanks
	{"AT#X= 1", {"STR:AT#X", "INT:1"}, -EIO, 2, 0},
	{"AT#X=  1", {"STR:AT#X", E_BADMSG}, 0, 1, -EBADMSG},
	// Free strings
	{"AT#X=abc,1", {"STR:AT#X", "STR:abc", "INT:1"}, -EIO, 3, 0},
	{"AT#X=a_b+c-d.e f", {"STR:AT#X", "STR:a_b+c-d.e f"}, -EIO, 2, 0},
	{"AT#X=a/b", {"STR:AT#X", "STR:a", E_BADMSG}, 0, 2, -EBADMSG},
	{"ME PDN", {"STR:ME PDN"}, -EIO, 1, 0},
	{"+X: abc\r\ndef\r\nOK\r\n", {"STR:+X", "STR:abc", "STR:def"}, -EIO, 3, 0},
	// Line ends and final results
	{"OK\r\n", {E_IO}, 0, 0, 0},
	{"ERROR\r\n", {E_IO}, 0, 0, 0},
	{"+CME ERROR: 10", {E_IO}, 0, 0, 0},
	{"+CMS ERROR: 500\r\n", {E_IO}, 0, 0, 0},
	{"\r\nOK\r\n", {E_IO}, 0, 0, 0},
	{"", {E_IO}, 0, 0, 0},
	{"\r\n", {E_IO}, 0, 0, 0},
	{"\r", {E_IO}, 0, 0, 0},
	{"\r\n+CEREG: 1\r\n", {"STR:+CEREG", "INT:1"}, -EIO, 2, 0},
	{"+CEREG: 5\r\nOK\r\n", {"STR:+CEREG", "INT:5"}, -EIO, 2, 0},
	{"+CEREG: 5\r\n+CME ERROR: 3\r\n", {"STR:+CEREG", "INT:5"}, -EIO, 2, 0},
	{"+CEREG: 5\r\r\n", {"STR:+CEREG", "INT:5"}, -EIO, 2, 0},
	{"+CGDCONT: 0,\"IP\",\"internet\",\"10.0.0.1\",0,0\r\n"
	 "+CGDCONT: 1,\"IP\",\"iot\",\"\",0,0\r\nOK\r\n",
	 {"STR:+CGDCONT", "INT:0", "STR:IP", "STR:internet", "STR:10.0.0.1", "INT:0", "INT:0"},
	 -EAGAIN, 7, 0},
	{"+CEREG: 5\nX", {"STR:+CEREG", "INT:5"}, -EAGAIN, 2, 0},
};

// Shared by three tests, so each row is read forwards, read backwards and counted.
class Lines : public testing::TestWithParam<LineCase> {};

// Reads with rising indexes on one parser, the order in which a caller would normally walk a line.
TEST_P(Lines, TokensInOrder)
{
	const LineCase &c = GetParam();
	at_parser p;

	ASSERT_EQ(at_parser_init(&p, c.text), 0);
	std::vector<std::string> got;
	for (size_t i = 0; i < c.tokens.size(); i++) {
		got.push_back(describe(&p, i));
	}
	EXPECT_EQ(got, c.tokens);
	// Rows that already end in an error set past_end to 0, as there is no index after the last
	// good token left to check.
	if (c.past_end != 0) {
		EXPECT_EQ(describe(&p, c.tokens.size()), err_str(c.past_end));
	}
}

// Starts at the highest index, so each later read has to go back. Where the last entry is an
// error, it is met first, and the tokens before it must still be readable afterwards.
TEST_P(Lines, TokensInReverse)
{
	const LineCase &c = GetParam();
	at_parser p;

	ASSERT_EQ(at_parser_init(&p, c.text), 0);
	// Sized in advance because the entries are filled in from the back.
	std::vector<std::string> got(c.tokens.size());
	// Compares before it decrements, so two tokens visit indexes 1 and 0, and the unsigned index
	// is not used after it passes zero.
	for (size_t i = c.tokens.size(); i-- > 0;) {
		got[i] = describe(&p, i);
	}
	EXPECT_EQ(got, c.tokens);
}

TEST_P(Lines, Count)
{
	const LineCase &c = GetParam();
	at_parser p;
	// A marker that no row expects, so a count that was never written is noticed. The count is
	// checked for failing lines too: AT#X=1,2,007 returns -EBADMSG with a count of 3.
	size_t count = 12345;

	ASSERT_EQ(at_parser_init(&p, c.text), 0);
	EXPECT_EQ(at_parser_cmd_count_get(&p, &count), c.count_err);
	EXPECT_EQ(count, c.count);
	// The getters still work after counting.
	if (!c.tokens.empty()) {
		EXPECT_EQ(describe(&p, 0), c.tokens[0]);
	}
}

INSTANTIATE_TEST_SUITE_P(AtParser, Lines, testing::ValuesIn(kLines));

struct CmdTypeCase {
	const char *text;
	at_parser_cmd_type type;
	int err;
};

// The type is expected to be written on failure as well: text that is not a command gives
// -EOPNOTSUPP together with UNKNOWN. A command with neither "?" nor "=?" counts as SET, even
// without "=".
const CmdTypeCase kCmdTypes[] = {
	{"AT", AT_PARSER_CMD_TYPE_SET, 0},
	{"ATE1", AT_PARSER_CMD_TYPE_SET, 0},
	{"AT+CFUN=1", AT_PARSER_CMD_TYPE_SET, 0},
	{"AT#XSOCKET", AT_PARSER_CMD_TYPE_SET, 0},
	{"AT+CFUN?", AT_PARSER_CMD_TYPE_READ, 0},
	{"aT#xsocket=?", AT_PARSER_CMD_TYPE_TEST, 0},
	{"AT+?", AT_PARSER_CMD_TYPE_SET, 0}, // "AT" alone, "+?" is left over
	{"+CEREG: 1", AT_PARSER_CMD_TYPE_UNKNOWN, -EOPNOTSUPP},
	{"OK\r\n", AT_PARSER_CMD_TYPE_UNKNOWN, -EOPNOTSUPP},
	{"hello", AT_PARSER_CMD_TYPE_UNKNOWN, -EOPNOTSUPP},
	{"", AT_PARSER_CMD_TYPE_UNKNOWN, -EOPNOTSUPP},
};

class CmdTypes : public testing::TestWithParam<CmdTypeCase> {};

TEST_P(CmdTypes, Type)
{
	const CmdTypeCase &c = GetParam();
	at_parser p;
	// Starts from a marker value, so a failing call that left the output untouched would not pass
	// for one that wrote UNKNOWN.
	auto type = static_cast<at_parser_cmd_type>(0xAA);

	ASSERT_EQ(at_parser_init(&p, c.text), 0);
	EXPECT_EQ(at_parser_cmd_type_get(&p, &type), c.err);
	EXPECT_EQ(type, c.type);
}

INSTANTIATE_TEST_SUITE_P(AtParser, CmdTypes, testing::ValuesIn(kCmdTypes));

// The command type must come from the start of the text, wherever earlier reads have left the
// parser.
TEST(AtParser, CmdTypeIgnoresCursor)
{
	at_parser p;
	at_parser_cmd_type type;
	int32_t v;

	ASSERT_EQ(at_parser_init(&p, "AT+CFUN=?"), 0);
	// Reading past the only token moves parsing beyond the command before its type is asked for.
	EXPECT_EQ(at_parser_int32_get(&p, 1, &v), -EIO);
	EXPECT_EQ(at_parser_cmd_type_get(&p, &type), 0);
	EXPECT_EQ(type, AT_PARSER_CMD_TYPE_TEST);
}

// Number getters: each one at and beyond its limits.
enum class Getter { I16, U16, I32, U32, U64 };

// The expect field is null in error rows, where the output is compared with the marker from
// read_number() instead.
struct RangeCase {
	Getter getter;
	const char *number;
	int err;
	const char *expect; // decimal value when err is 0
};

// Most limits are paired with the first value beyond them, such as 32767 and 32768 for I16. The
// longer numbers exceed even 64 bits: 184467440737095516150 is ten times the uint64 maximum, so
// overflow has to be noticed while digits are still being added. 9223372036854775808 is 2^63, one
// more than int64 holds.
const RangeCase kRanges[] = {
	{Getter::I16, "-32768", 0, "-32768"},
	{Getter::I16, "32767", 0, "32767"},
	{Getter::I16, "32768", -ERANGE, nullptr},
	{Getter::I16, "-32769", -ERANGE, nullptr},
	{Getter::U16, "0", 0, "0"},
	{Getter::U16, "65535", 0, "65535"},
	{Getter::U16, "+65535", 0, "65535"},
	{Getter::U16, "65536", -ERANGE, nullptr},
	{Getter::U16, "-1", -ERANGE, nullptr},
	{Getter::I32, "-2147483648", 0, "-2147483648"},
	{Getter::I32, "2147483647", 0, "2147483647"},
	{Getter::I32, "2147483648", -ERANGE, nullptr},
	{Getter::I32, "-2147483649", -ERANGE, nullptr},
	{Getter::I32, "99999999999999999999999", -ERANGE, nullptr},
	{Getter::I32, "-99999999999999999999999", -ERANGE, nullptr},
	{Getter::U32, "4294967295", 0, "4294967295"},
	{Getter::U32, "4294967296", -ERANGE, nullptr},
	{Getter::U32, "-1", -ERANGE, nullptr},
	{Getter::U32, "9223372036854775808", -ERANGE, nullptr},
	{Getter::U64, "18446744073709551615", 0, "18446744073709551615"},
	{Getter::U64, "+18446744073709551615", 0, "18446744073709551615"},
	{Getter::U64, "18446744073709551616", -ERANGE, nullptr},
	{Getter::U64, "184467440737095516150", -ERANGE, nullptr},
	{Getter::U64, "-1", -ERANGE, nullptr},
};

// Reads `index` with the case's getter; the output starts as a marker value
// so that an untouched output can be seen.
int read_number(at_parser *p, Getter g, size_t index, std::string *value)
{
	int err;

	// Each case passes a variable of the getter's exact type, so that getter's own limits apply.
	// Converting the result to text lets one comparison serve all five.
	switch (g) {
	case Getter::I16: {
		// No row expects 77 as a result, so finding it afterwards means that the getter did not
		// write.
		int16_t v = 77;
		err = at_parser_int16_get(p, index, &v);
		*value = std::to_string(v);
		break;
	}
	case Getter::U16: {
		uint16_t v = 77;
		err = at_parser_uint16_get(p, index, &v);
		*value = std::to_string(v);
		break;
	}
	case Getter::I32: {
		int32_t v = 77;
		err = at_parser_int32_get(p, index, &v);
		*value = std::to_string(v);
		break;
	}
	case Getter::U32: {
		uint32_t v = 77;
		err = at_parser_uint32_get(p, index, &v);
		*value = std::to_string(v);
		break;
	}
	// Handles U64 and also makes sure that err is set on every path.
	default: {
		uint64_t v = 77;
		err = at_parser_uint64_get(p, index, &v);
		*value = std::to_string(v);
		break;
	}
	}
	return err;
}

class Ranges : public testing::TestWithParam<RangeCase> {};

TEST_P(Ranges, Limits)
{
	const RangeCase &c = GetParam();
	// Puts the number under test at index 1 and a 1, which fits all the getters, at index 2. The
	// string has to outlive the reads because the parser points into its text.
	const std::string line = std::string("AT#X=") + c.number + ",1";
	at_parser p;
	std::string value;

	ASSERT_EQ(at_parser_init(&p, line.c_str()), 0);
	EXPECT_EQ(read_number(&p, c.getter, 1, &value), c.err);
	// An error must leave the output alone, so the marker is expected then and the null expect
	// pointer is not used.
	EXPECT_EQ(value, c.err == 0 ? c.expect : "77");
	// The next parameter is still reachable after a range error.
	EXPECT_EQ(read_number(&p, c.getter, 2, &value), 0);
	EXPECT_EQ(value, "1");
}

INSTANTIATE_TEST_SUITE_P(AtParser, Ranges, testing::ValuesIn(kRanges));

// Wrong token types for the number and string getters.
struct TypeCase {
	// One expected code covers all five number getters and another covers both string getters.
	const char *text;
	size_t index;
	int num_err;
	int str_err;
};

// The command name at index 0 counts as a string. An empty parameter gives -ENODATA to both kinds
// of getter, and so do -EIO past the end and -EBADMSG for 5#, because these are found before the
// token type matters.
const TypeCase kTypes[] = {
	{"AT#X=\"5\"", 1, -EOPNOTSUPP, 0},
	{"AT#X=(5)", 1, -EOPNOTSUPP, 0},
	{"AT#X=abc", 1, -EOPNOTSUPP, 0},
	{"AT#X=5", 0, -EOPNOTSUPP, 0},
	{"+CEREG: 5", 0, -EOPNOTSUPP, 0},
	{"AT#X=5", 1, 0, -EOPNOTSUPP},
	{"AT#X=,5", 1, -ENODATA, -ENODATA},
	{"AT#X=5,", 2, -ENODATA, -ENODATA},
	{"AT#X=5", 2, -EIO, -EIO},
	{"AT#X=5#", 1, -EBADMSG, -EBADMSG},
};

class Types : public testing::TestWithParam<TypeCase> {};

TEST_P(Types, Getters)
{
	const TypeCase &c = GetParam();
	at_parser p;
	char buf[16];
	size_t len = sizeof(buf);
	const char *ptr;

	ASSERT_EQ(at_parser_init(&p, c.text), 0);
	// The numeric row holds 5, which fits all five types, so a result here depends on the token
	// type and not on the range.
	for (Getter g : {Getter::I16, Getter::U16, Getter::I32, Getter::U32, Getter::U64}) {
		std::string value;
		EXPECT_EQ(read_number(&p, g, c.index, &value), c.num_err);
	}
	// The buffer is larger than any string in the table, so a size error cannot hide the type
	// error being tested.
	EXPECT_EQ(at_parser_string_get(&p, c.index, buf, &len), c.str_err);
	EXPECT_EQ(at_parser_string_ptr_get(&p, c.index, &ptr, &len), c.str_err);
}

INSTANTIATE_TEST_SUITE_P(AtParser, Types, testing::ValuesIn(kTypes));

// The length argument works both ways: it passes the buffer size in and returns the string length
// without the terminator.
TEST(AtParser, StringGetBufferSizes)
{
	at_parser p;
	ASSERT_EQ(at_parser_init(&p, "AT#X=\"abc\",\"\""), 0);

	// The buffer needs one byte more than the text: abc fails with 3 and fits in 4, and an empty
	// string fails with 0 and fits in 1. On -ENOMEM the length keeps the size that was passed in.
	struct {
		size_t index;
		size_t size;
		int err;
		size_t len_after;
		const char *text;
	} const cases[] = {
		{1, 0, -ENOMEM, 0, nullptr},
		{1, 3, -ENOMEM, 3, nullptr},
		{1, 4, 0, 3, "abc"},
		{1, 16, 0, 3, "abc"},
		{2, 0, -ENOMEM, 0, nullptr},
		{2, 1, 0, 0, ""},
		{0, 4, -ENOMEM, 4, nullptr},
		{0, 5, 0, 4, "AT#X"},
	};
	for (const auto &c : cases) {
		char buf[16];
		// A known fill makes stray writes visible in both the success and the failure checks.
		std::memset(buf, 'z', sizeof(buf));
		size_t len = c.size;

		EXPECT_EQ(at_parser_string_get(&p, c.index, buf, &len), c.err)
			<< "index " << c.index << " size " << c.size;
		EXPECT_EQ(len, c.len_after);
		if (c.err == 0) {
			EXPECT_STREQ(buf, c.text);
			// The terminator sits at len_after, so the byte after it must be untouched: for abc,
			// index 3 is the null and index 4 is still z. This also rules out padding the rest of
			// a larger buffer.
			EXPECT_EQ(buf[c.len_after + 1], 'z');
		} else {
			EXPECT_EQ(buf[0], 'z'); // nothing copied
		}
	}
}

TEST(AtParser, StringPtrPointsIntoText)
{
	const char *text = "AT#X=\"abc\",(1,2)";
	at_parser p;
	const char *ptr;
	size_t len;

	ASSERT_EQ(at_parser_init(&p, text), 0);
	ASSERT_EQ(at_parser_string_ptr_get(&p, 1, &ptr, &len), 0);
	// Offset 5 is the opening quote, so the pointer starts one past it and the length leaves out
	// both quotes.
	EXPECT_EQ(ptr, text + 6);
	EXPECT_EQ(len, 3u);
	ASSERT_EQ(at_parser_string_ptr_get(&p, 2, &ptr, &len), 0);
	// An array keeps its parentheses: offset 11 is the opening one, and (1,2) is five characters
	// long.
	EXPECT_EQ(ptr, text + 11);
	EXPECT_EQ(len, 5u);
}

// Covers a jump forward, a step back, a skip over a token and the same index read twice in a row.
TEST(AtParser, RandomOrderAccessRewinds)
{
	at_parser p;
	int32_t v;

	ASSERT_EQ(at_parser_init(&p, "AT#X=10,20,30"), 0);
	const struct {
		size_t index;
		int32_t value;
	} reads[] = {{2, 20}, {1, 10}, {3, 30}, {3, 30}, {2, 20}};
	for (const auto &r : reads) {
		ASSERT_EQ(at_parser_int32_get(&p, r.index, &v), 0);
		EXPECT_EQ(v, r.value);
	}
}

// A trailing comma leaves an empty parameter waiting after the token before it, and going back
// must cancel that state.
TEST(AtParser, RewindDropsPendingEmpty)
{
	at_parser p;
	int32_t v;

	ASSERT_EQ(at_parser_init(&p, "AT#XX=5,1,"), 0);
	// Reading the 1 also consumes the last comma, which marks the next parameter as empty.
	ASSERT_EQ(at_parser_int32_get(&p, 2, &v), 0);
	EXPECT_EQ(v, 1);
	// If the mark survived the rewind, an empty parameter would turn up too early and shift the
	// indexes after it.
	ASSERT_EQ(at_parser_int32_get(&p, 1, &v), 0);
	EXPECT_EQ(v, 5);
	// Moving forward again must bring the empty parameter back at index 3, once, with the end of
	// the line after it.
	EXPECT_EQ(at_parser_int32_get(&p, 3, &v), -ENODATA);
	EXPECT_EQ(at_parser_int32_get(&p, 4, &v), -EIO);
}

TEST(AtParser, FailedReadKeepsPosition)
{
	at_parser p;
	int32_t v;
	size_t count;

	ASSERT_EQ(at_parser_init(&p, "AT#X=1,2,x/"), 0);
	// Indexes 0 to 3 are AT#X, 1, 2 and x; the slash left at index 4 starts no valid token.
	EXPECT_EQ(at_parser_int32_get(&p, 4, &v), -EBADMSG);
	ASSERT_EQ(at_parser_int32_get(&p, 2, &v), 0);
	EXPECT_EQ(v, 2);
	// Counting goes on from the current position.
	EXPECT_EQ(at_parser_cmd_count_get(&p, &count), -EBADMSG);
	// The four good tokens are counted even though the call fails at the slash.
	EXPECT_EQ(count, 4u);
}

// Walks a response of several lines by cutting it at each LF and initialising the same parser
// again, so the text must be a writable array.
TEST(AtParser, RebindLineByLine)
{
	char text[] = "+CGDCONT: 0,\"IP\",\"a\"\r\n+CGDCONT: 1,\"IP\",\"b\"\r\nOK\r\n";
	at_parser p;
	std::vector<std::string> names;
	char *line = text;

	for (int n = 0; n < 2; n++) {
		char *lf = std::strchr(line, '\n');
		ASSERT_NE(lf, nullptr);
		*lf = '\0';
		ASSERT_EQ(at_parser_init(&p, line), 0);
		char buf[8];
		// Set again for each line because the getter overwrites it: after "a" it holds 1, too
		// small for "b" and its terminator.
		size_t len = sizeof(buf);
		ASSERT_EQ(at_parser_string_get(&p, 3, buf, &len), 0);
		names.emplace_back(buf);
		// The cut makes this the end of the text; with the next line still attached, the result
		// would be -EAGAIN.
		EXPECT_EQ(at_parser_string_get(&p, 4, buf, &len), -EIO);
		line = lf + 1;
	}
	EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
	// What remains is the final result OK, which yields no token.
	ASSERT_EQ(at_parser_init(&p, line), 0);
	EXPECT_EQ(describe(&p, 0), E_IO);
}

// Argument and state validation of every entry point.
TEST(AtParser, InvalidArguments)
{
	at_parser p;
	int16_t i16;
	uint16_t u16;
	int32_t i32;
	uint32_t u32;
	uint64_t u64;
	char buf[8];
	size_t len = sizeof(buf);
	const char *ptr;
	at_parser_cmd_type type;

	// A null argument gives -EINVAL, which is kept apart from the -EPERM of a parser that was not
	// initialised.
	EXPECT_EQ(at_parser_init(nullptr, "AT"), -EINVAL);
	EXPECT_EQ(at_parser_init(&p, nullptr), -EINVAL);

	// NULL parser
	EXPECT_EQ(at_parser_cmd_type_get(nullptr, &type), -EINVAL);
	EXPECT_EQ(at_parser_cmd_count_get(nullptr, &len), -EINVAL);
	EXPECT_EQ(at_parser_int16_get(nullptr, 0, &i16), -EINVAL);
	EXPECT_EQ(at_parser_uint16_get(nullptr, 0, &u16), -EINVAL);
	EXPECT_EQ(at_parser_int32_get(nullptr, 0, &i32), -EINVAL);
	EXPECT_EQ(at_parser_uint32_get(nullptr, 0, &u32), -EINVAL);
	EXPECT_EQ(at_parser_uint64_get(nullptr, 0, &u64), -EINVAL);
	EXPECT_EQ(at_parser_string_get(nullptr, 0, buf, &len), -EINVAL);
	EXPECT_EQ(at_parser_string_ptr_get(nullptr, 0, &ptr, &len), -EINVAL);

	// Not initialised: wrong sentinel, or NULL text or cursor
	const char *text = "AT#X=1";
	// Each row breaks one condition and keeps the others valid, so no check can be covered up by
	// another.
	const at_parser bad[] = {
		{text, text, 0, false, 0},
		{nullptr, text, 0, false, 0xC0FFEE},
		{text, nullptr, 0, false, 0xC0FFEE},
	};
	for (const at_parser &b : bad) {
		// The rows are const, so the calls work on a writable copy.
		at_parser q = b;
		EXPECT_EQ(at_parser_cmd_type_get(&q, &type), -EPERM);
		EXPECT_EQ(at_parser_cmd_count_get(&q, &len), -EPERM);
		EXPECT_EQ(at_parser_int16_get(&q, 1, &i16), -EPERM);
		EXPECT_EQ(at_parser_uint16_get(&q, 1, &u16), -EPERM);
		EXPECT_EQ(at_parser_int32_get(&q, 1, &i32), -EPERM);
		EXPECT_EQ(at_parser_uint32_get(&q, 1, &u32), -EPERM);
		EXPECT_EQ(at_parser_uint64_get(&q, 1, &u64), -EPERM);
		EXPECT_EQ(at_parser_string_get(&q, 0, buf, &len), -EPERM);
		EXPECT_EQ(at_parser_string_ptr_get(&q, 0, &ptr, &len), -EPERM);
	}

	// NULL outputs
	ASSERT_EQ(at_parser_init(&p, text), 0);
	// The parser is valid from here on, so the null output alone must cause the error.
	EXPECT_EQ(at_parser_cmd_type_get(&p, nullptr), -EINVAL);
	EXPECT_EQ(at_parser_cmd_count_get(&p, nullptr), -EINVAL);
	EXPECT_EQ(at_parser_int16_get(&p, 1, nullptr), -EINVAL);
	EXPECT_EQ(at_parser_uint16_get(&p, 1, nullptr), -EINVAL);
	EXPECT_EQ(at_parser_int32_get(&p, 1, nullptr), -EINVAL);
	EXPECT_EQ(at_parser_uint32_get(&p, 1, nullptr), -EINVAL);
	EXPECT_EQ(at_parser_uint64_get(&p, 1, nullptr), -EINVAL);
	EXPECT_EQ(at_parser_string_get(&p, 0, nullptr, &len), -EINVAL);
	EXPECT_EQ(at_parser_string_get(&p, 0, buf, nullptr), -EINVAL);
	EXPECT_EQ(at_parser_string_ptr_get(&p, 0, nullptr, &len), -EINVAL);
	EXPECT_EQ(at_parser_string_ptr_get(&p, 0, &ptr, nullptr), -EINVAL);
}

// Initialising a parser again must drop what the previous text left behind, with no separate reset
// call.
TEST(AtParser, InitResetsState)
{
	at_parser p;
	int32_t v;

	ASSERT_EQ(at_parser_init(&p, "AT#X=1,"), 0);
	ASSERT_EQ(at_parser_int32_get(&p, 1, &v), 0);
	// Confirms that there is old state to clear: the comma after 1 has marked an empty parameter
	// as next.
	EXPECT_TRUE(p.is_next_empty);
	ASSERT_EQ(at_parser_init(&p, "AT#Y=2"), 0);
	EXPECT_EQ(p.count, 0u);
	EXPECT_FALSE(p.is_next_empty);
	EXPECT_EQ(p.cursor, p.at);
	// A leftover empty mark or token count would make index 1 report something other than the 2 of
	// the new text.
	ASSERT_EQ(at_parser_int32_get(&p, 1, &v), 0);
	EXPECT_EQ(v, 2);
}

} // namespace
