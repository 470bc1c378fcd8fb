#include "platform/hub/digest.hpp"

#include "platform/base/error.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

namespace hub::detail {

struct Digest::State {
    EVP_MD_CTX* ctx = nullptr;
};

std::optional<Digest::Kind> Digest::kind_of(std::string_view etag) {
    for (char c : etag)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    if (etag.size() == 64) return Kind::Sha256;
    if (etag.size() == 40) return Kind::GitBlob;
    return std::nullopt;
}

Digest::Digest(Kind kind, std::uint64_t size) : state_(std::make_unique<State>()) {
    state_->ctx = EVP_MD_CTX_new();
    if (!state_->ctx) base::panic("EVP_MD_CTX_new failed");
    if (EVP_DigestInit_ex(state_->ctx, kind == Kind::Sha256 ? EVP_sha256() : EVP_sha1(), nullptr) != 1)
        base::panic("EVP_DigestInit_ex failed");
    if (kind == Kind::GitBlob) {
        const std::string header = fmt::format("blob {}", size);
        update(header);
        update(std::string_view("\0", 1));
    }
}

Digest::~Digest() { EVP_MD_CTX_free(state_->ctx); }

void Digest::update(std::string_view bytes) {
    if (EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()) != 1) base::panic("EVP_DigestUpdate failed");
}

std::string Digest::finish() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(state_->ctx, out, &length) != 1) base::panic("EVP_DigestFinal_ex failed");
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", out[i]);
    return hex;
}

}  // namespace hub::detail
