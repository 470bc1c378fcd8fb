// Steps per second of an engine's main loop over a pipeline whose forward
// pass costs nothing: scheduling, sampling, finishing and streaming only.
// Run: build/bench/engine/bench_engine
#include "platform/log/log.hpp"
#include "velto-nimbrel-core/tests/fakes.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>

namespace {

using namespace velto_nimbrel_core;
using namespace fakes;

void run_case(std::size_t sequences, std::size_t tokens, bool stream) {
    auto fake = std::make_unique<FakePipeline>();
    fake->choose = [](const Sequence&) { return kFoo; };
    FakePipeline* raw = fake.get();
    auto engine = start_engine(std::move(fake), {}, DefaultSchedulerConfig{sequences});
    std::vector<ResponseReceiver> receivers;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < sequences; ++i) {
        auto [tx, rx] = runtime::channel<Response>(tokens + 8);
        GenerationRequest g = chat_request("hello world", tx, stream);
        g.sampling.max_len = tokens;
        engine.instance.sender.send(Request::generate(std::move(g)));
        receivers.push_back(std::move(rx));
    }
    for (auto& rx : receivers) {
        while (true) {
            auto r = rx.recv();
            if (!r) break;
            if (const auto* c = std::get_if<ChatCompletionChunk>(&*r)) {
                if (!c->choices.empty() && c->choices[0].finish_reason) break;
                continue;
            }
            break;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::size_t steps = raw->copy_of_steps().size();
    engine.stop();
    std::printf("%s\n", fmt::format(R"({{"bench":"engine_main_loop","sequences":{},"streaming":{},"steps":{},)"
                                    R"("tokens":{},"seconds":{:.4f},"steps_per_sec":{:.1f},"tokens_per_sec":{:.1f}}})",
                                    sequences, stream, steps, sequences * tokens, seconds,
                                    static_cast<double>(steps) / seconds,
                                    static_cast<double>(sequences * tokens) / seconds)
                            .c_str());
}

}  // namespace

int main() {
    logging::Config quiet;
    quiet.global = logging::LevelFilter::Warn;
    quiet.outputs = {logging::stderr_output()};
    logging::configure(quiet);
    for (bool stream : {false, true}) {
        run_case(1, 4000, stream);
        run_case(32, 1000, stream);
    }
    return 0;
}
