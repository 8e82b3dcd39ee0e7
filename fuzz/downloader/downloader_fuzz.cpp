// libFuzzer target for the downloader's HTTP and CoAP transports: one file
// download whose server plays the input. The first byte picks the
// transport (bit 0: CoAP, else HTTP) and, for CoAP, whether the server's
// datagrams get the token and message id of the request just sent (bit 1),
// so that answers match; the rest is cut into the pieces the socket hands
// out (a length byte, then the bytes): stream reads for HTTP, datagrams for
// CoAP. The client takes every fragment and stops at the first error.
#include <cstdint>
#include <string>
#include <vector>

#include "downloader.h"
#include "fuzz_check.h"
#include "fuzz_kernel.h"
#include "fuzz_socket.h"

namespace {

downloader g_dl;
char g_buf[2048];
K_SEM_DEFINE(g_end, 0, 1);
bool g_match;
size_t g_received;

int on_event(const downloader_evt *evt)
{
	switch (evt->id) {
	case DOWNLOADER_EVT_FRAGMENT:
		CHECK(evt->fragment.len <= sizeof(g_buf));
		g_received += evt->fragment.len;
		return 0;
	case DOWNLOADER_EVT_ERROR:
		k_sem_give(&g_end);
		return 1;
	case DOWNLOADER_EVT_DONE:
	case DOWNLOADER_EVT_STOPPED:
		k_sem_give(&g_end);
		return 0;
	default:
		return 0;
	}
}

void on_send(const std::string &sent, std::vector<std::string> *rest)
{
	if (!g_match || sent.empty() || (static_cast<uint8_t>(sent[0]) >> 6) != 1) {
		return;
	}
	for (std::string &d : *rest) {
		fuzz_coap_answer_match(sent, &d, true, true);
	}
}

void setup()
{
	fuzz_socket_init();
	fuzz_socket_on_send(on_send);
	downloader_cfg cfg{on_event, g_buf, sizeof(g_buf)};
	(void)downloader_init(&g_dl, &cfg);
}

void step(const uint8_t *data, size_t size)
{
	if (size < 1) {
		return;
	}
	const bool coap = data[0] & 1;
	g_match = data[0] & 2;
	fuzz_socket_script(fuzz_socket_pieces(data + 1, size - 1));
	g_received = 0;
	k_sem_reset(&g_end);
	downloader_host_cfg host{};
	const char *host_name = coap ? "coap://fuzz.example" : "http://fuzz.example";
	if (downloader_get_with_host_and_file(&g_dl, &host, host_name, "fw/file.bin", 0) != 0) {
		return;
	}
	if (k_sem_take(&g_end, K_SECONDS(600)) != 0) {
		(void)downloader_cancel(&g_dl);
		CHECK(k_sem_take(&g_end, K_SECONDS(600)) == 0);
	}
	size_t got = 0;
	CHECK(downloader_downloaded_size_get(&g_dl, &got) == 0);
	// Let the thread close the connection before the next download.
	for (int i = 0; i < 100 && fuzz_socket_open_count() != 0; i++) {
		k_sleep(K_MSEC(1));
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz_kernel_run(setup, step, data, size);
	return 0;
}
