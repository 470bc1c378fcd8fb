#pragma once
// The counters a scheduler updates on every call, shared with whoever reports
// them (the engine's throughput logger).

#include <atomic>
#include <cstddef>
#include <memory>

namespace velto_nimbrel_core {

using SharedCounter = std::shared_ptr<std::atomic<std::size_t>>;

struct SchedulerCounters {
    SharedCounter prefix_cache_hits = std::make_shared<std::atomic<std::size_t>>(0);
    SharedCounter running = std::make_shared<std::atomic<std::size_t>>(0);
    SharedCounter waiting = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace velto_nimbrel_core
