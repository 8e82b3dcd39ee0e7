// libFuzzer target for the PPP framing and link layer, fed as the host's
// byte stream through a test pipe: the HDLC de-framer (flags, escapes,
// FCS, address and protocol compression) and the LCP, IPCP and IPV6CP
// packet and option parsers behind it. The first byte picks the form of the
// rest: even, raw bytes on the line (the de-framer sees them as they are);
// odd, records of [protocol selector, length, information] that are framed
// here with a valid FCS, so that the option parsers see every packet. One
// link runs for the whole process, so the negotiation moves on with the
// inputs (and starts again when an input ended it).
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_kernel.h"
#include "fuzz_line.h"
#include "modem/modem_ppp.h"
#include "modem_pipe_test.h"
#include "net/ppp.h"

MODEM_PPP_DEFINE(fuzz_ppp, 256, 64);

namespace {

modem_pipe_test g_pipe;

void setup()
{
	modem_pipe_test_init(&g_pipe);
	(void)modem_pipe_open(&g_pipe.pipe, K_SECONDS(1));
	net_if *iface = modem_ppp_get_iface(&fuzz_ppp);
	ppp_context *ctx = net_if_l2_data(iface);
	ctx->ipcp.my_options.address.s_addr = net_htonl(0x0A000009);
	ctx->ipcp.my_options.dns1_address.s_addr = net_htonl(0x0A000035);
	const uint8_t mac[6] = {0, 0, 0x5E, 0, 0x53, 1};
	(void)net_if_set_link_addr(iface, mac, 6);
	(void)modem_ppp_attach(&fuzz_ppp, &g_pipe.pipe);
	(void)net_if_up(iface);
	net_if_carrier_on(iface);
	net_if_dormant_off(iface);
	k_sleep(K_MSEC(20));
	(void)modem_pipe_test_take_tx(&g_pipe);
}

const uint16_t kProtocols[] = {PPP_LCP, PPP_IPCP, PPP_IPV6CP, PPP_IP, 0x8281, 0xC023};

std::string frame(uint16_t proto, const uint8_t *info, size_t len, bool compress)
{
	std::vector<uint8_t> raw;
	if (!compress) {
		raw = {0xFF, 0x03, static_cast<uint8_t>(proto >> 8)};
	} else if (proto >> 8) {
		raw = {static_cast<uint8_t>(proto >> 8)};
	}
	raw.push_back(static_cast<uint8_t>(proto));
	raw.insert(raw.end(), info, info + len);
	const uint16_t fcs = static_cast<uint16_t>(~modem_ppp_fcs(0xFFFF, raw.data(), raw.size()));
	raw.push_back(static_cast<uint8_t>(fcs));
	raw.push_back(static_cast<uint8_t>(fcs >> 8));
	std::string out = "\x7E";
	for (uint8_t b : raw) {
		if (b < 0x20 || b == 0x7E || b == 0x7D) {
			out += '\x7D';
			b ^= 0x20;
		}
		out += static_cast<char>(b);
	}
	return out + "\x7E";
}

std::string records(const uint8_t *data, size_t size)
{
	std::string line;
	while (size >= 2) {
		const uint8_t sel = data[0];
		size_t len = data[1];
		data += 2;
		size -= 2;
		len = len > size ? size : len;
		const uint16_t proto = kProtocols[(sel & 0x7F) % (sizeof(kProtocols) / sizeof(kProtocols[0]))];
		line += frame(proto, data, len, sel & 0x80);
		data += len;
		size -= len;
	}
	return line;
}

void step(const uint8_t *data, size_t size)
{
	fuzz_line_feed(&g_pipe, fuzz_line(data, size, records), 64);
	k_sleep(K_MSEC(20));
	(void)modem_pipe_test_take_tx(&g_pipe);
	/* A link that ended reads nothing more: start it again, as the bridge
	 * does, so that the next inputs reach a negotiating layer. */
	net_if *iface = modem_ppp_get_iface(&fuzz_ppp);
	if (!ppp_l2_link_alive(net_if_l2_data(iface))) {
		(void)net_if_down(iface);
		(void)net_if_up(iface);
		k_sleep(K_MSEC(20));
		(void)modem_pipe_test_take_tx(&g_pipe);
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz_kernel_run(setup, step, data, size);
	return 0;
}
