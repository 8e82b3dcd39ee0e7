// libFuzzer target for the CBOR decoders of received bodies: the cloud's
// ground-fix answer and the provisioning server's command list, and the
// generic skip of any CBOR item beneath them. The first byte picks the
// decoder; the rest is the body, in a buffer of exactly its size.
#include <cstdint>
#include <cstring>
#include <vector>

#include "cbor/ground_fix_resp.h"
#include "cbor/zcbor.h"
#include "fuzz_check.h"
#include "fuzz_thread.h"
#include "vlk_provisioning_cbor.h"

namespace {

struct body {
	const uint8_t *p;
	size_t n;
	// A decoded string lies inside the body.
	void check(const zcbor_string &s) const
	{
		if (s.len != 0) {
			CHECK(s.value >= p && s.len <= n && s.value + s.len <= p + n);
		}
	}
};

void ground_fix(const body &b)
{
	ground_fix_resp r{};
	size_t used = 0;
	if (cbor_decode_ground_fix_resp(b.p, b.n, &r, &used) == ZCBOR_SUCCESS) {
		CHECK(used <= b.n);
		b.check(r.fulfilled_with);
	}
}

void commands_list(const body &b)
{
	static commands c;
	size_t used = 0;
	if (cbor_decode_commands(b.p, b.n, &c, &used) != ZCBOR_SUCCESS) {
		return;
	}
	CHECK(used <= b.n);
	CHECK(c.commands_command_m_count >= 1 && c.commands_command_m_count <= CONFIG_VLK_PROVISIONING_CBOR_RECORDS);
	for (size_t i = 0; i < c.commands_command_m_count; i++) {
		const command &cmd = c.commands_command_m[i];
		b.check(cmd.command_correlation_m);
		CHECK(cmd.command_correlation_m.len <= VLK_PROVISIONING_CORR_ID_MAX_LEN);
		switch (cmd.command_union_choice) {
		case command::command_union_at_command_m_c: {
			const at_command &at = cmd.command_union_at_command_m;
			b.check(at.at_command_set_command);
			b.check(at.at_command_parameters);
			CHECK(at.at_command_ignore_cme_errors_uint_count <= VLK_PROVISIONING_IGNORE_CME_MAX);
			break;
		}
		case command::command_union_config_m_c: {
			const config &cfg = cmd.command_union_config_m;
			CHECK(cfg.properties_tstrtstr_count <= VLK_PROVISIONING_CONFIG_PAIRS_MAX);
			for (size_t k = 0; k < cfg.properties_tstrtstr_count; k++) {
				b.check(cfg.properties_tstrtstr[k].key);
				b.check(cfg.properties_tstrtstr[k].value);
			}
			break;
		}
		case command::command_union_finished_m_c:
			break;
		default:
			CHECK(false);
		}
	}
}

// Skips items until the body ends or an item does not decode.
void skip_all(const body &b)
{
	zcbor_state s;
	zcbor_decode_init(&s, b.p, b.n);
	for (size_t i = 0; i < b.n && zcbor_any_skip(&s); i++) {
		CHECK(zcbor_used(&s) <= b.n);
	}
	CHECK(zcbor_used(&s) <= b.n);
}

int one_input(const uint8_t *data, size_t size)
{
	if (size < 1) {
		return 0;
	}
	const uint8_t which = data[0] % 3;
	std::vector<uint8_t> copy(data + 1, data + size);
	const body b{copy.data(), copy.size()};
	switch (which) {
	case 0:
		ground_fix(b);
		break;
	case 1:
		commands_list(b);
		break;
	default:
		skip_all(b);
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
