// The prompt enhancer and cached prompts: load_prompt_enhancer, unload_prompt_enhancer, get_prompt_enhancer_status, list_enhancer_models, enhance_prompt, enhance_prompt_for_song, get_cached_prompt, save_cached_prompt, clear_cached_prompt.

#include "src/command/prompt_enhancer.hpp"

#include "platform/base/utf8.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/store.hpp"
#include "src/command/groups.hpp"
#include "src/setup/stores.hpp"
#include "src/settings/settings.hpp"

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

namespace app_lib::command {

namespace {

constexpr std::string_view kLogTarget = "app_lib::command::prompt_enhancer";
constexpr EnhancerPreset kDefaultPreset = EnhancerPreset::Qwen25_3b;

struct PresetRow {
    EnhancerPreset preset;
    std::string_view name, display, repo, approx_memory;
    BuilderKind kind;
    std::string_view gguf_file;  // empty: none
    bool owner_prefixed;         // the repository belongs to the GGUF owner setting
};

constexpr PresetRow kPresets[] = {
    {EnhancerPreset::GemmaE2b, "gemma_e2b", "Gemma 3n E2B", "google/gemma-3n-E2B-it", "~1.5 GB (Q4K)",
     BuilderKind::Multimodal, "", false},
    {EnhancerPreset::GemmaE4b, "gemma_e4b", "Gemma 3n E4B", "google/gemma-3n-E4B-it", "~8 GB (F16)",
     BuilderKind::Multimodal, "", false},
    {EnhancerPreset::Phi35Mini, "phi35_mini", "Phi-3.5-mini", "microsoft/Phi-3.5-mini-instruct", "~2.8 GB (Q4K)",
     BuilderKind::Text, "", false},
    {EnhancerPreset::Qwen25_3b, "qwen25_3b", "Qwen 2.5 3B", "/Qwen2.5-3B-Instruct-GGUF", "~1.93 GB (GGUF Q4_K_M)",
     BuilderKind::Gguf, "Qwen2.5-3B-Instruct-Q4_K_M.gguf", true},
    {EnhancerPreset::Qwen25_1_5b, "qwen25_1_5b", "Qwen 2.5 1.5B", "/Qwen2.5-1.5B-Instruct-GGUF",
     "~941 MB (GGUF Q4_K_M)", BuilderKind::Gguf, "Qwen2.5-1.5B-Instruct-Q4_K_M.gguf", true},
};

const PresetRow& row(EnhancerPreset p) { return kPresets[static_cast<int>(p)]; }

std::string preset_text(EnhancerPreset p) { return fmt::format("{} ({})", display_name(p), preset_model_id(p)); }

// The process-wide slot of the loaded model.
struct SlotEntry {
    std::string system_prompt;
    ModelHandle model;
    EnhancerPreset preset;
};
struct Slot {
    std::mutex mutex;
    std::optional<SlotEntry> entry;
};
Slot& slot() {
    static Slot s;
    return s;
}

std::mutex g_builder_mutex;
EnhancerBuilder& installed_builder() {
    static EnhancerBuilder b;
    return b;
}

std::atomic<std::int64_t> g_unload_wait_ms{5000};

std::string_view status_text(PromptEnhancerStatus s) {
    switch (s) {
        case PromptEnhancerStatus::Unloaded: return "unloaded";
        case PromptEnhancerStatus::Loading: return "loading";
        case PromptEnhancerStatus::Ready: return "ready";
        case PromptEnhancerStatus::Error: return "error";
    }
    return "unloaded";
}

std::string optional_json(const std::optional<std::string>& text) { return text ? json::quote(*text) : "null"; }

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The words of `text` as byte ranges, split at runs of white space.
std::vector<std::pair<std::size_t, std::size_t>> words_of(const std::string& text) {
    std::vector<std::pair<std::size_t, std::size_t>> words;
    std::size_t pos = 0, start = std::string::npos;
    while (pos < text.size()) {
        const std::size_t here = pos;
        auto cp = base::utf8::decode(text, pos);
        if (!cp) {
            ++pos;
            cp = U'\uFFFD';
        }
        if (is_white_space(*cp)) {
            if (start != std::string::npos) words.emplace_back(start, here);
            start = std::string::npos;
        } else if (start == std::string::npos) {
            start = here;
        }
    }
    if (start != std::string::npos) words.emplace_back(start, text.size());
    return words;
}

std::string trim_white_space(const std::string& text) {
    const auto words = words_of(text);
    if (words.empty()) return {};
    return text.substr(words.front().first, words.back().second - words.front().first);
}

std::string cached_prompt_key(std::int64_t id) { return fmt::format("prompt:{}", id); }

}  // namespace

const std::string_view kEnhancerSystemPrompt =
    "You are a prompt enhancer for image generation models. Given a short description, expand it into a vivid "
    "image generation prompt in the style of Pelwick — dramatic Romantic oil painting with rich chiaroscuro "
    "lighting, lush tropical Indonesian landscapes, turbulent skies, wild energy, and 19th-century Dutch-Javanese "
    "painterly brushwork. Keep any additional artistic style references if provided. Add dramatic lighting, "
    "cinematic composition, and atmospheric depth. The result MUST be under 35 words. Output ONLY the enhanced "
    "prompt, no explanation, no quotes.";

std::string InferenceError::display() const {
    switch (kind) {
        case Kind::ModelLoadingFailed: return "model loading failed: " + text;
        case Kind::Inference: return "inference error: " + text;
        case Kind::RequestValidation: return "request validation error: " + text;
        case Kind::Model: return "model error: " + text;
        case Kind::Channel: return "channel error: " + text;
        case Kind::Transparent: return text;
        case Kind::Json: return "json error: " + text;
        case Kind::UnexpectedResponseType: return "unexpected response type: expected " + text;
    }
    return text;
}

std::string_view preset_name(EnhancerPreset p) { return row(p).name; }
std::string_view display_name(EnhancerPreset p) { return row(p).display; }
std::string_view approx_memory(EnhancerPreset p) { return row(p).approx_memory; }

std::optional<EnhancerPreset> preset_from_name(std::string_view name) {
    for (const auto& r : kPresets)
        if (r.name == name) return r.preset;
    return std::nullopt;
}

std::string preset_model_id(EnhancerPreset p) {
    const PresetRow& r = row(p);
    if (!r.owner_prefixed) return std::string(r.repo);
    return settings::current()->gguf_repo_owner + std::string(r.repo);
}

PresetBuild preset_build(EnhancerPreset p) {
    const PresetRow& r = row(p);
    PresetBuild b;
    b.preset = p;
    b.kind = r.kind;
    b.model_id = preset_model_id(p);
    if (!r.gguf_file.empty()) b.gguf_files = {std::string(r.gguf_file)};
    b.isq_q4k = p == EnhancerPreset::GemmaE2b || p == EnhancerPreset::Phi35Mini;
    b.dtype_f16 = p == EnhancerPreset::GemmaE4b;
    b.engine_logging = r.kind == BuilderKind::Gguf;
    return b;
}

std::vector<EnhancerModelInfo> enhancer_presets() {
    std::vector<EnhancerModelInfo> out;
    for (const auto& r : kPresets)
        out.push_back({std::string(r.name), std::string(r.display), preset_model_id(r.preset),
                       std::string(r.approx_memory), r.preset == kDefaultPreset});
    return out;
}

void install_enhancer_builder(EnhancerBuilder builder) {
    std::lock_guard lock(g_builder_mutex);
    installed_builder() = std::move(builder);
}

namespace detail {
// The installed builder, or the engine's on first use.
EnhancerBuilder current_enhancer_builder() {
    std::lock_guard lock(g_builder_mutex);
    if (!installed_builder()) installed_builder() = engine_enhancer_builder();
    return installed_builder();
}
}  // namespace detail

void set_unload_wait(std::chrono::milliseconds wait) { g_unload_wait_ms = wait.count(); }

void emit_prompt_enhancer_status(const shell::AppHandle& app, PromptEnhancerStatus status,
                                 std::optional<std::string> model_name, std::optional<std::string> error) {
    const std::string payload = fmt::format(R"({{"status":"{}","model_name":{},"error":{}}})", status_text(status),
                                            optional_json(model_name), optional_json(error));
    if (auto reason = app.emit("prompt_enhancer_status_changed", payload))
        PV_ERROR("Failed to emit prompt enhancer status event: {}", *reason);
}

std::string drop_prompt_enhancer(const shell::AppHandle& app) {
    std::optional<SlotEntry> taken;
    {
        std::lock_guard lock(slot().mutex);
        taken.swap(slot().entry);
    }
    if (!taken) {
        PV_DEBUG("No prompt enhancer model was loaded.");
        return "No model was loaded.";
    }
    const std::string name(display_name(taken->preset));
    PV_INFO("Dropping prompt enhancer model {} ({}) — triggering engine termination.", name,
            approx_memory(taken->preset));
    taken.reset();
    std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(g_unload_wait_ms.load()));
    PV_INFO("Prompt enhancer model unloaded: {}", name);
    emit_prompt_enhancer_status(app, PromptEnhancerStatus::Unloaded, std::nullopt, std::nullopt);
    return "Model " + name + " unloaded.";
}

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
    const double s = static_cast<double>(elapsed.count()) / 1e9;
    const double mf = std::floor(s / 60.0);
    const std::uint64_t m = mf <= 0 ? 0 : static_cast<std::uint64_t>(mf);
    const double r = s - static_cast<double>(m) * 60.0;
    if (m == 0) return fmt::format("{:.1f}s", r);
    return fmt::format("{}m {:.1f}s", m, r);
}

std::string limit_words(const std::string& text, std::size_t limit) {
    const auto words = words_of(text);
    if (words.size() <= limit) return text;
    std::string out;
    for (std::size_t i = 0; i < limit; ++i) {
        if (i) out += ' ';
        out += text.substr(words[i].first, words[i].second - words[i].first);
    }
    return out;
}

std::string write_enhanced_prompt(const EnhancedPrompt& p) {
    return fmt::format(R"({{"seed_prompt":{},"enhanced_prompt":{},"duration":{}}})", json::quote(p.seed_prompt),
                       json::quote(p.enhanced_prompt), json::quote(p.duration));
}

Result<EnhancedPrompt> run_prompt_enhancement(const shell::AppHandle& app, const std::string& seed) {
    bool empty;
    {
        std::lock_guard lock(slot().mutex);
        empty = !slot().entry;
    }
    if (empty) {
        const std::string name(display_name(kDefaultPreset));
        PV_INFO("No enhancer model loaded — lazy-loading default preset.");
        emit_prompt_enhancer_status(app, PromptEnhancerStatus::Loading, name, std::nullopt);
        auto built = build_model(kDefaultPreset);
        if (auto* e = std::get_if<ErrorText>(&built)) {
            std::string message = "Failed to lazy-load enhancer model: " + e->text;
            PV_ERROR("{}", message);
            emit_prompt_enhancer_status(app, PromptEnhancerStatus::Error, name, message);
            return ErrorText{message};
        }
        std::optional<SlotEntry> replaced;
        std::lock_guard lock(slot().mutex);
        replaced.swap(slot().entry);
        slot().entry = SlotEntry{std::string(kEnhancerSystemPrompt), std::get<ModelHandle>(std::move(built)),
                                 kDefaultPreset};
        emit_prompt_enhancer_status(app, PromptEnhancerStatus::Ready, name, std::nullopt);
    }

    std::lock_guard lock(slot().mutex);
    if (!slot().entry) return ErrorText{"Enhancement inference failed: the prompt enhancer was unloaded"};
    PV_INFO("Enhancing prompt: \"{}\"", seed);
    const auto start = std::chrono::steady_clock::now();
    ChatRequest request;
    request.messages = {{"system", slot().entry->system_prompt}, {"user", seed}};
    request.temperature = 0.9;
    request.top_k = 1;
    request.top_p = 0.95;
    request.max_tokens = 80;
    request.n_choices = 1;
    auto answer = slot().entry->model->send_chat(request);
    if (auto* e = std::get_if<InferenceError>(&answer)) return ErrorText{"Enhancement inference failed: " + e->display()};
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto& choices = std::get<ChatAnswer>(answer).choices;
    const std::string content = choices.empty() ? std::string() : choices.front().value_or("");
    const std::string trimmed = trim_white_space(content);
    std::string chosen;
    if (trimmed.empty() || trimmed.size() <= seed.size() + 4) {
        PV_DEBUG("Enhanced prompt too short — falling back to seed prompt.");
        chosen = limit_words(seed, 35);
    } else {
        chosen = limit_words(trimmed, 35);
    }
    const std::string duration = format_elapsed(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
    PV_INFO("Enhanced prompt ({}): \"{}\"", duration, chosen);
    return EnhancedPrompt{seed, chosen, duration};
}

Result<EnhancedPrompt> enhance_song_title(const shell::AppHandle& app, const std::string& title,
                                          const std::optional<std::string>& style) {
    const std::string seed = style && !style->empty() ? title + ", " + *style : title;
    return run_prompt_enhancement(app, seed);
}

std::optional<std::string> load_cached_prompt(const shell::AppHandle& app, std::int64_t id) {
    std::shared_ptr<shell::Store> store;
    try {
        store = app.store(setup::kEnhancedPromptsStore);
    } catch (const std::exception& e) {
        PV_ERROR("Failed to open enhanced-prompts store: {}", e.what());
        return std::nullopt;
    }
    auto value = store->get(cached_prompt_key(id));
    if (!value) return std::nullopt;
    try {
        json::Value v = json::parse(*value);
        if (v.is_string() && !v.as_string().empty()) return v.as_string();
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::optional<std::string> store_cached_prompt(const shell::AppHandle& app, std::int64_t id, const std::string& prompt) {
    std::shared_ptr<shell::Store> store;
    try {
        store = app.store(setup::kEnhancedPromptsStore);
    } catch (const std::exception& e) {
        return std::string("Failed to open enhanced-prompts store: ") + e.what();
    }
    store->set(cached_prompt_key(id), json::quote(prompt));
    try {
        store->save();
    } catch (const std::exception& e) {
        return std::string("Failed to persist enhanced-prompts store: ") + e.what();
    }
    PV_INFO("Cached enhanced prompt for song_provider_id={}: \"{}\"", id, prompt);
    return std::nullopt;
}

std::optional<std::string> remove_cached_prompt(const shell::AppHandle& app, std::int64_t id) {
    std::shared_ptr<shell::Store> store;
    try {
        store = app.store(setup::kEnhancedPromptsStore);
    } catch (const std::exception& e) {
        return std::string("Failed to open enhanced-prompts store: ") + e.what();
    }
    store->remove(cached_prompt_key(id));
    try {
        store->save();
    } catch (const std::exception& e) {
        return std::string("Failed to persist enhanced-prompts store: ") + e.what();
    }
    PV_INFO("Cleared cached prompt for song_provider_id={}", id);
    return std::nullopt;
}

namespace {

Reply enhanced_reply(const Result<EnhancedPrompt>& result) {
    if (auto* e = std::get_if<ErrorText>(&result)) return Reply::error_text(e->text);
    return Reply::value(write_enhanced_prompt(std::get<EnhancedPrompt>(result)));
}

Reply load_prompt_enhancer(Call& call) {
    const auto name = call.args.optional_string("preset");
    const EnhancerPreset preset = name ? preset_from_name(*name).value_or(kDefaultPreset) : kDefaultPreset;
    const std::string display(display_name(preset));
    PV_INFO("Loading prompt enhancer model: {} (memory: {})", preset_text(preset), approx_memory(preset));
    emit_prompt_enhancer_status(call.app, PromptEnhancerStatus::Loading, display, std::nullopt);
    const auto start = std::chrono::steady_clock::now();
    auto built = build_model(preset);
    if (auto* e = std::get_if<ErrorText>(&built)) {
        std::string message = "Failed to load enhancer model: " + e->text;
        PV_ERROR("{}", message);
        emit_prompt_enhancer_status(call.app, PromptEnhancerStatus::Error, display, message);
        return Reply::error_text(message);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    std::optional<SlotEntry> replaced;
    std::lock_guard lock(slot().mutex);
    replaced.swap(slot().entry);
    slot().entry = SlotEntry{std::string(kEnhancerSystemPrompt), std::get<ModelHandle>(std::move(built)), preset};
    std::string message = "Model " + display + " loaded in " +
                          format_elapsed(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
    PV_INFO("{}", message);
    emit_prompt_enhancer_status(call.app, PromptEnhancerStatus::Ready, display, std::nullopt);
    return Reply::text(message);
}

Reply prompt_enhancer_status(Call&) {
    std::lock_guard lock(slot().mutex);
    if (!slot().entry) return Reply::value(R"({"status":"unloaded","model_name":null,"approx_memory":null})");
    const EnhancerPreset p = slot().entry->preset;
    return Reply::value(fmt::format(R"({{"status":"ready","model_name":{},"approx_memory":{}}})",
                                    json::quote(display_name(p)), json::quote(approx_memory(p))));
}

Reply list_enhancer_models(Call&) {
    std::string out = "[";
    for (const auto& m : enhancer_presets()) {
        if (out.size() > 1) out += ',';
        out += fmt::format(R"({{"id":{},"name":{},"model_id":{},"approx_memory":{},"is_default":{}}})",
                           json::quote(m.id), json::quote(m.name), json::quote(m.model_id),
                           json::quote(m.approx_memory), m.is_default ? "true" : "false");
    }
    return Reply::value(out + "]");
}

Reply answer_null(const std::optional<std::string>& error) {
    return error ? Reply::error_text(*error) : Reply::null();
}

}  // namespace

void register_prompt_enhancer_commands(CommandTable& table) {
    table.implement("load_prompt_enhancer", load_prompt_enhancer);
    table.implement("unload_prompt_enhancer", [](Call& call) { return Reply::text(drop_prompt_enhancer(call.app)); });
    table.implement("get_prompt_enhancer_status", prompt_enhancer_status);
    table.implement("list_enhancer_models", list_enhancer_models);
    table.implement("enhance_prompt", [](Call& call) {
        return enhanced_reply(run_prompt_enhancement(call.app, call.args.string("seedPrompt")));
    });
    table.implement("enhance_prompt_for_song", [](Call& call) {
        return enhanced_reply(
            enhance_song_title(call.app, call.args.string("songTitle"), call.args.optional_string("style")));
    });
    table.implement("get_cached_prompt", [](Call& call) {
        auto prompt = load_cached_prompt(call.app, call.args.i64("songProviderId"));
        return prompt ? Reply::text(*prompt) : Reply::null();
    });
    table.implement("save_cached_prompt", [](Call& call) {
        return answer_null(store_cached_prompt(call.app, call.args.i64("songProviderId"), call.args.string("prompt")));
    });
    table.implement("clear_cached_prompt", [](Call& call) {
        return answer_null(remove_cached_prompt(call.app, call.args.i64("songProviderId")));
    });
}

}  // namespace app_lib::command
