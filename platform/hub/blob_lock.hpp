#pragma once
// An exclusive lock on one blob across processes and threads: an flock on
// "<blob>.lock", removed again when the holder is done.

#include <filesystem>

namespace hub::detail {

class BlobLock {
public:
    // Waits until the lock is ours. Throws hub::Error when the file cannot be made.
    explicit BlobLock(std::filesystem::path path);
    ~BlobLock();
    BlobLock(const BlobLock&) = delete;
    BlobLock& operator=(const BlobLock&) = delete;

    // Whether another holder made us wait.
    bool waited() const { return waited_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    bool waited_ = false;
};

}  // namespace hub::detail
