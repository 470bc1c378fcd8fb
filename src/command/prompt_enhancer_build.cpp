// Building a prompt-enhancer preset: the environment report and probes, the
// cache check, the token choice, then the installed builder.

#include "platform/base/utf8.hpp"
#include "platform/log/log.hpp"
#include "src/command/prompt_enhancer.hpp"
#include "src/settings/settings.hpp"
#include "velto/hf_cache/hf_cache.hpp"
#include "velto/inference/token.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace app_lib::command {

namespace detail {
EnhancerBuilder current_enhancer_builder();
}

namespace {

constexpr std::string_view kLogTarget = "app_lib::command::prompt_enhancer";
namespace fs = std::filesystem;

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !base::utf8::is_valid(v)) return std::nullopt;
    return std::string(v);
}

fs::path temp_dir() {
    std::error_code ec;
    fs::path p = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : p;
}

// Writes "ok" to a probe file created exclusively without following links
// (a planted link or file is removed first, never opened), then removes it.
// Empty on success, else the system's reason.
std::optional<std::string> probe(const fs::path& file) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            const int error = errno;
            if (error == EEXIST && attempt == 0 && ::unlink(file.c_str()) == 0) continue;
            return fmt::format("{} (os error {})", std::strerror(error), error);
        }
        const bool written = ::write(fd, "ok", 2) == 2;
        const int error = errno;
        ::close(fd);
        ::unlink(file.c_str());
        if (!written) return fmt::format("{} (os error {})", std::strerror(error), error);
        return std::nullopt;
    }
    return std::string("probe file already exists");
}

}  // namespace

void prepare_hf_environment() {
    const auto hf_home = env_text("HF_HOME");
    const fs::path tmp = temp_dir();
    PV_INFO("build_model: HF_HOME={}, TMPDIR={}, temp_dir={}", hf_home.value_or("<unset>"),
            env_text("TMPDIR").value_or("<unset>"), tmp.string());
    if (hf_home) {
        const fs::path hub = fs::path(*hf_home) / "hub";
        if (auto error = probe(hub / ".build_model_probe"))
            PV_ERROR("build_model: HF hub cache is NOT writable at {}: {}", hub.string(), *error);
        else
            PV_DEBUG("build_model: HF hub cache is writable at {}", hub.string());
    }
    if (auto error = probe(tmp / ".build_model_tmp_probe"))
        PV_ERROR("build_model: temp_dir is NOT writable at {}: {} — GPU kernel loading will likely fail!", tmp.string(),
                 *error);
    else
        PV_DEBUG("build_model: temp_dir is writable at {}", tmp.string());
}

void check_model_cache(std::string_view model_id, std::string_view log_target, std::string_view record) {
    velto::hf_cache::diagnose_hf_cache(model_id);
    velto::hf_cache::clean_stale_cache_files(model_id);
    velto::hf_cache::repair_hf_cache_symlinks(model_id);
    PV_LOG(logging::Level::Debug, log_target, "{}", record);
    velto::hf_cache::diagnose_hf_cache(model_id);
}

Result<ModelHandle> build_model(EnhancerPreset preset) {
    prepare_hf_environment();
    PresetBuild build = preset_build(preset);
    check_model_cache(build.model_id, kLogTarget, "Cache state after cleanup/repair:");
    build.token = velto::inference::token::select_hf_token(settings::current()->hub_token);
    try {
        ModelHandle model = detail::current_enhancer_builder()(build);
        if (!model) return ErrorText{fmt::format("Failed to build {} model: no model", display_name(preset))};
        return model;
    } catch (const std::exception& e) {
        return ErrorText{fmt::format("Failed to build {} model: {}", display_name(preset), e.what())};
    }
}

}  // namespace app_lib::command
