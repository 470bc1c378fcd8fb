#include "velto-nimbrel-core/engine_instance.hpp"

#include "platform/base/error.hpp"
#include "platform/log/log.hpp"

namespace velto_nimbrel_core {
namespace {

constexpr std::string_view kLogTarget = "velto_nimbrel_core";
thread_local bool t_engine_thread = false;

}  // namespace

bool on_engine_thread() { return t_engine_thread; }

EngineInstance spawn_engine_instance(SharedPipeline pipeline, const SchedulerConfig& scheduler_config,
                                     const engine::EngineOptions& options, EngineRebootState reboot_state,
                                     std::chrono::nanoseconds report_interval) {
    auto [sender, receiver] = runtime::channel<Request>(kRequestChannelCapacity);
    EngineInstanceInfo info;
    std::optional<EncoderCacheCounters> encoder_counters;
    {
        auto guard = pipeline->try_lock();
        if (!guard) base::panic("called `Result::unwrap()` on an `Err` value");
        Pipeline& p = **guard;
        info.category = p.category();
        const auto metadata = p.metadata();
        info.kind = metadata->kind;
        info.device = p.device();
        info.input_modalities = metadata->input_modalities;
        info.output_modalities = metadata->output_modalities;
        if (info.category.kind != ModelCategory::Kind::Diffusion && info.category.kind != ModelCategory::Kind::Speech)
            info.max_seq_len = metadata->max_seq_len;
        info.paged_cache_settings = p.paged_cache_settings();
        encoder_counters = p.encoder_cache_stats();
    }
    auto logger = std::make_shared<engine::ThroughputLogger>(report_interval, encoder_counters);
    PV_INFO("Pipeline input modalities are {}", modality_list(info.input_modalities));
    PV_INFO("Pipeline output modalities are {}", modality_list(info.output_modalities));

    RequestSender engine_sender = sender;
    auto thread = runtime::spawn_thread(
        {"engine", 0},
        [engine_sender = std::move(engine_sender), receiver = std::move(receiver), pipeline, scheduler_config,
         options, logger]() mutable {
            t_engine_thread = true;
            std::shared_ptr<engine::Engine> engine;
            try {
                engine = engine::Engine::create(std::move(engine_sender), receiver, pipeline, scheduler_config,
                                                options, logger);
            } catch (const base::Error& e) {
                PV_ERROR("Engine creation failed: {}", e.what());
                receiver.close();
                Request left;
                while (receiver.try_recv(left) == runtime::RecvStatus::Ok)
                    engine::answer_dropped_request(std::move(left), "Engine creation failed.");
                logger->stop();
                base::panic("Engine creation failed.");
            }
            try {
                engine->run();
            } catch (...) {
                // A panic inside the engine ends it; its requests are still answered.
                engine->intake.receiver.close();
                Request left;
                while (engine->intake.receiver.try_recv(left) == runtime::RecvStatus::Ok)
                    engine::answer_dropped_request(std::move(left), "The engine stopped before the request was answered.");
                engine->answer_unfinished("The engine stopped before the request finished.");
                logger->stop();
                throw;
            }
            logger->stop();
        });
    EngineInstance instance{std::move(info), std::move(reboot_state), {}, std::move(sender), std::move(thread), logger};
    instance.category = instance.info.category;
    return instance;
}

}  // namespace velto_nimbrel_core
