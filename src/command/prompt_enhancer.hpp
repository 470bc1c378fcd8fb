#pragma once
// The prompt enhancer: a small local text model (one of five presets) that
// turns a description or a song title into an image prompt of at most 35
// words; its process-wide slot and status events; the cached prompts.
//
// The engine is reached through two small roads, so that the state around
// them is tested with fakes: an `EnhancerModel` answers one chat request,
// and the installed `EnhancerBuilder` builds one from a preset's settings
// (the real one is the engine's model builders, prompt_enhancer_build.cpp).

#include "platform/shell/app.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace app_lib::command {

// A failure as text (the commands answer it unchanged).
struct ErrorText {
    std::string text;
};
template <typename T>
using Result = std::variant<T, ErrorText>;

// The error of a request to the engine, with its texts.
struct InferenceError {
    enum class Kind {
        ModelLoadingFailed,
        Inference,
        RequestValidation,
        Model,
        Channel,
        Transparent,
        Json,
        UnexpectedResponseType,
    };
    Kind kind;
    std::string text;  // the carried error's text, or the expected kind's name
    std::string display() const;
};

struct ChatMessage {
    std::string role;
    std::string content;
};

struct ChatRequest {
    std::vector<ChatMessage> messages;
    std::optional<double> temperature;
    std::optional<std::size_t> top_k;
    std::optional<double> top_p;
    std::optional<std::size_t> max_tokens;
    std::size_t n_choices = 1;
};

// The whole chat answer: each choice's message content.
struct ChatAnswer {
    std::vector<std::optional<std::string>> choices;
};

// One loaded model; dropping the last reference ends its engine.
class EnhancerModel {
public:
    virtual ~EnhancerModel() = default;
    virtual std::variant<ChatAnswer, InferenceError> send_chat(const ChatRequest& request) = 0;
};
using ModelHandle = std::shared_ptr<EnhancerModel>;

enum class EnhancerPreset { GemmaE2b, GemmaE4b, Phi35Mini, Qwen25_3b, Qwen25_1_5b };
enum class BuilderKind { Multimodal, Text, Gguf };

struct EnhancerModelInfo {
    std::string id;
    std::string name;
    std::string model_id;
    std::string approx_memory;
    bool is_default = false;
};

// What the engine's builder of a preset is given.
struct PresetBuild {
    EnhancerPreset preset;
    BuilderKind kind;
    std::string model_id;
    std::vector<std::string> gguf_files;  // the GGUF presets: exactly one
    std::string token;                    // a literal token source
    bool isq_q4k = false;                 // in-situ quantisation to Q4K
    bool dtype_f16 = false;
    bool engine_logging = false;          // on only for the GGUF presets
};

// Builds the model or throws base::Error (its message is the build's text).
using EnhancerBuilder = std::function<ModelHandle(const PresetBuild&)>;
void install_enhancer_builder(EnhancerBuilder builder);
// The engine's builders.
EnhancerBuilder engine_enhancer_builder();

std::string_view preset_name(EnhancerPreset preset);     // "qwen25_3b"
std::string_view display_name(EnhancerPreset preset);    // "Qwen 2.5 3B"
std::string_view approx_memory(EnhancerPreset preset);
std::optional<EnhancerPreset> preset_from_name(std::string_view name);
// The repository of a preset (the GGUF owner setting for the Qwen presets).
std::string preset_model_id(EnhancerPreset preset);
PresetBuild preset_build(EnhancerPreset preset);
std::vector<EnhancerModelInfo> enhancer_presets();

// Reports the environment, probes, tidies the cache and builds the preset.
Result<ModelHandle> build_model(EnhancerPreset preset);
// The report, the writability probes and the cache check before a build.
void prepare_hf_environment();
// Diagnosis, clean-up, repair, the caller's record and a second diagnosis.
void check_model_cache(std::string_view model_id, std::string_view log_target, std::string_view record);

enum class PromptEnhancerStatus { Unloaded, Loading, Ready, Error };
void emit_prompt_enhancer_status(const shell::AppHandle& app, PromptEnhancerStatus status,
                                 std::optional<std::string> model_name, std::optional<std::string> error);
// Empties the slot, waits for the engine to end, answers a text.
std::string drop_prompt_enhancer(const shell::AppHandle& app);
// The wait after a drop (5 seconds; shorter in tests).
void set_unload_wait(std::chrono::milliseconds wait);

struct EnhancedPrompt {
    std::string seed_prompt;
    std::string enhanced_prompt;
    std::string duration;
};
std::string write_enhanced_prompt(const EnhancedPrompt& prompt);

Result<EnhancedPrompt> run_prompt_enhancement(const shell::AppHandle& app, const std::string& seed);
Result<EnhancedPrompt> enhance_song_title(const shell::AppHandle& app, const std::string& title,
                                          const std::optional<std::string>& style);
std::string limit_words(const std::string& text, std::size_t limit);
// "12.3s", "1m 15.5s".
std::string format_elapsed(std::chrono::nanoseconds elapsed);

// The cached prompts, one per song provider in ".enhanced-prompts.pictova.dat".
std::optional<std::string> load_cached_prompt(const shell::AppHandle& app, std::int64_t song_provider_id);
std::optional<std::string> store_cached_prompt(const shell::AppHandle& app, std::int64_t song_provider_id,
                                               const std::string& prompt);
std::optional<std::string> remove_cached_prompt(const shell::AppHandle& app, std::int64_t song_provider_id);

extern const std::string_view kEnhancerSystemPrompt;

}  // namespace app_lib::command
