#pragma once
// Local image generation: the generation record in ".generation.pictova.dat"
// and its event "generation_status_changed", the FLUX image run, and
// `run_generation`, which resolves the prompt (given, cached, or enhanced
// from the song title), runs one image and files it in the gallery.
//
// One generation runs at a time: `is_generating()` is taken by one
// compare-and-swap and released on every exit. The engine is reached through
// the installed `ImageBuilder` (the real one builds FLUX.1-schnell), so the
// state machine is tested with fakes.

#include "src/command/prompt_enhancer.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace app_lib::command {

enum class GenerationStatus { Idle, Generating, Completed, Error };

struct GenerationState {
    GenerationStatus status = GenerationStatus::Idle;
    std::optional<std::string> prompt;
    std::optional<std::int64_t> song_provider_id;
    std::optional<std::string> image_url;
    std::optional<std::string> error;
    std::optional<std::string> started_at;
};

std::string_view status_name(GenerationStatus status);   // "generating"
std::string_view status_debug(GenerationStatus status);  // "Generating"
std::string write_generation_state(const GenerationState& state);

// The process-wide flag of a running generation.
std::atomic<bool>& is_generating();

void save_generation_state(const shell::AppHandle& app, const GenerationState& state);
GenerationState load_generation_store(const shell::AppHandle& app);
// With the stale rule: a "generating" record while nothing runs becomes an error.
GenerationState read_generation_state(const shell::AppHandle& app);
void clear_generation_state(const shell::AppHandle& app);

struct ImageRequest {
    std::string prompt;
    std::uint32_t height = 552;
    std::uint32_t width = 552;
    std::filesystem::path target;  // the PNG file the engine writes
};

// The image answer: each image's location.
struct ImageAnswer {
    std::vector<std::optional<std::string>> locations;
};

class ImageModel {
public:
    virtual ~ImageModel() = default;
    virtual std::variant<ImageAnswer, InferenceError> generate_image(const ImageRequest& request) = 0;
};

struct FluxBuild {
    std::string model_id;     // "black-forest-labs/FLUX.1-schnell"
    std::uint8_t loader_kind; // 1: offloaded FLUX
    std::string token;
    std::string t5_repo_owner;                    // empty: the loader's own default
    std::optional<std::filesystem::path> hub_cache;  // HF_HOME/hub; the hub client's default when absent
};

// Builds the model or throws base::Error (its message is the run's text).
using ImageBuilder = std::function<std::shared_ptr<ImageModel>(const FluxBuild&)>;
void install_image_builder(ImageBuilder builder);
ImageBuilder engine_image_builder();

inline constexpr std::string_view kFluxModelId = "black-forest-labs/FLUX.1-schnell";

// One image for a resolved prompt: its path, or the failure text.
Result<std::string> generate_flux_image(const shell::AppHandle& app, const std::string& prompt);

struct GenerationArgs {
    std::optional<std::string> prompt;
    std::optional<std::int64_t> song_provider_id;
    std::optional<std::string> song_title;
    std::optional<std::string> style;
};
Result<std::string> run_generation(const shell::AppHandle& app, const GenerationArgs& args);

}  // namespace app_lib::command
