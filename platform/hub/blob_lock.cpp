#include "platform/hub/blob_lock.hpp"

#include "platform/hub/error.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

namespace hub::detail {

BlobLock::BlobLock(std::filesystem::path path) : path_(std::move(path)) {
    while (true) {
        const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) throw Error(fmt::format("Cannot create the lock file {}: {}", path_.string(), std::strerror(errno)));
        int rc = ::flock(fd, LOCK_EX | LOCK_NB);
        if (rc != 0 && errno == EWOULDBLOCK) {
            waited_ = true;
            do rc = ::flock(fd, LOCK_EX);
            while (rc != 0 && errno == EINTR);
        }
        if (rc != 0) {
            const int error = errno;
            ::close(fd);
            throw Error(fmt::format("Cannot lock {}: {}", path_.string(), std::strerror(error)));
        }
        // The previous holder removes the file when done; a lock on a removed
        // (or replaced) file protects nothing, so start over on the current one.
        struct stat held{}, current{};
        if (::fstat(fd, &held) == 0 && ::lstat(path_.c_str(), &current) == 0 && held.st_dev == current.st_dev &&
            held.st_ino == current.st_ino) {
            fd_ = fd;
            return;
        }
        ::close(fd);
    }
}

BlobLock::~BlobLock() {
    if (fd_ < 0) return;
    ::unlink(path_.c_str());  // while still held, so that no one locks the old file after us
    ::close(fd_);
}

}  // namespace hub::detail
