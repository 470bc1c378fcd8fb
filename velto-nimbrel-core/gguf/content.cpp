#include "velto-nimbrel-core/gguf/content.hpp"

#include "platform/base/error.hpp"
#include "platform/log/log.hpp"
#include "platform/tensor/quantized/ggml_dtype.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

namespace velto_nimbrel_core::gguf {
namespace {

constexpr std::string_view kLogTarget = "velto_nimbrel_core::gguf::content";

constexpr std::array<std::string_view, 16> kArchitectureNames = {
    "llama", "mpt",  "gptneox", "gptj", "gpt2",       "bloom", "falcon", "mamba",
    "rwkv",  "phi2", "phi3",    "starcoder2", "qwen2", "qwen3", "qwen3moe", "mistral3"};

// Shortest round-trip digits in positional form ("1", "0.5", "0.0001").
template <typename F>
std::string float_text(F v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[512];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (ec != std::errc()) return fmt::format("{}", v);
    return std::string(buf, end);
}

void append_value(std::string& out, const GgufValue& value, bool& first) {
    if (value.type() == tensor::GgufValueType::Array) {
        for (const GgufValue& v : value.to_vec()) append_value(out, v, first);
        return;
    }
    if (!first) out += ", ";
    first = false;
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) out += v ? "true" : "false";
            else if constexpr (std::is_same_v<T, std::string>) out += v;
            else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) out += float_text(v);
            else if constexpr (std::is_same_v<T, tensor::GgufArray>) {}
            else out += std::to_string(static_cast<std::conditional_t<std::is_signed_v<T>, long long, unsigned long long>>(v));
        },
        value.payload());
}

}  // namespace

std::string_view architecture_name(GGUFArchitecture arch) { return kArchitectureNames[static_cast<std::size_t>(arch)]; }

std::string_view architecture_debug_name(GGUFArchitecture arch) {
    static constexpr std::array<std::string_view, 16> kDebugNames = {
        "Llama", "Mpt",  "Gptneox",    "Gptj",  "Gpt2",  "Bloom", "Falcon",   "Mamba",
        "Rwkv",  "Phi2", "Phi3", "Starcoder2", "Qwen2", "Qwen3", "Qwen3MoE", "Mistral3"};
    return kDebugNames[static_cast<std::size_t>(arch)];
}

std::optional<GGUFArchitecture> architecture_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kArchitectureNames.size(); ++i)
        if (kArchitectureNames[i] == name) return static_cast<GGUFArchitecture>(i);
    return std::nullopt;
}

GgufShard shard_from_header(const tensor::GgufHeader& header) {
    GgufShard shard;
    shard.version = header.version;
    shard.tensor_data_offset = header.tensor_data_offset;
    for (const auto& [key, value] : header.metadata) shard.metadata.insert_or_assign(key, value);
    for (const tensor::GgufTensorInfo& t : header.tensor_infos)
        shard.tensor_infos.insert_or_assign(t.name, GgufTensorInfo{t.dims, t.dtype, t.offset});
    return shard;
}

bool GgufContent::has_output_weight() const { return has_tensor("output.weight"); }

bool GgufContent::has_tensor(std::string_view name) const {
    const std::string key(name);
    for (const GgufShard& s : contents)
        if (s.tensor_infos.contains(key)) return true;
    return false;
}

const GgufTensorInfo& GgufContent::get_tensor_info(std::string_view name) const {
    const std::string key(name);
    for (const GgufShard& s : contents)
        if (auto it = s.tensor_infos.find(key); it != s.tensor_infos.end()) return it->second;
    throw base::Error("Cannot find tensor info for " + key);
}

tensor::QTensor GgufContent::tensor(std::string_view name, const tensor::Device& device) {
    const std::string key(name);
    for (std::size_t i = 0; i < contents.size(); ++i) {
        const GgufShard& shard = contents[i];
        const bool is_mapped = i < mapped.size() && mapped[i];
        if (!is_mapped && i >= readers.size()) continue;
        auto it = shard.tensor_infos.find(key);
        if (it == shard.tensor_infos.end()) continue;
        if (is_mapped) return mapped[i]->tensor(name, device);
        const GgufTensorInfo& info = it->second;
        std::uint64_t count = 1;
        for (std::uint64_t d : info.dims) {
            if (d != 0 && count > std::numeric_limits<std::uint64_t>::max() / d)
                throw base::Error("the number of elements of tensor " + key + " does not fit in 64 bits");
            count *= d;
        }
        const std::uint64_t block = tensor::ggml_block_size(info.dtype);
        if (count % block != 0)
            throw base::Error("the number of elements " + std::to_string(count) + " is not divisible by the block size " +
                       std::to_string(block));
        const std::uint64_t blocks = count / block;
        const std::uint64_t block_bytes = tensor::ggml_type_size(info.dtype);
        if (blocks > std::numeric_limits<std::uint64_t>::max() / block_bytes ||
            info.offset > std::numeric_limits<std::uint64_t>::max() - shard.tensor_data_offset ||
            blocks * block_bytes > static_cast<std::uint64_t>(std::numeric_limits<std::streamsize>::max()))
            throw base::Error("the byte size of tensor " + key + " does not fit in 64 bits");
        const std::uint64_t bytes = blocks * block_bytes;
        const std::uint64_t position = shard.tensor_data_offset + info.offset;
        if (position > static_cast<std::uint64_t>(std::numeric_limits<std::streamoff>::max()))
            throw base::Error("the position of tensor " + key + " does not fit in the file");
        std::istream& in = *readers[i];
        in.clear();
        in.seekg(static_cast<std::streamoff>(position), std::ios::beg);
        if (!in) throw base::Error("failed to seek to byte " + std::to_string(position));
        std::string buffer(bytes, '\0');
        in.read(buffer.data(), static_cast<std::streamsize>(bytes));
        if (static_cast<std::uint64_t>(in.gcount()) != bytes) {
            in.clear();
            throw base::Error("failed to fill whole buffer");
        }
        std::vector<std::size_t> shape(info.dims.rbegin(), info.dims.rend());
        if (shape.empty()) shape.push_back(1);  // a scalar is one element
        return tensor::QTensor::from_bytes(info.dtype, tensor::Shape(std::move(shape)), buffer.data(), buffer.size(),
                                           device);
    }
    throw base::Error("Cannot find tensor info for " + key);
}

std::string gguf_value_to_text(const GgufValue& value) {
    std::string out;
    bool first = true;
    append_value(out, value, first);
    return out;
}

GgufShardFiles open_gguf_shards(const std::vector<std::filesystem::path>& paths) {
    GgufShardFiles out;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        try {
            auto file = std::make_shared<const tensor::GgufFile>(paths[i]);
            out.content.contents.push_back(shard_from_header(file->header()));
            out.content.mapped.push_back(std::move(file));
        } catch (const base::Error& e) {
            const std::string error = e.what();
            if (error.find("unknown dtype for tensor") != std::string::npos)
                throw base::Error(fmt::format("Critical failure loading model part {}\nVerify you are using a supported "
                                              "quantization type\nSupported types: {}\n{}",
                                              i, supported_gguf_dtypes_text(), error));
            throw base::Error(fmt::format(
                "Critical failure loading model part {}!\nCheck whether your current quantization format is supported: {}", i,
                error));
        }
    }
    std::vector<std::uint64_t> counts;
    for (const GgufShard& shard : out.content.contents) {
        auto it = shard.metadata.find("split.count");
        if (it == shard.metadata.end()) continue;
        const std::uint64_t n = it->second.to_u64();
        if (std::find(counts.begin(), counts.end(), n) == counts.end()) counts.push_back(n);
    }
    if (counts.size() > 1)
        throw base::Error(fmt::format("GGUF files have differing `split.count` values: [{}]. Perhaps the GGUF files do not match?",
                                      fmt::join(counts, ", ")));
    if (counts.size() == 1) {
        if (counts[0] != paths.size())
            throw base::Error(fmt::format("Number of GGUF files does not match the number of splits, expected {} files.",
                                          counts[0]));
        PV_INFO("GGUF file has been split into {} shards", counts[0]);
    }
    std::optional<GGUFArchitecture> arch;
    for (const GgufShard& shard : out.content.contents) {
        for (const auto& [key, value] : shard.metadata) out.content.all_metadata.insert_or_assign(key, value);
        auto it = shard.metadata.find("general.architecture");
        if (it == shard.metadata.end()) continue;
        if (it->second.type() != tensor::GgufValueType::String)
            throw base::Error("Model metadata should have declared an architecture");
        const std::string stored = it->second.to_string();
        std::string name = stored;
        for (char& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        arch = architecture_from_name(name);
        if (!arch) throw base::Error("Unknown GGUF architecture `" + stored + "`");
    }
    if (!arch) throw base::Error("GGUF files must specify `general.architecture`");
    out.content.arch = *arch;
    return out;
}

std::string supported_gguf_dtypes_text() { return tensor::supported_ggml_dtypes_text(); }

}  // namespace velto_nimbrel_core::gguf
