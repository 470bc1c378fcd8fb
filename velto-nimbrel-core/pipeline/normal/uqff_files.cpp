#include "velto-nimbrel-core/pipeline/normal/uqff_files.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/safetensors.hpp"
#include "velto-nimbrel-quant/gguf/gguf.hpp"
#include "velto-nimbrel-quant/isq_type.hpp"
#include "velto-nimbrel-quant/uqff.hpp"

#include <span>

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

std::size_t uqff_pack_factor(const std::vector<std::filesystem::path>& files, tensor::DType dtype) {
    using velto_nimbrel_quant::IsqType;
    using velto_nimbrel_quant::QuantizedSerdeType;
    std::size_t sum = 0, count = 0;
    for (const auto& file : files) {
        const tensor::MmapedSafetensors st(file);
        for (const std::string& name : st.names()) {
            const tensor::SafetensorsView v = st.view(name);
            if (v.bytes < 5) base::fail("UQFF tensor `{}` in `{}` is shorter than its record header", name, file.string());
            const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(v.data), v.bytes);
            switch (velto_nimbrel_quant::quantized_serde_type_from_index(data[4])) {
                case QuantizedSerdeType::Gguf:
                    sum += velto_nimbrel_quant::isq_pack_factor(velto_nimbrel_quant::GgufMatMul::read_uqff_isq_type(data),
                                                                dtype);
                    break;
                case QuantizedSerdeType::Unquant: sum += 1; break;
                case QuantizedSerdeType::Fp8: sum += velto_nimbrel_quant::isq_pack_factor(IsqType::F8E4M3, dtype); break;
                case QuantizedSerdeType::F8Q8: sum += velto_nimbrel_quant::isq_pack_factor(IsqType::F8Q8, dtype); break;
                case QuantizedSerdeType::Mxfp4: sum += velto_nimbrel_quant::isq_pack_factor(IsqType::MXFP4, dtype); break;
                case QuantizedSerdeType::Hqq:
                case QuantizedSerdeType::Afq:
                    base::fail("UQFF tensor `{}`: HQQ and AFQ layers cannot be read by this build yet", name);
            }
            ++count;
        }
    }
    if (count == 0) throw base::Error("The UQFF files hold no tensor");
    return sum / count;
}

}  // namespace velto_nimbrel_core::pipeline::normal
