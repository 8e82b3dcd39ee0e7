// libFuzzer target for the cloud codec's decoders of received bodies: the
// service's JSON error messages (by length and as a NUL-ended text, with
// and without the expected app id and message type) and the ground-fix
// answer as CBOR and as JSON. The first byte picks the entry point and the
// expectations; the rest is the body, in a buffer of exactly its size.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "coap_codec.h"
#include "fuzz_check.h"
#include "fuzz_thread.h"
#include "rtos/errno.h"
#include "vlk_cloud_codec.h"

namespace {

const char *const kAppIds[] = {nullptr, "GROUND_FIX", "AGNSS", ""};
const char *const kMsgTypes[] = {nullptr, "DATA", "ERROR", ""};

void error_msg(uint8_t knobs, const std::vector<char> &body, bool terminated)
{
	const char *app_id = kAppIds[(knobs >> 2) & 3];
	const char *msg_type = kMsgTypes[(knobs >> 4) & 3];
	vlk_cloud_error err = VLK_CLOUD_ERROR_UNKNOWN;
	int rc;
	if (terminated) {
		std::vector<char> text(body);
		text.push_back('\0');
		rc = vlk_cloud_error_msg_decode(text.data(), app_id, msg_type, &err);
	} else {
		// A body of no bytes still comes with a valid pointer.
		static const char empty = 0;
		rc = vlk_cloud_error_msg_decode_n(body.empty() ? &empty : body.data(), body.size(), app_id,
						  msg_type, &err);
	}
	CHECK(rc == 0 || rc == -ENODATA || rc == -ENOMSG || rc == -EBADMSG || rc == -ENOENT);
	if (rc == -ENODATA || rc == -ENOMSG || rc == -EBADMSG) {
		CHECK(err == VLK_CLOUD_ERROR_NONE);
	}
}

void ground_fix(const std::vector<char> &body, int fmt)
{
	vlk_cloud_location_result r{};
	r.type = LOCATION_TYPE__INVALID;
	static const uint8_t empty = 0;
	const uint8_t *p = body.empty() ? &empty : reinterpret_cast<const uint8_t *>(body.data());
	const int rc = coap_codec_ground_fix_resp_decode(&r, p, body.size(), fmt);
	if (fmt == COAP_CODEC_FORMAT_CBOR) {
		CHECK(rc == 0 || rc == -EINVAL);
		if (rc == 0) {
			CHECK(r.type <= LOCATION_TYPE__INVALID);
		}
	} else {
		CHECK(rc == -EPROTO || rc == -EFAULT);
	}
}

int one_input(const uint8_t *data, size_t size)
{
	if (size < 1) {
		return 0;
	}
	const uint8_t knobs = data[0];
	const std::vector<char> body(data + 1, data + size);
	switch (knobs & 3) {
	case 0:
		error_msg(knobs, body, false);
		break;
	case 1:
		error_msg(knobs, body, true);
		break;
	case 2:
		ground_fix(body, COAP_CODEC_FORMAT_CBOR);
		break;
	default:
		ground_fix(body, COAP_CODEC_FORMAT_JSON);
		break;
	}
	return 0;
}

} // namespace

// Each input runs on the input thread while libFuzzer's waits (fuzz_thread.h).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return fuzz_thread_run(one_input, data, size);
}
