#pragma once
// Content digests that the hub announces as a file's etag: SHA-256 (64 hex
// digits, large files) or the git blob id (40 hex digits: SHA-1 over
// "blob <size>\0" and the content).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace hub::detail {

class Digest {
public:
    enum class Kind { Sha256, GitBlob };

    // The digest an etag stands for, or nullopt when it is neither form.
    static std::optional<Kind> kind_of(std::string_view etag);

    // `size` is needed up front for a git blob id.
    Digest(Kind kind, std::uint64_t size);
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    void update(std::string_view bytes);
    // Lower-case hexadecimal.
    std::string finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace hub::detail
