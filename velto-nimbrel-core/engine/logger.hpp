#pragma once
// Throughput counters of one engine and the thread that reports them every
// interval (5 seconds) once reporting is switched on:
//   "Throughput (T/s) 200.00, Prefix cache hitrate 25.00%, 1 running, 0 waiting"
// The report thread ends with its engine (`stop`).

#include "platform/runtime/task.hpp"
#include "velto-nimbrel-core/pipeline/metadata.hpp"
#include "velto-nimbrel-core/scheduler/counters.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace velto_nimbrel_core::engine {

// The scheduler's counters (hits, running, waiting) and the engine's own.
class ThroughputLogger : public SchedulerCounters {
public:
    static constexpr std::chrono::seconds kReportInterval{5};

    ThroughputLogger(std::chrono::nanoseconds report_interval, std::optional<EncoderCacheCounters> encoder_counters);
    ~ThroughputLogger();
    ThroughputLogger(const ThroughputLogger&) = delete;
    ThroughputLogger& operator=(const ThroughputLogger&) = delete;

    std::shared_ptr<std::atomic<bool>> enabled;
    SharedCounter tokens_since_report;
    SharedCounter new_sequences;
    std::optional<EncoderCacheCounters> encoder_counters;

    // Ends the report thread (at once; it does not wait for the interval).
    void stop();
    bool thread_finished() const { return thread_.is_finished(); }
    // Sets every counter to 0.
    void reset_counters();

    // The report line, or none when there is nothing to report.
    static std::optional<std::string> format_report(std::size_t new_sequences, std::size_t prefix_cache_hits,
                                                    std::size_t tokens, std::size_t running, std::size_t waiting,
                                                    std::optional<std::pair<std::uint64_t, std::uint64_t>> encoder,
                                                    std::chrono::nanoseconds interval);

private:
    struct StopSignal;
    std::shared_ptr<StopSignal> stop_;
    runtime::JoinHandle<void> thread_;
};

}  // namespace velto_nimbrel_core::engine
