#include "velto-nimbrel-core/pipeline/isq/blob_file.hpp"

#include "platform/base/error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace velto_nimbrel_core::pipeline::isq {

namespace {

void append_json_string(std::string& out, std::string_view s) {
    out += '"';
    for (const char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20)
                out += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
            else
                out += c;
        }
    }
    out += '"';
}

[[noreturn]] void io_error(const std::filesystem::path& path, int err) {
    base::fail("{} (os error {}): {}", std::strerror(err), err, path.string());
}

}  // namespace

std::string blob_file_header(const std::vector<NamedBlob>& sorted,
                             const std::optional<std::map<std::string, std::string>>& metadata) {
    std::string h = "{";
    bool first = true;
    if (metadata) {
        h += "\"__metadata__\":{";
        bool f = true;
        for (const auto& [k, v] : *metadata) {
            if (!f) h += ',';
            f = false;
            append_json_string(h, k);
            h += ':';
            append_json_string(h, v);
        }
        h += '}';
        first = false;
    }
    std::size_t offset = 0;
    for (const auto& [name, blob] : sorted) {
        if (!first) h += ',';
        first = false;
        append_json_string(h, name);
        h += fmt::format(":{{\"dtype\":\"U8\",\"shape\":[{}],\"data_offsets\":[{},{}]}}", blob.size(), offset,
                         offset + blob.size());
        offset += blob.size();
    }
    h += '}';
    h.append((8 - h.size() % 8) % 8, ' ');
    return h;
}

void write_parts_atomic(const std::filesystem::path& path, const std::vector<std::span<const std::uint8_t>>& parts) {
    static std::atomic<unsigned> counter{0};
    std::filesystem::path tmp = path;
    tmp += fmt::format(".tmp-{}-{}", ::getpid(), counter.fetch_add(1));
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) io_error(path, errno);
    std::setvbuf(f, nullptr, _IOFBF, 8192);
    auto fail_and_clean = [&](int err) {
        std::fclose(f);
        std::error_code ec;
        std::filesystem::remove(tmp, ec);
        io_error(path, err);
    };
    for (const auto& part : parts)
        if (!part.empty() && std::fwrite(part.data(), 1, part.size(), f) != part.size()) fail_and_clean(errno);
    if (std::fflush(f) != 0 || ::fsync(::fileno(f)) != 0) fail_and_clean(errno);
    if (std::fclose(f) != 0) {
        std::error_code ec;
        std::filesystem::remove(tmp, ec);
        io_error(path, errno);
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(tmp, ignored);
        base::fail("{}: {}", ec.message(), path.string());
    }
}

void serialize_tensors_to_file(std::vector<NamedBlob> blobs,
                               const std::optional<std::map<std::string, std::string>>& metadata,
                               const std::filesystem::path& path) {
    std::sort(blobs.begin(), blobs.end(), [](const NamedBlob& a, const NamedBlob& b) { return a.first < b.first; });
    const std::string header = blob_file_header(blobs, metadata);
    if (header.size() > kMaxSafetensorsHeader) base::fail("HeaderTooLarge");
    const std::uint64_t n = header.size();
    std::vector<std::span<const std::uint8_t>> parts;
    parts.reserve(blobs.size() + 2);
    parts.emplace_back(reinterpret_cast<const std::uint8_t*>(&n), 8);
    parts.emplace_back(reinterpret_cast<const std::uint8_t*>(header.data()), header.size());
    for (const auto& [name, blob] : blobs) parts.push_back(blob);
    write_parts_atomic(path, parts);
}

}  // namespace velto_nimbrel_core::pipeline::isq
