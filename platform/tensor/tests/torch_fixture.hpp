#pragma once
// Hand-made PyTorch checkpoints: a zip writer that puts entries down exactly
// as given (declared sizes included) and a few pickle opcodes, for readers
// that must refuse damaged or hostile files.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tensor::torch_fixture {

inline std::uint32_t crc32(std::string_view data) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

inline void put_le(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

struct ZipEntry {
    std::string name;
    std::string data;
    // A size the archive claims instead of the data's; such an entry is
    // written as deflated so that the claim stands.
    std::optional<std::uint32_t> declared_size = {};
};

inline std::string zip(const std::vector<ZipEntry>& entries) {
    std::string out, directory;
    for (const ZipEntry& e : entries) {
        const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
        const std::uint16_t method = e.declared_size ? 8 : 0;
        const std::uint32_t size = e.declared_size.value_or(static_cast<std::uint32_t>(e.data.size()));
        auto fields = [&](std::string& s) {
            put_le(s, 20, 2);  // version needed
            put_le(s, 0, 2);   // flags
            put_le(s, method, 2);
            put_le(s, 0, 4);  // time and date
            put_le(s, crc32(e.data), 4);
            put_le(s, e.data.size(), 4);
            put_le(s, size, 4);
            put_le(s, e.name.size(), 2);
            put_le(s, 0, 2);  // extra field
        };
        put_le(out, 0x04034b50, 4);
        fields(out);
        out += e.name;
        out += e.data;
        put_le(directory, 0x02014b50, 4);
        put_le(directory, 20, 2);  // version made by
        fields(directory);
        put_le(directory, 0, 2);  // comment
        put_le(directory, 0, 2);  // disk
        put_le(directory, 0, 2);  // internal attributes
        put_le(directory, 0, 4);  // external attributes
        put_le(directory, offset, 4);
        directory += e.name;
    }
    const std::uint32_t directory_at = static_cast<std::uint32_t>(out.size());
    out += directory;
    put_le(out, 0x06054b50, 4);
    put_le(out, 0, 4);  // disks
    put_le(out, entries.size(), 2);
    put_le(out, entries.size(), 2);
    put_le(out, directory.size(), 4);
    put_le(out, directory_at, 4);
    put_le(out, 0, 2);
    return out;
}

// ---- pickle pieces (protocol 2)

inline std::string str(std::string_view s) {
    std::string out = "X";
    put_le(out, s.size(), 4);
    return out.append(s);
}

inline std::string integer(std::uint64_t v) {
    std::string out = "\x8a\x08";
    put_le(out, v, 8);
    return out;
}

inline std::string tuple(const std::vector<std::uint64_t>& values) {
    std::string out = "(";
    for (std::uint64_t v : values) out += integer(v);
    return out + "t";
}

// `{name: tensor}` over the float storage "0" of `numel` elements.
inline std::string tensor_pickle(std::string_view name, std::uint64_t numel, std::uint64_t offset,
                                 const std::vector<std::uint64_t>& size, const std::vector<std::uint64_t>& stride) {
    std::string p = "\x80\x02}";
    p += str(name);
    p += "ctorch._utils\n_rebuild_tensor_v2\n(";
    p += "(" + str("storage") + "ctorch\nFloatStorage\n" + str("0") + str("cpu") + integer(numel) + "tQ";
    p += integer(offset) + tuple(size) + tuple(stride) + "\x89}tR";
    return p + "s.";
}

// An archive as torch.save lays it out: "archive/data.pkl" and the storage
// "archive/data/0".
inline std::string checkpoint(const std::string& pickle, const std::string& storage,
                              std::optional<std::uint32_t> declared_pickle_size = {}) {
    return zip({{"archive/data.pkl", pickle, declared_pickle_size}, {"archive/data/0", storage}});
}

}  // namespace tensor::torch_fixture
