// The application's folders under its data folder D: D/models/hub (the hub
// cache, announced through HF_HOME and HUGGINGFACE_HUB_CACHE unless the user
// set them), D/tmp when the system's temporary folder is not writable, and
// the image folders D/images and D/images-dev, allowed in the file-system
// scope with the model folder. Models and images are private to the user.

#include "platform/base/files.hpp"
#include "platform/base/utf8.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/scope.hpp"
#include "src/setup/setup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace app_lib::setup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "app_lib::setup::setup_application_filesystem";
constexpr std::string_view kProbeName = ".pictova_tmp_probe";

// Sets `name` to `value` unless it holds valid UTF-8 already.
void set_unless_present(const char* name, const fs::path& value) {
    const char* current = std::getenv(name);
    if (current && base::utf8::is_valid(current)) {
        PV_DEBUG("{} already set to: {}", name, current);
        return;
    }
    ::setenv(name, value.c_str(), 1);
    PV_INFO("{} set to: {}", name, value.string());
}

// The system's temporary folder: TMPDIR when set, else /tmp.
fs::path system_temp_dir() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? fs::path(tmp) : fs::path("/tmp");
}

bool write_probe_once(const fs::path& probe) {
    // Exclusive and without following links: an entry planted under the
    // fixed name is never opened, so no other file can be truncated.
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::write(fd, "probe", 5) == 5;
    ok = ::close(fd) == 0 && ok;
    ok = ::unlink(probe.c_str()) == 0 && ok;
    return ok;
}

// Writes and removes the probe file; false when either fails.
bool temp_dir_writable(const fs::path& dir) {
    const fs::path probe = dir / kProbeName;
    if (write_probe_once(probe)) return true;
    if (errno != EEXIST) return false;
    // A stale probe (or a link planted there): unlink removes the entry
    // itself, never what a link points to; then try once more.
    if (::unlink(probe.c_str()) != 0) return false;
    return write_probe_once(probe);
}

// The user's images and models are theirs alone; a folder left open by an
// earlier version is narrowed. True when created; errno tells otherwise.
bool make_private_dir(const fs::path& dir) {
    if (::mkdir(dir.c_str(), base::kPrivateDirMode) == 0) return true;
    const int error = errno;
    if (error == EEXIST) base::restrict_mode(dir, base::kPrivateDirMode);
    errno = error;
    return false;
}

void allow_in_scope(shell::FsScope& scope, const fs::path& dir, std::string_view warning) {
    try {
        scope.allow_directory(dir, true);
        PV_DEBUG("fs scope: allowed {}", dir.string());
    } catch (const std::exception& e) {
        PV_WARN("{}{} ({})", warning, e.what(), dir.string());
    }
}

}  // namespace

void setup_application_filesystem(shell::AppHandle& app) {
    shell::FsScope& scope = app.fs_scope();
    const fs::path data_dir = app.app_data_dir();

    const fs::path models = data_dir / "models";
    const fs::path hub = models / "hub";
    make_private_dir(models);
    std::error_code ec;
    fs::create_directories(hub, ec);
    if (ec) {
        PV_ERROR("Failed to create model hub cache directory at {}: {}", hub.string(), ec.message());
        base::fail("{}", ec.message());
    }
    set_unless_present("HF_HOME", models);
    set_unless_present("HUGGINGFACE_HUB_CACHE", hub);

    const fs::path temp = system_temp_dir();
    if (temp_dir_writable(temp)) {
        PV_DEBUG("TMPDIR is writable at: {}", temp.string());
    } else {
        const fs::path local = data_dir / "tmp";
        fs::create_directories(local, ec);
        if (ec || !fs::is_directory(local)) {
            std::string reason = ec ? ec.message() : std::string("not a directory");
            PV_ERROR("Failed to create app-local tmp directory at {}: {}", local.string(), reason);
            base::fail("{}", reason);
        }
        ::setenv("TMPDIR", local.c_str(), 1);
        PV_INFO("TMPDIR redirected from {} to {} (original was not writable)", temp.string(), local.string());
    }

    allow_in_scope(scope, models, "Could not add models directory to fs scope: ");

    for (const char* name : {"images", "images-dev"}) {
        const fs::path dir = data_dir / name;
        if (make_private_dir(dir))
            PV_DEBUG("Images directory created: {}", dir.string());
        else if (errno == EEXIST)
            PV_DEBUG("Images directory already exists: {}", dir.string());
        else
            PV_WARN("Failed to create images directory {}: {}", dir.string(), std::strerror(errno));
        allow_in_scope(scope, dir, "Failed to add images directory to fs scope: ");
    }
}

}  // namespace app_lib::setup
