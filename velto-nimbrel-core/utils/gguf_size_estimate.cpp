#include "velto-nimbrel-core/utils/gguf_size_estimate.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/quantized/ggml_dtype.hpp"

#include <algorithm>
#include <numeric>

namespace velto_nimbrel_core::utils {

namespace {

struct Sized {
    const char* name;  // under "blk.0."
    bool at_4_bytes;   // normalisation weights: 4 bytes per element whatever the stored type
};

// The tensors of layer 0 counted per architecture, in lookup order; "llama"
// adds its feed-forward part by expert count.
const std::vector<Sized>* layer_table(std::string_view arch) {
    static const std::vector<Sized> llama{{"attn_norm.weight", true}, {"ffn_norm.weight", true},
                                          {"attn_q.weight", false},   {"attn_k.weight", false},
                                          {"attn_v.weight", false},   {"attn_output.weight", false}};
    static const std::vector<Sized> phi2{{"attn_norm.weight", true},    {"attn_norm.bias", false},
                                         {"attn_qkv.weight", false},    {"attn_output.weight", false},
                                         {"ffn_up.weight", false},      {"ffn_down.weight", false}};
    static const std::vector<Sized> phi3{{"attn_norm.weight", true},    {"ffn_norm.weight", true},
                                         {"attn_qkv.weight", false},    {"attn_output.weight", false},
                                         {"ffn_up.weight", false},      {"ffn_down.weight", false}};
    static const std::vector<Sized> starcoder2{
        {"attn_norm.weight", true},     {"attn_norm.bias", false},     {"ffn_norm.weight", true},
        {"ffn_norm.bias", false},       {"attn_q.weight", false},      {"attn_q.bias", false},
        {"attn_k.weight", false},       {"attn_k.bias", false},        {"attn_v.weight", false},
        {"attn_v.bias", false},         {"attn_output.weight", false}, {"attn_output.bias", false},
        {"ffn_up.weight", false},       {"ffn_up.bias", false},        {"ffn_down.weight", false},
        {"ffn_down.bias", false}};
    static const std::vector<Sized> qwen2{
        {"attn_norm.weight", true},  {"ffn_norm.weight", true},     {"attn_q.weight", false},
        {"attn_q.bias", false},      {"attn_k.weight", false},      {"attn_k.bias", false},
        {"attn_v.weight", false},    {"attn_v.bias", false},        {"attn_output.weight", false},
        {"ffn_gate.weight", false},  {"ffn_up.weight", false},      {"ffn_down.weight", false}};
    static const std::vector<Sized> qwen3{
        {"attn_norm.weight", true}, {"ffn_norm.weight", true},    {"attn_q.weight", false},
        {"attn_k.weight", false},   {"attn_v.weight", false},     {"attn_output.weight", false},
        {"ffn_gate.weight", false}, {"ffn_up.weight", false},     {"ffn_down.weight", false}};
    static const std::vector<Sized> qwen3moe{
        {"attn_norm.weight", true},      {"ffn_norm.weight", true},     {"attn_q.weight", false},
        {"attn_k.weight", false},        {"attn_v.weight", false},      {"attn_output.weight", false},
        {"ffn_gate_exps.weight", false}, {"ffn_up_exps.weight", false}, {"ffn_down_exps.weight", false}};
    static const std::vector<Sized> mistral3{
        {"attn_norm.weight", true},   {"attn_q.weight", false},  {"attn_k.weight", false},
        {"attn_v.weight", false},     {"attn_output.weight", false}, {"ffn_norm.weight", true},
        {"ffn_up.weight", false},     {"ffn_down.weight", false},    {"ffn_gate.weight", false}};
    if (arch == "llama") return &llama;
    if (arch == "phi2") return &phi2;
    if (arch == "phi3") return &phi3;
    if (arch == "starcoder2") return &starcoder2;
    if (arch == "qwen2") return &qwen2;
    if (arch == "qwen3") return &qwen3;
    if (arch == "qwen3moe") return &qwen3moe;
    if (arch == "mistral3") return &mistral3;
    return nullptr;
}

std::uint64_t elements(const GgufTensorShape& info) {
    return std::accumulate(info.dims.begin(), info.dims.end(), std::uint64_t{1}, std::multiplies<>());
}

// A count stored as u32 under the architecture's key.
std::uint64_t u32_count(GgufMetadataTable metadata, const std::string& key) {
    const tensor::GgufValue* v = find_metadata(metadata, key);
    if (!v) base::fail("GGUF metadata has no key `{}`", key);
    if (v->type() != tensor::GgufValueType::U32) base::fail("not a u32 {}", gguf_value_debug(*v));
    return v->to_u32();
}

}  // namespace

GgufTensorLookup gguf_tensor_lookup(std::vector<const tensor::GgufHeader*> shards) {
    return [shards = std::move(shards)](std::string_view name) -> std::optional<GgufTensorShape> {
        for (const tensor::GgufHeader* shard : shards)
            if (const tensor::GgufTensorInfo* info = shard->find_tensor(name)) return GgufTensorShape{info->dims, info->dtype};
        return std::nullopt;
    };
}

std::uint64_t gguf_tensor_bytes(const GgufTensorShape& info) {
    return elements(info) / tensor::ggml_block_size(info.dtype) * tensor::ggml_type_size(info.dtype);
}

GgufTensorShape GgufSizeEstimator::tensor_info(std::string_view name) const {
    if (std::optional<GgufTensorShape> info = tensors(name)) return *std::move(info);
    base::fail("Cannot find tensor info for {}", name);
}

std::uint64_t GgufSizeEstimator::mapped_peak_activation_elems(const device_map::AutoDeviceMapParams& params) const {
    const auto* text = std::get_if<device_map::AutoDeviceMapParams::Text>(&params.params);
    if (!text) base::fail("Expected text AutoDeviceMapParams for this model!");
    const std::uint64_t heads = u32_count(metadata, arch + ".attention.head_count");
    return heads * text->max_batch_size * std::min<std::uint64_t>(text->max_seq_len, 1024);
}

std::uint64_t GgufSizeEstimator::unmapped_weight_bytes() const {
    if (!layer_table(arch)) base::fail("not implemented");
    std::uint64_t bytes = 4 * elements(tensor_info("token_embd.weight"));
    bytes += 4 * elements(tensor_info("output_norm.weight"));
    if (arch == "phi2" || arch == "starcoder2") bytes += gguf_tensor_bytes(tensor_info("output_norm.bias"));
    // A model without an output head reads the embedding in its place.
    bytes += gguf_tensor_bytes(tensor_info(has_output_weight() ? "output.weight" : "token_embd.weight"));
    return bytes;
}

std::vector<std::uint64_t> GgufSizeEstimator::layer_weight_bytes() const {
    const std::vector<Sized>* table = layer_table(arch);
    if (!table) base::fail("not implemented");
    auto sized = [&](const std::string& name, bool at_4_bytes) {
        const GgufTensorShape info = tensor_info("blk.0." + name);
        return at_4_bytes ? 4 * elements(info) : gguf_tensor_bytes(info);
    };
    std::uint64_t per_layer = 0;
    for (const Sized& t : *table) per_layer += sized(t.name, t.at_4_bytes);
    if (arch == "llama") {
        std::uint64_t experts = 0;
        if (const tensor::GgufValue* v = find_metadata(metadata, "llama.expert_count")) {
            try {
                experts = v->to_u64();
            } catch (const base::Error&) {
                base::fail("not a u64 or upcastable to u64 {}", gguf_value_debug(*v));
            }
        }
        if (experts <= 1) {
            for (const char* name : {"ffn_gate.weight", "ffn_up.weight", "ffn_down.weight"}) per_layer += sized(name, false);
        } else {
            per_layer += sized("ffn_gate_inp.weight", false);
            const bool stacked = tensors("blk.0.ffn_gate_exps.weight").has_value();
            if (stacked) {
                for (const char* name : {"ffn_gate_exps.weight", "ffn_down_exps.weight", "ffn_up_exps.weight"})
                    per_layer += sized(name, false);
            } else {
                for (std::uint64_t i = 0; i < experts; ++i)
                    for (const char* part : {"ffn_gate.", "ffn_down.", "ffn_up."})
                        per_layer += sized(std::string(part) + std::to_string(i) + ".weight", false);
            }
        }
    }
    return std::vector<std::uint64_t>(repeating_layer_count(), per_layer);
}

std::uint64_t GgufSizeEstimator::repeating_layer_count() const { return u32_count(metadata, arch + ".block_count"); }

}  // namespace velto_nimbrel_core::utils
