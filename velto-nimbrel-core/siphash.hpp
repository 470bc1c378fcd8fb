#pragma once
// SipHash-1-3 with an all-zero key: the content hash of blocks and media, the
// same in every process and every run.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velto_nimbrel_core {

class SipHasher13 {
public:
    SipHasher13();

    void write(const void* data, std::size_t len);
    void write_bytes(std::string_view bytes) { write(bytes.data(), bytes.size()); }
    void write_u8(std::uint8_t v) { write(&v, 1); }
    // Integers are written little-endian.
    void write_u32(std::uint32_t v);
    void write_u64(std::uint64_t v);

    std::uint64_t finish() const;

private:
    void compress(std::uint64_t m);
    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;
    std::size_t ntail_ = 0;
    std::size_t length_ = 0;
};

}  // namespace velto_nimbrel_core
