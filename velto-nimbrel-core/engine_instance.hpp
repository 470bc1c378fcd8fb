#pragma once
// Starting an engine on a thread of its own around a loaded pipeline.
//
//     EngineRebootState state{.scheduler_config = DefaultSchedulerConfig{32}, .pipeline = p, .options = {}};
//     EngineInstance instance = spawn_engine_instance(p, state.scheduler_config, state.options, state);
//     instance.sender.send(Request::generate(...));

#include "platform/runtime/task.hpp"
#include "velto-nimbrel-core/engine/engine.hpp"

#include <memory>
#include <optional>

namespace velto_nimbrel_core {

struct EngineInstanceInfo {
    std::optional<std::size_t> max_seq_len;  // absent for diffusion and speech
    std::optional<paged_attention::PagedCacheConfig> paged_cache_settings;
    ModelCategory category;
    std::vector<Modality> input_modalities;
    std::vector<Modality> output_modalities;
    ModelKind kind;
    tensor::Device device;
};

// Everything needed to start a new engine on the same pipeline.
struct EngineRebootState {
    std::shared_ptr<const void> creator_record_a;
    std::shared_ptr<const void> creator_record_b;
    SchedulerConfig scheduler_config = DefaultSchedulerConfig{};
    SharedPipeline pipeline;
    engine::EngineOptions options;
};

struct EngineInstance {
    EngineInstanceInfo info;
    EngineRebootState reboot_state;
    ModelCategory category;
    RequestSender sender;
    // Finished exactly when the engine thread has ended.
    runtime::JoinHandle<void> engine_thread;
    std::shared_ptr<engine::ThroughputLogger> logger;
};

// Returns as soon as the thread is started. The pipeline must be idle (no
// engine running on it). Requests already queued when the engine stops, or
// when it cannot be built, each get one error answer.
EngineInstance spawn_engine_instance(SharedPipeline pipeline, const SchedulerConfig& scheduler_config,
                                     const engine::EngineOptions& options, EngineRebootState reboot_state,
                                     std::chrono::nanoseconds report_interval = engine::ThroughputLogger::kReportInterval);

// True on an engine thread (the single-threaded runtime of an engine).
bool on_engine_thread();

}  // namespace velto_nimbrel_core
