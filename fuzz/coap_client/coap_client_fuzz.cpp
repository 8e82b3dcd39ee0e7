// libFuzzer target for the platform CoAP client's receive path: one
// confirmable GET (block-wise, Block2 from the first request) whose server
// answers with the input's datagrams. The input is records of [flags,
// length, datagram]: flag bit 0 gives the datagram the token of the last
// request sent, bit 1 its message id, so that answers match (the rest is
// as the input has it). The request ends with its last block or a failure
// report, or is cancelled after the server's datagrams run out.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_kernel.h"
#include "fuzz_socket.h"
#include "net/coap_client.h"
#include "net/socket.h"

namespace {

coap_client g_client;
K_SEM_DEFINE(g_done, 0, 1);
std::vector<uint8_t> g_flags;
int g_reports;

void on_response(const coap_client_response_data *data, void *)
{
	g_reports++;
	if (data->payload_len != 0) {
		CHECK(data->payload != nullptr && data->packet != nullptr);
		CHECK(data->payload >= data->packet->data &&
		      data->payload + data->payload_len <= data->packet->data + data->packet->offset);
	}
	if (data->result_code < 0 || data->last_block) {
		k_sem_give(&g_done);
	}
}

// Answers carry the token and id of the request just sent, where asked.
void on_send(const std::string &sent, std::vector<std::string> *rest)
{
	const size_t first = g_flags.size() - rest->size();
	for (size_t i = 0; i < rest->size(); i++) {
		const uint8_t flags = g_flags[first + i];
		fuzz_coap_answer_match(sent, &(*rest)[i], flags & 1, flags & 2);
	}
}

void setup()
{
	fuzz_socket_init();
	fuzz_socket_on_send(on_send);
	(void)coap_client_init(&g_client, "fuzz_coap");
}

void step(const uint8_t *data, size_t size)
{
	std::vector<std::string> datagrams;
	g_flags.clear();
	while (size >= 2) {
		const uint8_t flags = data[0];
		size_t len = data[1];
		data += 2;
		size -= 2;
		len = len > size ? size : len;
		datagrams.emplace_back(reinterpret_cast<const char *>(data), len);
		g_flags.push_back(flags);
		data += len;
		size -= len;
	}
	fuzz_socket_script(datagrams);
	const int fd = fuzz_socket_connect_loopback(NET_SOCK_DGRAM, NET_IPPROTO_UDP, 5683);

	coap_client_request req{};
	req.method = COAP_METHOD_GET;
	req.confirmable = true;
	std::snprintf(req.path, sizeof(req.path), "fuzz/file?x=1");
	req.fmt = COAP_CONTENT_FORMAT_APP_CBOR;
	req.cb = on_response;
	req.options[0] = coap_client_option_initial_block2();
	req.num_options = 1;
	k_sem_reset(&g_done);
	// Short retransmission times: an unanswered request ends soon (the
	// client polls in slices of virtual time, each costing real time).
	coap_transmission_parameters params = coap_get_transmission_parameters();
	params.ack_timeout = 100;
	params.max_retransmission = 2;
	if (coap_client_req(&g_client, fd, nullptr, &req, &params) == 0) {
		if (k_sem_take(&g_done, K_SECONDS(120)) != 0) {
			coap_client_cancel_requests(&g_client);
		}
	}
	// The receive thread closes the request after its last report.
	for (int i = 0; i < 100 && coap_client_has_ongoing_exchange(&g_client); i++) {
		k_sleep(K_MSEC(1));
	}
	CHECK(!coap_client_has_ongoing_exchange(&g_client));
	(void)zsock_close(fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz_kernel_run(setup, step, data, size);
	return 0;
}
