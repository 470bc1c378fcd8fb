#pragma once
// Typed reads of merged GGUF metadata under a key prefix, failing with
// "`<prefix>.<key>` `<cause>`". The required reads are those of
// utils::GgufMetadata; the optional ones give none for a value of another type.

#include "velto-nimbrel-core/gguf/content.hpp"
#include "velto-nimbrel-core/utils/gguf_metadata.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto_nimbrel_core::gguf {

class MetadataView {
public:
    MetadataView(std::string prefix, const std::map<std::string, GgufValue>& metadata)
        : prefix_(std::move(prefix)), metadata_(&metadata) {}

    std::string full_key(std::string_view key) const { return prefix_ + "." + std::string(key); }
    const GgufValue* find(std::string_view key) const;
    // Logs a warning per missing key; then fails with "Tokenizer is missing required props".
    void has_all_keys(const std::vector<std::string_view>& keys) const;

    // Required reads: absent fails with the missing-value cause.
    std::string get_string(std::string_view key) const;
    std::vector<std::string> get_string_array(std::string_view key) const;
    std::uint32_t get_u32(std::string_view key) const;
    // Optional reads: absent or of another type gives none.
    std::optional<std::string> optional_string(std::string_view key) const;
    std::optional<std::vector<std::string>> optional_string_array(std::string_view key) const;
    std::optional<std::vector<float>> optional_f32_array(std::string_view key) const;
    std::optional<std::uint32_t> optional_u32(std::string_view key) const;

    [[noreturn]] void fail(std::string_view key, std::string_view cause) const;

private:
    utils::GgufMetadata reader() const { return {prefix_, *metadata_}; }
    std::string prefix_;
    const std::map<std::string, GgufValue>* metadata_;
};

}  // namespace velto_nimbrel_core::gguf
