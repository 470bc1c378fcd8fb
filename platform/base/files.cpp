#include "platform/base/files.hpp"

#include "platform/base/error.hpp"
#include "platform/base/scope_guard.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace base {
namespace fs = std::filesystem;

namespace {
std::string errno_text() { return std::strerror(errno); }

void write_all(int fd, std::string_view data, const fs::path& path) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("failed to write {}: {}", path.string(), errno_text());
        }
        done += static_cast<std::size_t>(n);
    }
}

std::string temp_prefix(const fs::path& path) { return "." + path.filename().string() + ".tmp-"; }

std::string random_suffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format("{:016x}", rng());
}
}  // namespace

std::string read_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("failed to open {}: {}", path.string(), errno_text());
    auto close_fd = on_scope_exit([fd] { ::close(fd); });
    std::string out;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("failed to read {}: {}", path.string(), errno_text());
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

void write_file_atomic(const fs::path& path, std::string_view data, const AtomicWriteOptions& options) {
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const fs::path temp = dir / (temp_prefix(path) + random_suffix());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, options.mode);
    if (fd < 0) fail("failed to create {}: {}", temp.string(), errno_text());
    bool renamed = false;
    auto cleanup = on_scope_exit([&] {
        if (!renamed) ::unlink(temp.c_str());
    });
    {
        auto close_fd = on_scope_exit([fd] { ::close(fd); });
        // The mode given to open() is narrowed by the umask; set it exactly.
        if (::fchmod(fd, options.mode) != 0) fail("failed to set mode of {}: {}", temp.string(), errno_text());
        write_all(fd, data, temp);
        if (::fsync(fd) != 0) fail("failed to flush {}: {}", temp.string(), errno_text());
    }
    if (options.before_rename) options.before_rename();
    if (::rename(temp.c_str(), path.c_str()) != 0) fail("failed to replace {}: {}", path.string(), errno_text());
    renamed = true;
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

void create_directories(const fs::path& dir, mode_t mode) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return;
    if (dir.has_parent_path() && dir.parent_path() != dir) create_directories(dir.parent_path(), 0755);
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
        fail("failed to create directory {}: {}", dir.string(), errno_text());
    }
}

void remove_atomic_write_leftovers(const fs::path& path) {
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const std::string prefix = temp_prefix(path);
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const std::string_view suffix = std::string_view(name).substr(std::min(name.size(), prefix.size()));
        if (!name.starts_with(prefix) || suffix.size() != 16 ||
            suffix.find_first_not_of("0123456789abcdef") != std::string_view::npos)
            continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid())
            ::unlink(it->path().c_str());
    }
}

void restrict_mode(const fs::path& path, mode_t mode) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || st.st_uid != ::getuid()) return;
    if ((st.st_mode & 07777 & ~mode) != 0) ::chmod(path.c_str(), mode);
}

}  // namespace base
