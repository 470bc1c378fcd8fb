#include "velto-nimbrel-core/pipeline/isq/imatrix.hpp"

#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "platform/base/strings.hpp"
#include "platform/base/utf8.hpp"
#include "platform/log/log.hpp"

#include <cstring>
#include <fstream>
#include <iterator>

namespace velto_nimbrel_core::pipeline::isq {

namespace {

constexpr std::string_view kLogTarget = "velto_nimbrel_core::pipeline::isq";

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

namespace {

std::size_t present_count(const ImatrixData& data) {
    std::size_t n = 0;
    for (const auto& [k, v] : data) n += v.has_value();
    return n;
}

ImatrixData from_file(QuantizableModel& model, const std::filesystem::path& path) {
    const std::optional<std::string> ext = path_extension(path);
    if (!ext) base::fail("Expected an extension for the imatrix source file.");
    if (*ext == "cimatrix") {
        PV_INFO("Loading collected imatrix source file: `{}`", display(path));
        ImatrixData data = load_collected_imatrix(path);
        PV_INFO("Quantizing with collected imatrix data, {} imatrix weights", present_count(data));
        return data;
    }
    if (*ext != "imatrix")
        PV_WARN("Imatrix source file extension is {}, expected .imatrix/.cimatrix. Assuming GGUF specification",
                base::debug_quote(*ext));
    PV_INFO("Loading GGUF-format imatrix source file: `{}`", display(path));
    std::map<std::string, std::vector<float>> by_name = load_gguf_imatrix(path);
    const std::vector<std::optional<std::string>> names = model.imatrix_layer_names();
    ImatrixData data;
    for (std::size_t p = 0; p < names.size(); ++p) {
        std::optional<std::vector<float>> v;
        if (names[p]) {
            if (auto it = by_name.find(*names[p]); it != by_name.end()) {
                v = std::move(it->second);
                by_name.erase(it);
            }
        }
        data.emplace(p, std::move(v));
    }
    PV_INFO("Quantizing with imatrix file `{}`, {} imatrix weights", display(path), present_count(data));
    return data;
}

}  // namespace

ImatrixData resolve_imatrix_source(QuantizableModel& model, const ImatrixSource& source,
                                   IsqOrganization organization) {
    if (const auto* f = std::get_if<ImatrixSource::File>(&source.value)) return from_file(model, f->path);
    ImatrixData data = organization == IsqOrganization::Moqe ? model.collect_imatrix_data_experts_only()
                                                             : model.collect_imatrix_data();
    const std::size_t count = present_count(data);
    const std::filesystem::path path = fmt::format("collected-{}.cimatrix", count);
    PV_INFO("Saving collected imatrix data to `{}`", display(path));
    save_collected_imatrix(data, path);
    PV_INFO("Quantizing with collected imatrix data, {} imatrix weights", count);
    return data;
}

}  // namespace velto_nimbrel_core::pipeline::isq
