// libFuzzer target for the AT parser: parses the input as one AT text
// (command line, response or notification), runs every getter on every
// token in forward and scrambled order and checks that the getters agree
// with each other and never reach outside the text.
#include "at_parser/at_parser.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_thread.h"
#include "rtos/errno.h"

namespace {

bool is_stop_error(int err)
{
	return err == -EIO || err == -EAGAIN || err == -EBADMSG;
}

// Reads token `index` with every getter and checks their agreement.
// Returns the first getter's error (the seek result for every getter).
int read_all(at_parser *p, size_t index, const char *text, size_t text_len, size_t buf_size)
{
	int16_t i16 = 0;
	uint16_t u16 = 0;
	int32_t i32 = 0;
	uint32_t u32 = 0;
	uint64_t u64 = 0;

	const int e32 = at_parser_int32_get(p, index, &i32);
	const int e16 = at_parser_int16_get(p, index, &i16);
	const int eu16 = at_parser_uint16_get(p, index, &u16);
	const int eu32 = at_parser_uint32_get(p, index, &u32);
	const int eu64 = at_parser_uint64_get(p, index, &u64);

	const char *ptr = nullptr;
	size_t ptr_len = 0;
	const int eptr = at_parser_string_ptr_get(p, index, &ptr, &ptr_len);

	std::vector<char> buf(buf_size + 1, 'z');
	size_t len = buf_size;
	const int estr = at_parser_string_get(p, index, buf.data(), &len);

	// Errors of finding the token are the same for every getter.
	if (is_stop_error(e32)) {
		for (int e : {e16, eu16, eu32, eu64, eptr, estr}) {
			CHECK(e == e32);
		}
		return e32;
	}

	// A token is a number, an empty parameter or a string, never two of these.
	if (e32 == -ENODATA) {
		for (int e : {e16, eu16, eu32, eu64, eptr, estr}) {
			CHECK(e == -ENODATA);
		}
		return e32;
	}
	const bool is_number = e32 == 0 || e32 == -ERANGE;
	if (is_number) {
		CHECK(eptr == -EOPNOTSUPP && estr == -EOPNOTSUPP);
		for (int e : {e16, eu16, eu32, eu64}) {
			CHECK(e == 0 || e == -ERANGE);
		}
		// Narrower getters succeed only where the wider ones agree.
		if (e16 == 0) {
			CHECK(e32 == 0 && i32 == i16);
		}
		if (eu16 == 0) {
			CHECK(e32 == 0 && i32 == u16 && eu32 == 0 && u32 == u16);
		}
		if (e32 == 0 && i32 >= 0) {
			CHECK(eu32 == 0 && u32 == static_cast<uint32_t>(i32));
		}
		if (eu32 == 0) {
			CHECK(eu64 == 0 && u64 == u32);
		}
		if (e32 == 0 && i32 < 0) {
			CHECK(eu16 == -ERANGE && eu32 == -ERANGE && eu64 == -ERANGE);
		}
		return e32;
	}

	CHECK(e32 == -EOPNOTSUPP);
	for (int e : {e16, eu16, eu32, eu64}) {
		CHECK(e == -EOPNOTSUPP);
	}
	CHECK(eptr == 0);
	// The token lies inside the text.
	CHECK(ptr >= text && ptr + ptr_len <= text + text_len);
	CHECK(std::memchr(ptr, '\0', ptr_len) == nullptr);
	if (buf_size < ptr_len + 1) {
		CHECK(estr == -ENOMEM && len == buf_size && buf[0] == 'z');
	} else {
		CHECK(estr == 0 && len == ptr_len && buf[len] == '\0');
		CHECK(std::memcmp(buf.data(), ptr, len) == 0);
		CHECK(buf[len + 1] == 'z');
	}
	return 0;
}

int one_input(const uint8_t *data, size_t size)
{
	// The first byte picks the string buffer size and the scramble order.
	if (size < 1) {
		return 0;
	}
	const uint8_t knobs = data[0];
	data++;
	size--;

	// The text in a buffer of exactly its size, so over-reads are caught.
	const size_t text_len = strnlen(reinterpret_cast<const char *>(data), size);
	std::vector<char> storage(text_len + 1);
	std::memcpy(storage.data(), data, text_len);
	storage[text_len] = '\0';
	const char *text = storage.data();

	at_parser p;
	CHECK(at_parser_init(&p, text) == 0);

	at_parser_cmd_type type;
	const int type_err = at_parser_cmd_type_get(&p, &type);
	CHECK((type_err == 0 && type != AT_PARSER_CMD_TYPE_UNKNOWN) ||
	      (type_err == -EOPNOTSUPP && type == AT_PARSER_CMD_TYPE_UNKNOWN));

	size_t count = 0;
	const int count_err = at_parser_cmd_count_get(&p, &count);
	CHECK(count_err == 0 || count_err == -EBADMSG);
	CHECK(count <= text_len + 1);

	const size_t buf_size = knobs & 0x1F;

	// Forward pass: every token up to the count is readable, the one after
	// it stops the same way as the count did.
	for (size_t i = 0; i <= count; i++) {
		const int err = read_all(&p, i, text, text_len, buf_size);

		if (i < count) {
			CHECK(!is_stop_error(err));
		} else if (count_err == -EBADMSG) {
			CHECK(err == -EBADMSG);
		} else {
			CHECK(err == -EIO || err == -EAGAIN);
		}
	}

	// Scrambled pass: backwards and skipping, exercising the rewind.
	const size_t step = 1 + (knobs >> 5);
	for (size_t n = 0; n <= count + 1; n++) {
		const size_t i = (count + 1 - n) * step % (count + 2);
		const int err = read_all(&p, i, text, text_len, buf_size);

		CHECK((i < count) != is_stop_error(err));
	}

	// Counting again from the start gives the same answer.
	size_t again = 0;
	CHECK(at_parser_init(&p, text) == 0);
	CHECK(at_parser_cmd_count_get(&p, &again) == count_err && again == count);
	return 0;
}

} // namespace

// Each input runs on the input thread while libFuzzer's waits (fuzz_thread.h).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return fuzz_thread_run(one_input, data, size);
}
