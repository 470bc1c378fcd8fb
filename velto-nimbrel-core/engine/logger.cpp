#include "velto-nimbrel-core/engine/logger.hpp"

#include "platform/log/log.hpp"
#include "platform/runtime/task.hpp"

#include <condition_variable>
#include <mutex>

namespace velto_nimbrel_core::engine {
namespace {
constexpr std::string_view kLogTarget = "velto_nimbrel_core::engine::logger";

template <typename T>
std::shared_ptr<std::atomic<T>> counter(T v) {
    return std::make_shared<std::atomic<T>>(v);
}
}  // namespace

struct ThroughputLogger::StopSignal {
    std::mutex mutex;
    std::condition_variable cv;
    bool stopped = false;
};

ThroughputLogger::ThroughputLogger(std::chrono::nanoseconds interval, std::optional<EncoderCacheCounters> encoder)
    : enabled(counter(false)),
      tokens_since_report(counter<std::size_t>(0)),
      new_sequences(counter<std::size_t>(0)),
      encoder_counters(std::move(encoder)),
      stop_(std::make_shared<StopSignal>()) {
    // The thread holds its own references to the counters and the stop signal.
    thread_ = runtime::spawn_thread({"throughput", 0}, [stop = stop_, enabled = enabled, hits = prefix_cache_hits,
                                              tokens = tokens_since_report, seqs = new_sequences, run = running,
                                              wait = waiting, enc = encoder_counters, interval] {
        while (true) {
            {
                std::unique_lock lock(stop->mutex);
                if (stop->cv.wait_for(lock, interval, [&] { return stop->stopped; })) return;
            }
            if (!enabled->load()) continue;
            const std::size_t n = seqs->load();
            const std::size_t h = hits->load();
            const std::size_t t = tokens->exchange(0);
            std::optional<std::pair<std::uint64_t, std::uint64_t>> e;
            if (enc && enc->hits && enc->misses) e.emplace(enc->hits->load(), enc->misses->load());
            if (auto line = format_report(n, h, t, run->load(), wait->load(), e, interval)) PV_INFO("{}", *line);
        }
    });
}

ThroughputLogger::~ThroughputLogger() { stop(); }

void ThroughputLogger::stop() {
    {
        std::lock_guard lock(stop_->mutex);
        stop_->stopped = true;
    }
    stop_->cv.notify_all();
}

void ThroughputLogger::reset_counters() {
    prefix_cache_hits->store(0);
    tokens_since_report->store(0);
    new_sequences->store(0);
    running->store(0);
    waiting->store(0);
}

std::optional<std::string> ThroughputLogger::format_report(std::size_t new_sequences, std::size_t hits,
                                                           std::size_t tokens, std::size_t running,
                                                           std::size_t waiting,
                                                           std::optional<std::pair<std::uint64_t, std::uint64_t>> encoder,
                                                           std::chrono::nanoseconds interval) {
    if (new_sequences == 0 || tokens == 0) return std::nullopt;
    std::string encoder_part;
    if (encoder && encoder->first + encoder->second != 0) {
        const double rate = static_cast<double>(encoder->first) * 100.0 /
                            static_cast<double>(encoder->first + encoder->second);
        encoder_part = fmt::format(", Encoder cache hitrate {:.2f}%", rate);
    }
    const double seconds = static_cast<double>(interval.count()) / 1e9;
    const double throughput = static_cast<double>(tokens) / seconds;
    const double prefix_rate = static_cast<double>(hits) * 100.0 / static_cast<double>(new_sequences);
    return fmt::format("Throughput (T/s) {:.2f}, Prefix cache hitrate {:.2f}%{}, {} running, {} waiting", throughput,
                       prefix_rate, encoder_part, running, waiting);
}

}  // namespace velto_nimbrel_core::engine
