#include "velto-nimbrel-core/engine_handle.hpp"

#include "platform/base/error.hpp"
#include "platform/base/strings.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/task.hpp"
#include "velto-nimbrel-core/engine/dummy_run.hpp"

#include <fmt/format.h>

namespace velto_nimbrel_core {
namespace {

constexpr std::string_view kLogTarget = "velto_nimbrel_core";

EngineError error(EngineError::Kind kind, std::string value = {}) { return EngineError{kind, std::move(value)}; }

std::mutex& mcp_initializer_mutex() {
    static std::mutex m;
    return m;
}
McpInitializer& mcp_initializer() {
    static McpInitializer f;
    return f;
}

// The tools of the configured tool-protocol servers into `callbacks`, or the
// two warnings when they cannot be had.
void take_mcp_tools(const velto_nimbrel_mcp::McpClientConfig& config,
                    std::map<std::string, RegisteredTool>& callbacks) {
    const std::size_t servers = config.servers.size();
    McpInitializer init;
    {
        std::lock_guard lock(mcp_initializer_mutex());
        init = mcp_initializer();
    }
    std::vector<RegisteredTool> tools;
    try {
        if (!init) throw base::Error("no tool-protocol client is available");
        tools = init(config);
    } catch (const base::Error& e) {
        PV_WARN("Failed to initialize MCP client with {} configured servers: {}", servers, e.what());
        PV_WARN("Continuing without MCP functionality. Check your MCP configuration and server availability.");
        return;
    }
    for (RegisteredTool& tool : tools) {
        std::string name = tool.tool.function.name;
        callbacks.insert_or_assign(std::move(name), std::move(tool));
    }
    if (tools.empty())
        PV_WARN("MCP client initialized but no tools were registered from {} servers", servers);
    else
        PV_INFO("MCP client initialized successfully with {} tools from {} servers", tools.size(), servers);
}

}  // namespace

std::string EngineError::to_string() const {
    static const char* const kNames[] = {"EnginePoisoned", "SenderPoisoned",     "ModelNotFound",
                                         "ModelReloading", "ReloadFailed",       "NoLoaderConfig",
                                         "ModelAlreadyLoaded", "ModelAlreadyUnloaded"};
    const char* name = kNames[static_cast<int>(kind)];
    if (kind == Kind::EnginePoisoned || kind == Kind::SenderPoisoned) return name;
    return std::string(name) + "(" + base::debug_quote(value) + ")";
}

EngineHandle::EngineHandle(std::string id, std::uint64_t created_at) : model_id(std::move(id)), created(created_at) {}

EngineHandle::~EngineHandle() {
    // Engines hold a sender of their own channel; without this they would
    // keep their pipelines (and the model's memory) for the life of the process.
    auto guard = engines.write();
    for (auto& [id, instance] : *guard) {
        if (instance.engine_thread.is_finished()) continue;
        Request stop = Request::terminate();
        if (instance.sender.try_send(stop) == runtime::SendStatus::Full)
            runtime::spawn([sender = instance.sender]() mutable { sender.send(Request::terminate()); });
    }
}

EngineHandle::Result<std::string> EngineHandle::resolve_alias(const std::string& id) const {
    auto aliases = model_aliases.read();
    auto it = aliases->find(id);
    return it != aliases->end() ? it->second : id;
}

EngineHandle::Result<std::string> EngineHandle::resolve_model_id(const std::optional<std::string>& id) const {
    if (id) return resolve_alias(*id);
    auto def = default_model_id.read();
    if (!*def) return error(EngineError::Kind::EnginePoisoned);
    return **def;
}

EngineHandle::Result<RequestSender> EngineHandle::sender_for_model(const std::optional<std::string>& requested) {
    auto resolved = resolve_model_id(requested);
    if (auto* e = std::get_if<EngineError>(&resolved)) return *e;
    const std::string id = std::get<std::string>(resolved);
    bool loaded;
    {
        auto table = engines.read();
        loaded = table->count(id) != 0;
    }
    if (loaded) {
        bool dead;
        {
            auto table = engines.read();
            dead = table->at(id).engine_thread.is_finished();
        }
        if (dead) {
            PV_WARN("Engine {} is dead, rebooting", id);
            auto table = engines.write();
            EngineInstance& old = table->at(id);
            if (!old.engine_thread.is_finished()) {
                PV_INFO("Engine {} already running, returning ok", id);
            } else {
                const EngineRebootState& state = old.reboot_state;
                try {
                    EngineInstance fresh =
                        spawn_engine_instance(state.pipeline, state.scheduler_config, state.options, state);
                    table->insert_or_assign(id, std::move(fresh));
                    PV_INFO("Successfully rebooted engine {}", id);
                } catch (const base::Error& e) {
                    PV_ERROR("Failed to create new engine instance: {}", e.what());
                    return error(EngineError::Kind::EnginePoisoned);
                }
            }
        }
        auto table = engines.read();
        if (auto it = table->find(id); it != table->end()) return it->second.sender;
    }
    {
        auto unloaded = unloaded_models.read();
        if (unloaded->count(id) == 0) return error(EngineError::Kind::ModelNotFound, id);
    }
    PV_INFO("Model {} is unloaded, triggering auto-reload", id);
    if (auto e = reload_model_blocking(id)) return *e;
    auto table = engines.read();
    if (auto it = table->find(id); it != table->end()) return it->second.sender;
    return error(EngineError::Kind::ModelNotFound, id);
}

std::variant<EngineInstanceInfo, std::string> EngineHandle::read_engine_entry(const std::optional<std::string>& requested) const {
    auto resolved = resolve_model_id(requested);
    if (auto* e = std::get_if<EngineError>(&resolved)) return e->to_string();
    const std::string id = std::get<std::string>(resolved);
    auto table = engines.read();
    if (auto it = table->find(id); it != table->end()) return it->second.info;
    return "Model " + id + " not found";
}

std::optional<EngineError> EngineHandle::reload_model(const std::string& requested) {
    auto resolved = resolve_alias(requested);
    if (auto* e = std::get_if<EngineError>(&resolved)) return *e;
    const std::string id = std::get<std::string>(resolved);
    {
        auto claims = reloading_models.write();
        if (!claims->insert(id).second) return error(EngineError::Kind::ModelReloading, id);
    }
    std::optional<EngineError> result;
    [&] {
        ReloadConfig config;
        {
            auto unloaded = unloaded_models.read();
            auto it = unloaded->find(id);
            if (it == unloaded->end()) {
                result = error(EngineError::Kind::ModelNotFound, id);
                return;
            }
            config = it->second;
        }
        PV_INFO("Reloading model: {}", id);
        std::unique_ptr<ModelReloader> reloader = config.reloader ? config.reloader() : nullptr;
        if (!reloader) {
            result = error(EngineError::Kind::ReloadFailed, "Failed to build loader: no model loader was stored");
            return;
        }
        try {
            reloader->build_loader();
        } catch (const base::Error& e) {
            result = error(EngineError::Kind::ReloadFailed, std::string("Failed to build loader: ") + e.what());
            return;
        }
        SharedPipeline pipeline;
        try {
            pipeline = reloader->load();
        } catch (const base::Error& e) {
            result = error(EngineError::Kind::ReloadFailed, std::string("Failed to load model: ") + e.what());
            return;
        }
        EngineRebootState state{config.creator_record_a, config.creator_record_b, config.scheduler_config, pipeline,
                                config.options};
        std::optional<EngineInstance> instance;
        try {
            instance.emplace(spawn_engine_instance(pipeline, config.scheduler_config, config.options, state));
        } catch (const base::Error& e) {
            result = error(EngineError::Kind::ReloadFailed, std::string("Failed to create engine: ") + e.what());
            return;
        }
        {
            auto table = engines.write();
            table->insert_or_assign(id, std::move(*instance));
        }
        {
            auto unloaded = unloaded_models.write();
            unloaded->erase(id);
        }
        PV_INFO("Model {} reloaded successfully", id);
    }();
    {
        auto claims = reloading_models.write();
        claims->erase(id);
    }
    return result;
}

std::optional<EngineError> EngineHandle::reload_model_blocking(const std::string& id) {
    // An engine thread's own runtime cannot block on a reload.
    if (on_engine_thread())
        return error(EngineError::Kind::ReloadFailed,
                     "Cannot reload model blocking from single-threaded runtime. Use reload_model() instead.");
    return reload_model(id);
}

std::shared_ptr<EngineHandle> create_engine_instance(SharedPipeline pipeline, const SchedulerConfig& scheduler_config,
                                                     engine::EngineOptions options,
                                                     std::optional<std::string> requested_id,
                                                     std::shared_ptr<const void> creator_record_a,
                                                     std::shared_ptr<const void> creator_record_b) {
    std::string name;
    {
        auto p = pipeline->lock();
        name = p->name();
    }
    EngineRebootState state{std::move(creator_record_a), std::move(creator_record_b), scheduler_config, pipeline,
                            options};
    EngineInstance instance = [&] {
        try {
            return spawn_engine_instance(pipeline, scheduler_config, options, state);
        } catch (const base::Error& e) {
            base::panicf("Failed to create engine instance: {}", e.what());
        }
    }();
    const std::string id = requested_id.value_or(name);
    auto handle = std::make_shared<EngineHandle>(id, now_seconds());
    handle->engines.write()->emplace(id, std::move(instance));
    *handle->default_model_id.write() = id;
    if (name != id) handle->model_aliases.write()->emplace(name, id);
    return handle;
}

void set_mcp_initializer(McpInitializer initializer) {
    std::lock_guard lock(mcp_initializer_mutex());
    mcp_initializer() = std::move(initializer);
}

engine::EngineOptions EngineBuilder::engine_options() const {
    engine::EngineOptions o;
    o.no_kv_cache = no_kv_cache.value_or(false);
    o.no_prefix_cache = no_prefix_cache.value_or(false);
    o.prefix_cache_n = prefix_cache_n.value_or(16);
    o.ignore_eos_tokens = false;
    o.log_throughput = switches.log_throughput;
    if (switches.search_embedding) o.search_embedding_model = engine::SearchEmbeddingModel::EmbeddingGemma300M;
    o.search_callback = search_callback;
    o.tool_callbacks = tool_callbacks;
    return o;
}

std::shared_ptr<EngineHandle> create_engine_instance(EngineBuilder builder) {
    PV_INFO("git revision: {}", "unknown");
    engine::EngineOptions options = builder.engine_options();
    if (builder.mcp_client_config) take_mcp_tools(*builder.mcp_client_config, options.tool_callbacks);

    std::shared_ptr<const void> mcp_record;
    if (builder.mcp_client_config)
        mcp_record = std::make_shared<const velto_nimbrel_mcp::McpClientConfig>(*builder.mcp_client_config);
    std::shared_ptr<const void> reload_record;
    if (builder.reload) reload_record = std::make_shared<const ModelSelection>(*builder.reload);
    EngineRebootState state{mcp_record, reload_record, builder.scheduler, builder.pipeline, options};
    EngineInstance instance = [&] {
        try {
            return spawn_engine_instance(builder.pipeline, builder.scheduler, options, state);
        } catch (const base::Error& e) {
            base::panicf("Failed to create engine instance: {}", e.what());
        }
    }();
    std::string name;
    {
        auto p = builder.pipeline->lock();
        name = p->name();
    }
    const bool exercise = instance.category.kind == ModelCategory::Kind::Text ||
                          instance.category.kind == ModelCategory::Kind::Vision;
    RequestSender sender = instance.sender;
    std::shared_ptr<engine::ThroughputLogger> logger = instance.logger;
    auto handle = std::make_shared<EngineHandle>(name, now_seconds());
    handle->engines.write()->emplace(name, std::move(instance));
    *handle->default_model_id.write() = name;
    // An engine thread would wait on itself; everywhere else the calling
    // thread may block (tool calls and web fetches never run on the threads
    // engine steps wait for).
    if (exercise && !on_engine_thread()) {
        engine::dummy_run(sender);
        if (logger) logger->reset_counters();
    }
    return handle;
}

}  // namespace velto_nimbrel_core
