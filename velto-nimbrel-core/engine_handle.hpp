#pragma once
// The object through which the rest of the program reaches engines: one
// engine instance per model id, a default model, aliases, and the stored
// configurations of unloaded models.
//
//     auto handle = create_engine_handle(std::move(instance), "my-model", pipeline_name);
//     RequestSender tx = handle->sender_for_model(std::nullopt);   // the default model
//     tx.send(Request::generate(std::move(request)));
//
// A dead engine (its thread has ended) is started again on the same pipeline
// by the next `sender_for_model`; an unloaded model is reloaded. Dropping the
// handle tells its engines to stop.

#include "platform/runtime/sync.hpp"
#include "velto-nimbrel-core/engine_instance.hpp"
#include "velto-nimbrel-core/model_selection.hpp"
#include "velto-nimbrel-core/tool_callback.hpp"
#include "velto-nimbrel-mcp/config.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>

namespace velto_nimbrel_core {

struct EngineError {
    enum class Kind : std::uint8_t {
        EnginePoisoned,
        SenderPoisoned,
        ModelNotFound,
        ModelReloading,
        ReloadFailed,
        NoLoaderConfig,
        ModelAlreadyLoaded,
        ModelAlreadyUnloaded
    };
    Kind kind;
    std::string value;

    // The debugging form: `ModelNotFound("abc")`, `EnginePoisoned`.
    std::string to_string() const;
};

// Loads a model again from what was stored when it was unloaded.
class ModelReloader {
public:
    virtual ~ModelReloader() = default;
    // Builds the model's loader from its selection; throws base::Error
    // (answered as "Failed to build loader: " + the message).
    virtual void build_loader() = 0;
    // Loads the model with the stored load options; throws base::Error
    // (answered as "Failed to load model: " + the message).
    virtual SharedPipeline load() = 0;
};

struct ReloadConfig {
    // A fresh reloader per attempt.
    std::function<std::unique_ptr<ModelReloader>()> reloader;
    SchedulerConfig scheduler_config = DefaultSchedulerConfig{};
    engine::EngineOptions options;
    std::shared_ptr<const void> creator_record_a;
    std::shared_ptr<const void> creator_record_b;
};

class EngineHandle {
public:
    EngineHandle(std::string model_id, std::uint64_t created);
    ~EngineHandle();
    EngineHandle(const EngineHandle&) = delete;
    EngineHandle& operator=(const EngineHandle&) = delete;

    // The result is the value or an EngineError.
    template <typename T>
    using Result = std::variant<T, EngineError>;

    Result<std::string> resolve_alias(const std::string& id) const;
    Result<std::string> resolve_model_id(const std::optional<std::string>& id) const;
    Result<RequestSender> sender_for_model(const std::optional<std::string>& id);
    // The instance's facts, or an error text.
    std::variant<EngineInstanceInfo, std::string> read_engine_entry(const std::optional<std::string>& id) const;

    std::optional<EngineError> reload_model(const std::string& id);
    std::optional<EngineError> reload_model_blocking(const std::string& id);

    runtime::RwLock<std::map<std::string, EngineInstance>> engines;
    runtime::RwLock<std::map<std::string, ReloadConfig>> unloaded_models;
    runtime::RwLock<std::set<std::string>> reloading_models;
    runtime::RwLock<std::optional<std::string>> default_model_id;
    runtime::RwLock<std::map<std::string, std::string>> model_aliases;
    const std::string model_id;
    const std::uint64_t created;
};

// The two engine switches a builder passes through unchanged.
struct EngineSwitches {
    bool log_throughput = false;
    bool search_embedding = false;  // load the default web-search ranking model
};

// What engine creation is handed: the loaded model, how to schedule it, and
// the engine's settings.
struct EngineBuilder {
    SharedPipeline pipeline;
    SchedulerConfig scheduler = DefaultSchedulerConfig{};
    std::optional<velto_nimbrel_mcp::McpClientConfig> mcp_client_config;
    std::optional<ModelSelection> reload;
    std::shared_ptr<const SearchCallback> search_callback;
    // Custom tools by name: a second entry under one name replaces the first.
    std::map<std::string, RegisteredTool> tool_callbacks;
    std::optional<std::size_t> prefix_cache_n;
    std::optional<bool> no_kv_cache;
    std::optional<bool> no_prefix_cache;
    EngineSwitches switches;

    // The engine options the record gives (without the tool-protocol tools).
    engine::EngineOptions engine_options() const;
};

// Connects the tool-protocol servers of a configuration and gives the tools
// they registered; throws base::Error with one message. The tool-protocol
// client registers it.
using McpInitializer = std::function<std::vector<RegisteredTool>(const velto_nimbrel_mcp::McpClientConfig& config)>;
void set_mcp_initializer(McpInitializer initializer);

// Starts the engine of a loaded model and gives its handle: logs the
// revision, takes the tool-protocol tools when configured, starts the engine
// thread, and (text and vision engines, not on an engine thread) runs one
// dummy request with the counters reset after it. Panics with "Failed to
// create engine instance: ..." when the engine cannot start.
std::shared_ptr<EngineHandle> create_engine_instance(EngineBuilder builder);

// Starts the first engine and its handle: the instance under `model_id` (the
// pipeline's name when absent), that id as the default, and an alias from
// the pipeline's name when the two differ.
std::shared_ptr<EngineHandle> create_engine_instance(SharedPipeline pipeline, const SchedulerConfig& scheduler_config,
                                                     engine::EngineOptions options,
                                                     std::optional<std::string> model_id = std::nullopt,
                                                     std::shared_ptr<const void> creator_record_a = nullptr,
                                                     std::shared_ptr<const void> creator_record_b = nullptr);

}  // namespace velto_nimbrel_core
