// Image generation: generate, get_generation_status, clear_generation.

#include "src/command/generate.hpp"

#include "platform/base/scope_guard.hpp"
#include "platform/base/utf8.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/store.hpp"
#include "src/command/artworks.hpp"
#include "src/command/groups.hpp"
#include "src/settings/settings.hpp"
#include "src/setup/stores.hpp"
#include "velto/inference/token.hpp"

#include <uuid/uuid.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

namespace app_lib::command {

namespace {

constexpr std::string_view kLogTarget = "app_lib::command::generate";

constexpr std::string_view kStatusNames[] = {"idle", "generating", "completed", "error"};
constexpr std::string_view kStatusDebug[] = {"Idle", "Generating", "Completed", "Error"};

std::string optional_json(const std::optional<std::string>& text) { return text ? json::quote(*text) : "null"; }

std::optional<json::Value> stored_value(const shell::Store& store, std::string_view key) {
    auto text = store.get(key);
    if (!text) return std::nullopt;
    try {
        return json::parse(*text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> stored_text(const shell::Store& store, std::string_view key) {
    auto v = stored_value(store, key);
    if (v && v->is_string() && !v->as_string().empty()) return v->as_string();
    return std::nullopt;
}

// None, or Some("text") with quotes, backslashes and control characters escaped.
std::string debug_text(const std::optional<std::string>& text) {
    if (!text) return "None";
    std::string out = "Some(\"";
    for (unsigned char c : *text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out += static_cast<char>(c);
        }
    }
    return out + "\")";
}

std::string debug_id(const std::optional<std::int64_t>& id) { return id ? fmt::format("Some({})", *id) : "None"; }

std::mutex g_image_builder_mutex;
ImageBuilder& installed_image_builder() {
    static ImageBuilder b;
    return b;
}
ImageBuilder current_image_builder() {
    std::lock_guard lock(g_image_builder_mutex);
    if (!installed_image_builder()) installed_image_builder() = engine_image_builder();
    return installed_image_builder();
}

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !base::utf8::is_valid(v)) return std::nullopt;
    return std::string(v);
}

std::string new_image_name() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_lower(id, text);
    return std::string("image-generation-") + text + ".png";
}

}  // namespace

std::string_view status_name(GenerationStatus s) { return kStatusNames[static_cast<int>(s)]; }
std::string_view status_debug(GenerationStatus s) { return kStatusDebug[static_cast<int>(s)]; }

std::string write_generation_state(const GenerationState& s) {
    return fmt::format(R"({{"status":"{}","prompt":{},"song_provider_id":{},"image_url":{},"error":{},"started_at":{}}})",
                       status_name(s.status), optional_json(s.prompt),
                       s.song_provider_id ? std::to_string(*s.song_provider_id) : "null", optional_json(s.image_url),
                       optional_json(s.error), optional_json(s.started_at));
}

std::atomic<bool>& is_generating() {
    static std::atomic<bool> flag{false};
    return flag;
}

void save_generation_state(const shell::AppHandle& app, const GenerationState& s) {
    try {
        auto store = app.store(setup::kGenerationStore);
        auto text_or_empty = [](const std::optional<std::string>& t) { return json::quote(t.value_or("")); };
        store->set("generation_status", json::quote(status_name(s.status)));
        store->set("generation_prompt", text_or_empty(s.prompt));
        store->set("generation_song_provider_id", std::to_string(s.song_provider_id.value_or(-1)));
        store->set("generation_image_url", text_or_empty(s.image_url));
        store->set("generation_error", text_or_empty(s.error));
        store->set("generation_started_at", text_or_empty(s.started_at));
        try {
            store->save();
        } catch (const std::exception& e) {
            PV_ERROR("Failed to save generation store: {}", e.what());
        }
    } catch (const std::exception& e) {
        PV_ERROR("Failed to open generation store: {}", e.what());
    }
    if (auto reason = app.emit("generation_status_changed", write_generation_state(s)))
        PV_ERROR("Failed to emit generation status event: {}", *reason);
}

GenerationState load_generation_store(const shell::AppHandle& app) {
    GenerationState s;
    std::shared_ptr<shell::Store> store;
    try {
        store = app.store(setup::kGenerationStore);
    } catch (const std::exception&) {
        return s;
    }
    if (auto v = stored_value(*store, "generation_status"); v && v->is_string()) {
        for (int i = 0; i < 4; ++i)
            if (v->as_string() == kStatusNames[i]) s.status = static_cast<GenerationStatus>(i);
    }
    s.prompt = stored_text(*store, "generation_prompt");
    if (auto v = stored_value(*store, "generation_song_provider_id");
        v && v->type() == json::Value::Type::Unsigned && v->as_u64() <= 9223372036854775807ULL)
        s.song_provider_id = static_cast<std::int64_t>(v->as_u64());
    s.image_url = stored_text(*store, "generation_image_url");
    s.error = stored_text(*store, "generation_error");
    s.started_at = stored_text(*store, "generation_started_at");
    return s;
}

GenerationState read_generation_state(const shell::AppHandle& app) {
    GenerationState s = load_generation_store(app);
    if (!is_generating().load() && s.status == GenerationStatus::Generating) {
        PV_INFO("Stale generation status detected — resetting to error.");
        s.status = GenerationStatus::Error;
        s.image_url.reset();
        s.error = "Generation was interrupted unexpectedly.";
        save_generation_state(app, s);
    }
    return s;
}

void clear_generation_state(const shell::AppHandle& app) {
    PV_INFO("Clearing generation store.");
    save_generation_state(app, GenerationState{});
}

void install_image_builder(ImageBuilder builder) {
    std::lock_guard lock(g_image_builder_mutex);
    installed_image_builder() = std::move(builder);
}

Result<std::string> generate_flux_image(const shell::AppHandle& app, const std::string& prompt) {
    namespace fs = std::filesystem;
    const auto hf_home = env_text("HF_HOME");
    if (logging::enabled(logging::Level::Info, kLogTarget)) {
        std::error_code ec;
        const fs::path tmp = fs::temp_directory_path(ec);
        PV_INFO("run_generation: HF_HOME={}, TMPDIR={}, temp_dir={}", hf_home.value_or("<unset>"),
                env_text("TMPDIR").value_or("<unset>"), ec ? std::string("/tmp") : tmp.string());
    }
    // The variable is set at start-up, before any other thread runs; here the
    // hub client is told the folder instead of changing the environment.
    std::optional<fs::path> hub_cache;
    if (hf_home) {
        hub_cache = fs::path(*hf_home) / "hub";
        PV_INFO("run_generation: hub cache for this run: {}", hub_cache->string());
    } else {
        PV_WARN("run_generation: HF_HOME is not set — diffusion model may download to the app sandbox ~/.cache "
                "instead of the App Group container. Ensure setup_hf_home() ran before run_generation().");
    }
    check_model_cache(kFluxModelId, kLogTarget, "run_generation: cache state after cleanup/repair:");

    const auto& s = *settings::current();
    FluxBuild build{std::string(kFluxModelId), 1, velto::inference::token::select_hf_token(s.hub_token),
                    s.t5_repo_owner, hub_cache};
    std::shared_ptr<ImageModel> model;
    try {
        model = current_image_builder()(build);
        if (!model) return ErrorText{"no model"};
    } catch (const std::exception& e) {
        return ErrorText{e.what()};
    }
    const auto start = std::chrono::steady_clock::now();
    fs::path data_dir;
    try {
        data_dir = app.app_data_dir();
    } catch (const std::exception& e) {
        return ErrorText{e.what()};
    }
    const fs::path path = data_dir / "images" / new_image_name();
    auto answer = model->generate_image(ImageRequest{prompt, 552, 552, path});
    model.reset();  // ends the engine
    if (auto* e = std::get_if<InferenceError>(&answer)) return ErrorText{e->display()};
    const auto& locations = std::get<ImageAnswer>(answer).locations;
    if (locations.empty() || !locations.front()) return ErrorText{"No image URL in response"};
    const std::string result = *locations.front();
    if (logging::enabled(logging::Level::Debug, kLogTarget)) {
        const float secs = std::chrono::duration<float>(std::chrono::steady_clock::now() - start).count();
        PV_DEBUG("Done! Took {}s. Image saved at: {}", secs, result);
    }
    return result;
}

Result<std::string> run_generation(const shell::AppHandle& app, const GenerationArgs& args) {
    // The flag is the only guard and is released on every exit below (also
    // when the task unwinds), so a set flag always means a generation runs.
    bool expected = false;
    if (!is_generating().compare_exchange_strong(expected, true))
        return ErrorText{"A generation is already in progress. Please wait for it to finish."};
    base::ScopeGuard release([] { is_generating().store(false); });

    const std::string started_at = store_time_text();
    std::string prompt;
    std::optional<std::string> failure;
    if (args.prompt && !args.prompt->empty()) {
        PV_INFO("Using explicit prompt: \"{}\"", *args.prompt);
        prompt = *args.prompt;
    } else if (auto cached = args.song_provider_id ? load_cached_prompt(app, *args.song_provider_id) : std::nullopt) {
        PV_INFO("Using cached prompt for song_provider_id={}: \"{}\"", *args.song_provider_id, *cached);
        prompt = *cached;
    } else if (args.song_title && !args.song_title->empty()) {
        PV_INFO("Enhancing prompt from song title: \"{}\" (style: {})", *args.song_title, debug_text(args.style));
        const auto style = args.style && !args.style->empty() ? args.style : std::nullopt;
        auto enhanced = enhance_song_title(app, *args.song_title, style);
        if (auto* e = std::get_if<ErrorText>(&enhanced)) {
            failure = "Prompt enhancement failed: " + e->text;
        } else {
            auto& result = std::get<EnhancedPrompt>(enhanced);
            PV_INFO("Prompt enhanced in {}: \"{}\"", result.duration, result.enhanced_prompt);
            if (args.song_provider_id) {
                if (auto error = store_cached_prompt(app, *args.song_provider_id, result.enhanced_prompt))
                    PV_ERROR("Failed to cache enhanced prompt for song_provider_id={}: {}", *args.song_provider_id,
                             *error);
            }
            PV_INFO("Unloading prompt enhancer to free memory for diffusion model.");
            drop_prompt_enhancer(app);
            prompt = std::move(result.enhanced_prompt);
        }
    } else {
        failure = "No prompt, no cached prompt, and no song title provided — cannot generate.";
    }
    if (failure) {
        PV_ERROR("Prompt resolution failed: {}", *failure);
        return ErrorText{*failure};
    }

    PV_INFO("Starting image generation — prompt: \"{}\", song_provider_id: {}", prompt, debug_id(args.song_provider_id));
    GenerationState state{GenerationStatus::Generating, prompt, args.song_provider_id, std::nullopt, std::nullopt,
                          started_at};
    save_generation_state(app, state);

    auto image = generate_flux_image(app, prompt);
    if (auto* e = std::get_if<ErrorText>(&image)) {
        PV_ERROR("Generation failed: {}", e->text);
        state.status = GenerationStatus::Error;
        state.error = e->text;
        save_generation_state(app, state);
        return ErrorText{e->text};
    }
    const std::string path = std::get<std::string>(image);
    PV_INFO("Generation completed — image: {}", path);
    state.status = GenerationStatus::Completed;
    state.image_url = path;
    save_generation_state(app, state);

    LocalArtwork artwork;
    artwork.created_at = store_time_text();
    artwork.updated_at = artwork.created_at;
    artwork.id = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    artwork.user_id = 0;
    artwork.prompt = prompt;
    artwork.artwork_kind = "cover_art";
    artwork.artworkable_id = args.song_provider_id;
    artwork.artworkable_type = "SongProvider";
    artwork.image_url = "file:" + path;
    artwork.created = "just now";
    auto error = change_artworks(app, [&](std::vector<LocalArtwork>& list) { list.insert(list.begin(), artwork); });
    if (error)
        PV_ERROR("Failed to save artwork to local store: {}", *error);
    else
        PV_INFO("Artwork saved to local store for song_provider_id={}.", debug_id(args.song_provider_id));
    return path;
}

void register_generation_commands(CommandTable& table) {
    table.implement("generate", [](Call& call) {
        GenerationArgs args{call.args.optional_string("prompt"), call.args.optional_i64("songProviderId"),
                            call.args.optional_string("songTitle"), call.args.optional_string("style")};
        auto result = run_generation(call.app, args);
        if (auto* e = std::get_if<ErrorText>(&result)) return Reply::error_text(e->text);
        return Reply::text(std::get<std::string>(result));
    });
    table.implement("get_generation_status",
                    [](Call& call) { return Reply::value(write_generation_state(read_generation_state(call.app))); });
    table.implement("clear_generation", [](Call& call) {
        clear_generation_state(call.app);
        return Reply::null();
    });
}

}  // namespace app_lib::command
