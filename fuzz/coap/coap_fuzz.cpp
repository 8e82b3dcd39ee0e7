// libFuzzer target for the CoAP message parser: a received datagram is
// parsed, then every reader a client uses runs on it (header, token, the
// options by number, integer options, the payload, the block options and
// the block-wise transfer steps), each checked to stay inside the message.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_thread.h"
#include "net/coap.h"
#include "rtos/errno.h"

namespace {

const uint16_t kOptions[] = {
	COAP_OPTION_IF_MATCH, COAP_OPTION_URI_HOST, COAP_OPTION_ETAG, COAP_OPTION_OBSERVE,
	COAP_OPTION_URI_PORT, COAP_OPTION_URI_PATH, COAP_OPTION_CONTENT_FORMAT, COAP_OPTION_MAX_AGE,
	COAP_OPTION_URI_QUERY, COAP_OPTION_ACCEPT, COAP_OPTION_BLOCK2, COAP_OPTION_BLOCK1,
	COAP_OPTION_SIZE2, COAP_OPTION_PROXY_URI, COAP_OPTION_SIZE1, 2429, 65000,
};

int one_input(const uint8_t *data, size_t size)
{
	if (size > UINT16_MAX) {
		return 0;
	}
	// The datagram in a buffer of exactly its size, so over-reads are caught.
	std::vector<uint8_t> msg(data, data + size);
	uint8_t *p = msg.empty() ? nullptr : msg.data();
	uint8_t dummy = 0;
	coap_packet pkt{};
	if (coap_packet_parse(&pkt, p ? p : &dummy, static_cast<uint16_t>(size)) != 0) {
		return 0;
	}
	const uint8_t *begin = p;
	const uint8_t *end = p + size;

	(void)coap_header_get_version(&pkt);
	(void)coap_header_get_type(&pkt);
	(void)coap_header_get_code(&pkt);
	(void)coap_header_get_id(&pkt);
	uint8_t token[8];
	CHECK(coap_header_get_token(&pkt, token) <= sizeof(token));

	for (uint16_t code : kOptions) {
		coap_option opts[4];
		const int n = coap_find_options(&pkt, code, opts, 4);
		CHECK(n <= 4);
		for (int i = 0; i < n; i++) {
			CHECK(opts[i].code == code);
			if (opts[i].len != 0) {
				CHECK(opts[i].value >= begin && opts[i].value + opts[i].len <= end);
			}
		}
		const int64_t v = coap_get_option_int(&pkt, code);
		CHECK(v == -ENOENT || v == -EINVAL || (v >= 0 && v <= UINT32_MAX));
	}

	uint16_t payload_len = 0;
	const uint8_t *payload = coap_packet_get_payload(&pkt, &payload_len);
	if (payload != nullptr) {
		CHECK(payload >= begin && payload + payload_len <= end);
	} else {
		CHECK(payload_len == 0);
	}

	for (uint16_t code : {COAP_OPTION_BLOCK1, COAP_OPTION_BLOCK2}) {
		coap_block_option b{};
		if (coap_get_block_option(&pkt, code, &b) == 0) {
			CHECK(b.size <= COAP_BLOCK_1024);
		}
	}
	(void)coap_get_block2_offset(&pkt);

	// A block-wise download asking for 1024-byte blocks from offset 0.
	coap_block_context ctx{};
	CHECK(coap_block_transfer_init(&ctx, COAP_BLOCK_1024, 0) == 0);
	if (coap_update_from_block(&pkt, &ctx) == 0) {
		CHECK(ctx.block_size <= COAP_BLOCK_1024);
		(void)coap_next_block(&pkt, &ctx);
	}
	return 0;
}

} // namespace

// Each input runs on the input thread while libFuzzer's waits (fuzz_thread.h).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return fuzz_thread_run(one_input, data, size);
}
