#pragma once
// The embedded asset table: files compressed with Brotli at build time
// (pv_asset_table in asset_table.cmake) and decompressed when served.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace shell {

struct Asset {
    std::string_view path;          // absolute in the page's origin: "/index.html"
    std::string_view content_type;  // "text/html"
    std::string_view brotli;        // the compressed bytes
    std::size_t size;               // bytes once decompressed
};

class AssetTable {
public:
    constexpr AssetTable() = default;
    constexpr explicit AssetTable(std::span<const Asset> assets) : assets_(assets) {}

    // The entry whose path is exactly `path`, or nullptr.
    const Asset* find(std::string_view path) const;
    std::span<const Asset> entries() const { return assets_; }

private:
    std::span<const Asset> assets_;
};

// The plain bytes of an entry; throws base::Error when they do not decompress
// to the recorded size.
std::string decompress(const Asset& asset);

// The content type for a file name by its extension; "application/octet-stream"
// when the extension is unknown.
std::string_view content_type_for(std::string_view file_name);

}  // namespace shell
