// libFuzzer target for the 27.010 multiplexer's frame decoder and control
// channel, fed as the host's byte stream through a test pipe, with four
// data channels set up. The first byte picks the form of the rest: even,
// raw bytes on the line; odd, records of [DLCI and C/R, control, length,
// information] framed here with a valid FCS, so that the control-channel
// messages and channel commands behind the FCS check are reached. The
// channels' received data is read off after each input; one multiplexer
// runs for the whole process. A host's close of the multiplexer (DISC on
// DLCI 0 or CLD) ends its reading at the next plain byte, which is the AT
// host's: as the application does, the target then releases it, drops what
// the pipe still holds (the AT host's bytes) and attaches it again, so
// every input reaches the decoder. Checked: no byte of an input is left
// unread by the multiplexer after its step.
#include <cstdint>
#include <string>

#include "cmux_initiator.h"
#include "fuzz_check.h"
#include "fuzz_kernel.h"
#include "fuzz_line.h"
#include "modem/modem_cmux.h"
#include "modem_pipe_test.h"

namespace {

constexpr int kChannels = 4;

modem_pipe_test g_uart;
modem_cmux g_cmux;
uint8_t g_rx[532];
uint8_t g_tx[532];
modem_cmux_dlci g_dlci[kChannels];
uint8_t g_dlci_buf[kChannels][1024];
modem_pipe *g_pipe[kChannels];

/* The host closed the multiplexer (its disconnected event). */
bool g_closed;

void on_event(modem_cmux *, modem_cmux_event event, void *)
{
	if (event == MODEM_CMUX_EVENT_DISCONNECTED) {
		g_closed = true;
	}
}
void on_pipe_event(modem_pipe *, modem_pipe_event, void *) {}

void setup()
{
	modem_pipe_test_init(&g_uart);
	(void)modem_pipe_open(&g_uart.pipe, K_NO_WAIT);
	modem_cmux_config c{};
	c.callback = on_event;
	c.receive_buf = g_rx;
	c.receive_buf_size = sizeof(g_rx);
	c.transmit_buf = g_tx;
	c.transmit_buf_size = sizeof(g_tx);
	(void)modem_cmux_init(&g_cmux, &c);
	for (int i = 0; i < kChannels; i++) {
		modem_cmux_dlci_config dc{static_cast<uint8_t>(i + 1), g_dlci_buf[i], sizeof(g_dlci_buf[i])};
		g_pipe[i] = modem_cmux_dlci_init(&g_cmux, &g_dlci[i], &dc);
		modem_pipe_attach(g_pipe[i], on_pipe_event, nullptr);
	}
	(void)modem_cmux_attach(&g_cmux, &g_uart.pipe);
}

std::string records(const uint8_t *data, size_t size)
{
	std::string line;
	while (size >= 3) {
		const uint8_t addr = data[0];
		const uint8_t control = data[1];
		size_t len = data[2];
		data += 3;
		size -= 3;
		len = len > size ? size : len;
		line += cmux_test::frame(static_cast<uint8_t>((addr >> 1) & 0x3F), addr & 1, control,
					 std::string_view(reinterpret_cast<const char *>(data), len));
		data += len;
		size -= len;
	}
	return line;
}

/* Bytes the pipe holds that nobody has read: the backend's and those given
 * back to it. */
size_t unread()
{
	return g_uart.rx.size() + g_uart.pipe.unread_len;
}

/* After the host's close: the AT host takes the UART (and what it holds),
 * and a new "AT+CMUX" attaches the multiplexer again. */
void reattach()
{
	modem_cmux_release(&g_cmux);
	g_uart.rx.clear();
	uint8_t buf[MODEM_PIPE_UNREAD_MAX];
	while (g_uart.pipe.unread_len > 0 && modem_pipe_receive(&g_uart.pipe, buf, sizeof(buf)) > 0) {
	}
	g_closed = false;
	CHECK(modem_cmux_attach(&g_cmux, &g_uart.pipe) == 0);
}

void step(const uint8_t *data, size_t size)
{
	const std::string line = fuzz_line(data, size, records);
	CHECK(unread() == 0);
	for (size_t at = 0; at < line.size(); at += 100) {
		modem_pipe_test_feed(&g_uart, std::string_view(line).substr(at, 100));
		k_sleep(K_MSEC(1));
		if (g_closed) {
			reattach();
		}
	}
	k_sleep(K_MSEC(5));
	if (g_closed) {
		reattach();
	}
	CHECK(unread() == 0);
	uint8_t buf[256];
	for (modem_pipe *p : g_pipe) {
		for (int i = 0; i < 8 && modem_pipe_receive(p, buf, sizeof(buf)) > 0; i++) {
		}
	}
	k_sleep(K_MSEC(5));
	(void)modem_pipe_test_take_tx(&g_uart);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz_kernel_run(setup, step, data, size);
	return 0;
}
