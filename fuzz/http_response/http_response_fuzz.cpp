// libFuzzer target for the HTTP client's response framing: a response fed
// in pieces whose lengths the input chooses. Input: a count byte n, then n
// split lengths (one byte each), then the response. The same response fed
// whole must reach the same verdict (complete, failed) as fed in pieces.
#include <cstdint>
#include <cstring>
#include <vector>

#include "cv_at_httpc_framing.h"
#include "fuzz_check.h"
#include "fuzz_thread.h"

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

	// Each piece in a buffer of exactly its size, so over-reads are caught.
	cv_httpc_framing pieces;
	cv_httpc_framing_init(&pieces);
	size_t at = 0;
	bool complete = false;
	for (size_t i = 0; at < text_len; i++) {
		size_t n = i < splits ? lens[i] : text_len - at;
		n = n > text_len - at ? text_len - at : n;
		std::vector<char> piece(text + at, text + at + n);
		const bool was_complete = complete;
		complete = cv_httpc_framing_feed(&pieces, piece.data(), n);
		CHECK(!was_complete || complete);
		CHECK(!(pieces.complete && pieces.failed));
		at += n;
	}

	cv_httpc_framing whole;
	cv_httpc_framing_init(&whole);
	std::vector<char> all(text, text + text_len);
	const bool whole_complete = cv_httpc_framing_feed(&whole, all.data(), all.size());
	CHECK(whole_complete == complete);
	CHECK(whole.failed == pieces.failed);
	return 0;
}

// Each input runs on the input thread while libFuzzer's waits (fuzz_thread.h).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return fuzz_thread_run(one_input, data, size);
}
