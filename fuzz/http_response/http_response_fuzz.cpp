// libFuzzer target for reading an HTTP response (head and framing): a
// response fed in pieces whose lengths the input chooses, the way a caller
// does (head bytes not taken are fed again with the next piece). Input: a
// count byte n, then n split lengths (one byte each), then the response.
// The same response fed whole must reach the same verdict (head read,
// status, length, close, complete, failed, framing unknown, copies of the
// length that differ) as fed in pieces, with the message ending at the same
// byte: the same head length, and as many bytes after the message's end.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_thread.h"
#include "http_head.h"

namespace {

void field(void *, const char *name, size_t name_len, const char *value, size_t value_len)
{
	// Both lie within the bytes fed; touch them all.
	volatile char sink = 0;
	for (size_t i = 0; i < name_len; i++) {
		sink = static_cast<char>(sink ^ name[i]);
	}
	for (size_t i = 0; i < value_len; i++) {
		sink = static_cast<char>(sink ^ value[i]);
	}
}

/* Bytes fed after the head, and of them those after the message's end. */
struct body_count {
	size_t fed = 0;
	size_t rest = 0;
};

/* One piece of body bytes: rest counts those after the message's end. */
bool body_feed(http_head *h, body_count &c, const char *data, size_t n)
{
	// Each piece in a buffer of exactly its size, so over-reads are caught.
	std::vector<char> piece(data, data + n);
	const bool complete = http_head_body_feed(h, piece.data(), piece.size());
	CHECK(h->rest <= n);
	CHECK(h->rest == 0 || complete);
	c.fed += n;
	c.rest += h->rest;
	return complete;
}

/* Feeds one piece; held keeps the head bytes not taken yet. */
bool feed(http_head *h, std::vector<char> &held, body_count &c, const char *data, size_t n)
{
	if (h->done) {
		return body_feed(h, c, data, n);
	}
	held.insert(held.end(), data, data + n);
	std::vector<char> buf(held);
	const size_t taken = http_head_feed(h, buf.data(), buf.size());
	CHECK(taken <= buf.size());
	held.erase(held.begin(), held.begin() + static_cast<long>(taken));
	if (h->done && !held.empty()) {
		std::vector<char> body(held);
		held.clear();
		return body_feed(h, c, body.data(), body.size());
	}
	return h->complete;
}

}  // namespace

static int one_input(const uint8_t *data, size_t size)
{
	if (size < 1) {
		return 0;
	}
	size_t splits = data[0] % 16;
	if (splits + 1 > size) {
		splits = size - 1;
	}
	const uint8_t *lens = data + 1;
	const char *text = reinterpret_cast<const char *>(data + 1 + splits);
	const size_t text_len = size - 1 - splits;

	http_head pieces;
	http_head_init(&pieces, field, nullptr);
	std::vector<char> held;
	body_count body;
	size_t at = 0;
	bool complete = false;
	for (size_t i = 0; at < text_len; i++) {
		size_t n = i < splits ? lens[i] : text_len - at;
		n = n > text_len - at ? text_len - at : n;
		const bool was_complete = complete;
		const size_t rest_before = body.rest;
		complete = feed(&pieces, held, body, text + at, n);
		// Once the message has ended, every later byte is after it.
		CHECK(!was_complete || body.rest - rest_before == n);
		CHECK(!was_complete || complete);
		CHECK(!(pieces.complete && pieces.failed));
		CHECK(!pieces.complete || pieces.done);
		at += n;
	}

	http_head whole;
	http_head_init(&whole, field, nullptr);
	std::vector<char> held_whole;
	body_count body_whole;
	const bool whole_complete = feed(&whole, held_whole, body_whole, text, text_len);
	CHECK(whole_complete == complete);
	CHECK(whole.failed == pieces.failed);
	CHECK(whole.framing_bad == pieces.framing_bad);
	CHECK(whole.length_differs == pieces.length_differs);
	CHECK(!pieces.length_differs || pieces.framing_bad);
	CHECK(!pieces.framing_bad || pieces.failed);
	CHECK(whole.done == pieces.done);
	if (whole.done) {
		CHECK(whole.status_code == pieces.status_code);
		CHECK(whole.content_length == pieces.content_length);
		CHECK(whole.connection_close == pieces.connection_close);
		CHECK(whole.consumed == pieces.consumed);
		CHECK(whole.interim_len == pieces.interim_len);
		// Every byte after the head went to the body feed, in both.
		CHECK(whole.consumed + body_whole.fed == text_len);
		CHECK(pieces.consumed + body.fed == text_len);
		CHECK(body_whole.rest == body.rest);
	}
	return 0;
}

// Each input runs on the input thread while libFuzzer's waits (fuzz_thread.h).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return fuzz_thread_run(one_input, data, size);
}
