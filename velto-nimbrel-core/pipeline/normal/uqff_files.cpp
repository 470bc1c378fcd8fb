#include "velto-nimbrel-core/pipeline/normal/uqff_files.hpp"

#include "platform/base/strings.hpp"
#include "platform/log/log.hpp"
#include "velto-nimbrel-quant/isq_type.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <optional>

namespace velto_nimbrel_core::pipeline::normal {
namespace {

constexpr const char* kLogTarget = "velto_nimbrel_core::pipeline::normal";
using velto_nimbrel_quant::IsqType;

bool listed(const std::vector<std::string>& files, const std::string& name) {
    return std::find(files.begin(), files.end(), name) != files.end();
}

std::optional<std::string> uqff_file_for_isq(const std::string& entry, const std::vector<std::string>& files) {
    const std::string lower = base::to_lower_ascii(entry);
    std::vector<IsqType> candidates;
    if (lower.size() == 1 && lower[0] >= '0' && lower[0] <= '9') {
        candidates = velto_nimbrel_quant::candidates_for_bits(static_cast<std::size_t>(lower[0] - '0'));
    } else if (auto t = velto_nimbrel_quant::isq_type_from_text(lower)) {
        candidates.push_back(*t);
    }
    for (IsqType t : candidates) {
        const std::string name = std::string(velto_nimbrel_quant::isq_type_text(t)) + "-0.uqff";
        if (listed(files, name)) return name;
    }
    return std::nullopt;
}

// Decimal digits after an optional "+", below 2^bits.
bool is_decimal(std::string_view text, int bits) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    unsigned long long value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && (bits == 64 || value < (1ULL << bits));
}

}  // namespace

std::vector<std::string> resolve_uqff_shorthands(const std::vector<std::string>& entries,
                                                 const std::vector<std::string>& repo_files) {
    std::vector<std::string> out;
    for (const auto& entry : entries) {
        if (auto file = uqff_file_for_isq(entry, repo_files)) {
            PV_INFO("Resolved UQFF shorthand `{}` to `{}`", entry, *file);
            out.push_back(*file);
            continue;
        }
        if (is_decimal(entry, 32)) {
            std::vector<std::string> uqff;
            for (const auto& f : repo_files)
                if (f.size() >= 5 && f.compare(f.size() - 5, 5, ".uqff") == 0) uqff.push_back(f);
            PV_WARN("No UQFF file found for shorthand `{}`. Available UQFF files: {}", entry,
                    fmt::format("{::?}", uqff));
        }
        out.push_back(entry);
    }
    return out;
}

std::vector<std::string> expand_uqff_shards(const std::string& name, const std::vector<std::string>& repo_files) {
    const std::string file = std::filesystem::path(name).filename().string();
    const auto dot = file.rfind('.');
    const std::string stem = (dot == std::string::npos || dot == 0) ? file : file.substr(0, dot);
    const auto dash = stem.rfind('-');
    if (file.empty() || file == ".." || dash == std::string::npos || !is_decimal(stem.substr(dash + 1), 64))
        return {name};
    const std::string prefix = stem.substr(0, dash);
    std::vector<std::string> found;
    for (std::size_t i = 0;; ++i) {
        std::string shard = fmt::format("{}-{}.uqff", prefix, i);
        if (!listed(repo_files, shard)) break;
        found.push_back(std::move(shard));
    }
    if (found.empty()) return {name};
    return found;
}

}  // namespace velto_nimbrel_core::pipeline::normal
