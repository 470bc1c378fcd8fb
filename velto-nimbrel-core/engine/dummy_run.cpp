#include "velto-nimbrel-core/engine/dummy_run.hpp"

#include "platform/log/log.hpp"

#include <chrono>

namespace velto_nimbrel_core::engine {
namespace {
constexpr std::string_view kLogTarget = "velto_nimbrel_core";
}

GenerationRequest dummy_request(ResponseSender response_channel) {
    GenerationRequest g;
    g.payload = CompletionTextPayload{"hello", std::nullopt, false};
    g.sampling.top_k = 1;
    g.sampling.max_len = 1;
    g.sampling.n_choices = 1;
    g.sampling.top_n_logprobs = 0;
    g.response_channel = std::move(response_channel);
    g.request_id = 0;
    return g;
}

void dummy_run(RequestSender sender) {
    auto [tx, rx] = runtime::channel<Response>(1);
    GenerationRequest g = dummy_request(std::move(tx));
    PV_INFO("Beginning dummy run.");
    const auto start = std::chrono::steady_clock::now();
    // A closed request channel drops the request, and with it the only
    // sender: the receive below then reports the failure.
    sender.send(Request::generate(std::move(g)));
    if (rx.recv()) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        PV_INFO("Dummy run completed in {}s.", seconds);
    } else {
        PV_WARN("Dummy run failed!");
    }
}

}  // namespace velto_nimbrel_core::engine
