// The endpoint status request each LLM inference step makes before its inference
// (zq_endpoint_check_status through liboxaclient.so over a socket file), against a stand-in
// service that answers at once. Set next to the per-token host cost of bench/llm_step_bench it
// gives the request's share of a step when the service and chip cost nothing.
#include <benchmark/benchmark.h>
#include <oxa/zq_api.h>

#include "testing/fake_proxy_server.h"

namespace vlt::zeu::llm {
namespace {

using fakes::FakeProxyServer;

void BM_EndpointStatusRequest(benchmark::State& state) {
  FakeProxyServer server(FakeProxyServer::Kind::kSocketFile, [](const fakes::FakeRequest& request) {
    return fakes::default_action(request);
  });
  zq_session* session = nullptr;
  if (zq_session_create_via_unix_socket(server.path().c_str(), &session) != ZQ_SUCCESS) {
    state.SkipWithError("no session");
    return;
  }
  zq_endpoint endpoint{};
  endpoint.ep_mask = 1;
  endpoint.session = session;
  endpoint.num_ep = 1;
  int status = 0;
  for (auto _ : state) {
    if (zq_endpoint_check_status(session, &endpoint, &status) != ZQ_SUCCESS) {
      state.SkipWithError("status request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  (void)zq_session_close(session);
}

BENCHMARK(BM_EndpointStatusRequest)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vlt::zeu::llm

BENCHMARK_MAIN();
