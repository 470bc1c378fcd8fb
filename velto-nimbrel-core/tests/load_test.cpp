// 200 concurrent requests from 8 threads: every one is answered exactly once.
#include "velto-nimbrel-core/tests/fakes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace velto_nimbrel_core;
using namespace fakes;
using namespace std::chrono_literals;

bool is_final(const Response& r) {
    if (const auto* c = std::get_if<ChatCompletionChunk>(&r)) {
        for (const auto& ch : c->choices)
            if (ch.finish_reason) return true;
        return false;
    }
    return true;
}

TEST(EngineLoad, TwoHundredConcurrentRequestsAreAnsweredOnce) {
    auto fake = std::make_unique<FakePipeline>();
    // Different prompts get different lengths, so several buckets compete.
    fake->choose = [](const Sequence& s) -> std::uint32_t {
        const std::size_t generated = s.tokens().size() - s.prompt_len();
        return generated < 3 + s.prompt_len() % 4 ? kFoo : kEos;
    };
    auto e = start_engine(std::move(fake), {}, DefaultSchedulerConfig{16});
    constexpr int kThreads = 8;
    constexpr int kPerThread = 25;
    std::atomic<int> finals{0}, extras{0}, errors{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<ResponseReceiver> receivers;
            for (int i = 0; i < kPerThread; ++i) {
                auto [tx, rx] = runtime::channel<Response>(64);
                std::string prompt = "hello";
                for (int k = 0; k < (t + i) % 5; ++k) prompt += " world";
                GenerationRequest g = chat_request(prompt, tx, (t + i) % 2 == 0);
                if (i % 7 == 3) g.sampling.n_choices = 0;  // refused: answered too
                if (!e.instance.sender.send(Request::generate(std::move(g)))) ++errors;
                receivers.push_back(std::move(rx));
            }
            for (auto& rx : receivers) {
                const auto deadline = runtime::deadline_after(30s);
                bool done = false;
                while (!done) {
                    Response r;
                    if (rx.recv_until(r, deadline) != runtime::RecvStatus::Ok) break;
                    done = is_final(r);
                }
                if (!done) continue;
                ++finals;
                Response extra;
                if (rx.recv_until(extra, runtime::deadline_after(20ms)) == runtime::RecvStatus::Ok) ++extras;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(finals.load(), kThreads * kPerThread);
    EXPECT_EQ(extras.load(), 0);
    e.stop();
}

}  // namespace
