#include "velto-nimbrel-core/pipeline/isq/imatrix.hpp"

#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "platform/base/strings.hpp"
#include "platform/base/utf8.hpp"

#include <cstring>
#include <fstream>
#include <iterator>

namespace velto_nimbrel_core::pipeline::isq {

namespace {

[[noreturn]] void short_file() { base::fail("failed to fill whole buffer"); }

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::size_t remaining() const { return bytes_.size() - pos_; }
    // false when fewer than `n` bytes are left.
    bool take(void* out, std::size_t n) {
        if (remaining() < n) return false;
        if (n > 0) std::memcpy(out, bytes_.data() + pos_, n);
        pos_ += n;
        return true;
    }
    template <typename T>
    std::optional<T> read() {
        T v{};
        if (!take(&v, sizeof v)) return std::nullopt;
        return v;  // the host is little-endian (x86-64)
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

template <typename T>
T need(std::optional<T> v) {
    if (!v) short_file();
    return *v;
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) base::fail("No such file or directory (os error 2): {}", path.string());
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) base::fail("Failed to read file {}", path.string());
    return bytes;
}

std::string display(const std::filesystem::path& p) { return p.string(); }

}  // namespace

std::optional<std::string> path_extension(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

ImatrixData parse_collected_imatrix(std::span<const std::uint8_t> bytes) {
    Reader r(bytes);
    const std::uint64_t count = need(r.read<std::uint64_t>());
    ImatrixData data;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t key = need(r.read<std::uint64_t>());
        const std::uint8_t present = need(r.read<std::uint8_t>());
        if (!present) {
            data[key] = std::nullopt;
            continue;
        }
        const std::uint64_t len = need(r.read<std::uint64_t>());
        if (len > r.remaining() / 4) short_file();
        std::vector<float> values(len);
        r.take(values.data(), len * 4);
        data[key] = std::move(values);
    }
    return data;
}

std::vector<std::uint8_t> serialize_collected_imatrix(const ImatrixData& data) {
    std::vector<std::uint8_t> out;
    auto put = [&out](const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        out.insert(out.end(), b, b + n);
    };
    const std::uint64_t count = data.size();
    put(&count, 8);
    for (const auto& [key, values] : data) {
        put(&key, 8);
        const std::uint8_t present = values ? 1 : 0;
        put(&present, 1);
        if (!values) continue;
        const std::uint64_t len = values->size();
        put(&len, 8);
        put(values->data(), values->size() * 4);
    }
    return out;
}

ImatrixData load_collected_imatrix(const std::filesystem::path& path) {
    return parse_collected_imatrix(read_bytes(path));
}

void save_collected_imatrix(const ImatrixData& data, const std::filesystem::path& path) {
    if (const auto ext = path_extension(path); ext && *ext != "cimatrix")
        base::fail("Expected a .cimatrix file to save collectd imatrix data to, got {}", base::debug_quote(*ext));
    const std::vector<std::uint8_t> bytes = serialize_collected_imatrix(data);
    base::write_file_atomic(path, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

std::map<std::string, std::vector<float>> parse_gguf_imatrix(std::span<const std::uint8_t> bytes,
                                                             const std::filesystem::path& path) {
    Reader r(bytes);
    const auto entries = r.read<std::int32_t>();
    if (!entries) base::fail("Failed to read number of entries: failed to fill whole buffer");
    if (*entries <= 0) base::fail("No data in file {}", display(path));
    std::map<std::string, std::vector<float>> out;
    for (std::int32_t i = 0; i < *entries; ++i) {
        const auto name_len = r.read<std::int32_t>();
        if (!name_len) base::fail("Failed to read name length for entry {}: failed to fill whole buffer", i);
        if (*name_len < 0 || static_cast<std::size_t>(*name_len) > r.remaining())
            base::fail("Failed to read name for entry {}: failed to fill whole buffer", i);
        std::string name(static_cast<std::size_t>(*name_len), '\0');
        r.take(name.data(), name.size());
        if (!base::utf8::is_valid(name)) base::fail("Invalid UTF-8 name for entry {}: invalid utf-8 sequence", i);
        const auto ncall = r.read<std::int32_t>();
        if (!ncall) base::fail("Failed to read ncall for entry {}: failed to fill whole buffer", i);
        const auto nval = r.read<std::int32_t>();
        if (!nval) base::fail("Failed to read nval for entry {}: failed to fill whole buffer", i);
        if (*nval <= 0) base::fail("Invalid nval for entry {}: {}", i, *nval);
        if (static_cast<std::size_t>(*nval) > r.remaining() / 4)
            base::fail("Failed to read values for entry {}: failed to fill whole buffer", i);
        std::vector<float> values(static_cast<std::size_t>(*nval));
        r.take(values.data(), values.size() * 4);
        if (*ncall != 0)
            for (float& v : values) v /= static_cast<float>(*ncall);
        out[std::move(name)] = std::move(values);
    }
    return out;
}

std::map<std::string, std::vector<float>> load_gguf_imatrix(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) base::fail("Failed to open {}: {}", display(path), std::strerror(errno));
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) base::fail("Failed to read file {}: {}", display(path), std::strerror(errno));
    return parse_gguf_imatrix(bytes, path);
}

}  // namespace velto_nimbrel_core::pipeline::isq
