// Size estimates from the configuration alone: element counts in unsigned
// words, each quantisable matrix divided by the weight pack factor, the
// total multiplied by the element size once.

#include "velto-nimbrel-core/pipeline/loaders/extra_estimates.hpp"

#include "platform/base/error.hpp"
#include "platform/json/json.hpp"
#include "velto-nimbrel-core/embedding_models/embedding_gemma/config.hpp"
#include "velto-nimbrel-core/embedding_models/qwen3_embedding/config.hpp"
#include "velto-nimbrel-core/models/granite/config.hpp"
#include "velto-nimbrel-core/pipeline/loaders/isq_patterns.hpp"
#include "velto-nimbrel-core/pipeline/loaders/model_shape.hpp"
#include "velto-nimbrel-core/vision_models/qwen2_5_vl/config.hpp"
#include "velto-nimbrel-core/vision_models/qwen3_5_moe/config.hpp"
#include "velto-nimbrel-core/vision_models/qwen3_vl_moe/config.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velto_nimbrel_core {
namespace {

namespace vm = velto_nimbrel_core::vision_models;
using device_map::AutoDeviceMapParams;
using std::size_t;

constexpr size_t kSeqCap = 1024;

const device_map::AutoTextParams& text_form(const AutoDeviceMapParams& p) {
    if (const auto* t = std::get_if<AutoDeviceMapParams::Text>(&p.params)) return *t;
    base::fail("Expected text AutoDeviceMapParams for this model!");
}
const device_map::AutoMultimodalParams& multimodal_form(const AutoDeviceMapParams& p) {
    if (const auto* m = std::get_if<AutoDeviceMapParams::Multimodal>(&p.params)) return *m;
    base::fail("Expected multimodal AutoDeviceMapParams for this model!");
}

// A divisor the estimate needs, named by its configuration key.
size_t divisor(std::uint64_t value, std::string_view field) {
    if (value == 0) base::fail("The size estimate needs a nonzero `{}`, got 0.", field);
    return static_cast<size_t>(value);
}
size_t pack(size_t wpf) {
    if (wpf == 0) base::fail("The size estimate needs a nonzero weight pack factor, got 0.");
    return wpf;
}
// The output head: absent only when tied at pack factor 1.
size_t head_elems(bool tied, size_t vocab_hidden, size_t wpf) { return tied && wpf == 1 ? 0 : vocab_hidden / wpf; }

std::unique_ptr<paged_attention::ShapeSummary> shape(ModelShapeRecord r) { return std::make_unique<ModelShape>(r); }

// The four list operations of the estimate records, answered from the lists.
template <class Base, class Lists>
class WithLists : public Base {
public:
    explicit WithLists(Lists lists) : lists_(std::move(lists)) {}
    IsqPatterns immediate_isq_patterns(std::string_view c) const override { return lists_(IsqListOperation::Immediate, c); }
    IsqPatterns immediate_isq_patterns_moqe(std::string_view c) const override {
        return lists_(IsqListOperation::ImmediateMoqe, c);
    }
    IsqPatterns isq_layer_patterns(std::string_view c) const override { return lists_(IsqListOperation::Layer, c); }
    IsqPatterns isq_layer_patterns_moqe(std::string_view c) const override {
        return lists_(IsqListOperation::LayerMoqe, c);
    }

private:
    Lists lists_;
};

// ---- Granite MoE hybrid and the embedding architectures (text-form peaks)

// What the three text-form estimates read of their records.
struct TextDims {
    size_t H, V, NH, L;
};

template <class Base, class Lists>
class TextFormEstimates : public WithLists<Base, Lists> {
public:
    using WithLists<Base, Lists>::WithLists;
    size_t unmapped_peak_activation_elems(std::string_view, const AutoDeviceMapParams&) const override { return 0; }
    size_t mapped_peak_activation_elems(std::string_view config, const AutoDeviceMapParams& params) const override {
        const auto& p = text_form(params);
        const TextDims d = dims(config);
        const size_t s = std::min<size_t>(p.max_seq_len, kSeqCap);
        return d.NH * p.max_batch_size * s * s;
    }
    std::optional<std::vector<SubModelKind>> unmapped_sub_models() const override { return std::nullopt; }
    size_t repeating_layer_count(std::string_view config) const override { return dims(config).L; }
    std::vector<size_t> layer_weight_bytes(std::string_view config, tensor::DType dtype, size_t wpf,
                                           const std::optional<MatformerChoice>&) const override {
        return std::vector<size_t>(dims(config).L, layer_elems(config, pack(wpf)) * tensor::dtype_size(dtype));
    }

protected:
    virtual TextDims dims(std::string_view config) const = 0;
    virtual size_t layer_elems(std::string_view config, size_t wpf) const = 0;
};

auto text_lists(NormalLoaderKind k) {
    return [k](IsqListOperation op, std::string_view c) { return *text_isq_patterns(k, op, c); };
}
auto embedding_lists(EmbeddingLoaderKind k) {
    return [k](IsqListOperation op, std::string_view c) { return *embedding_isq_patterns(k, op, c); };
}
auto multimodal_lists(MultimodalLoaderKind k) {
    return [k](IsqListOperation op, std::string_view c) { return *multimodal_isq_patterns(k, op, c); };
}
using TextLists = decltype(text_lists(NormalLoaderKind::GraniteMoeHybrid));
using EmbeddingLists = decltype(embedding_lists(EmbeddingLoaderKind::EmbeddingGemma));
using MultimodalLists = decltype(multimodal_lists(MultimodalLoaderKind::LlavaNext));

class GraniteEstimates final : public TextFormEstimates<TextArchEstimates, TextLists> {
public:
    GraniteEstimates() : TextFormEstimates(text_lists(NormalLoaderKind::GraniteMoeHybrid)) {}
    size_t unmapped_weight_bytes(std::string_view config, tensor::DType dtype, size_t wpf,
                                 const std::optional<MatformerChoice>&) const override {
        const auto c = json::read<models::granite::Config>(config);
        pack(wpf);
        const size_t vh = c.vocab_size * c.hidden_size;
        return (c.hidden_size + vh / wpf + head_elems(c.tie_word_embeddings, vh, wpf)) * tensor::dtype_size(dtype);
    }
    std::unique_ptr<paged_attention::ShapeSummary> model_shape(std::string_view config) const override {
        const auto c = json::read<models::granite::Config>(config);
        const size_t d = c.hidden_size / divisor(c.num_attention_heads, "num_attention_heads");
        return shape({.max_seq_len = c.max_position_embeddings, .num_layers = c.num_hidden_layers,
                      .hidden_size = c.hidden_size, .kv_head_count = c.num_key_value_heads.value_or(c.num_attention_heads),
                      .attn_head_count = c.num_attention_heads, .key_width = d, .value_width = d});
    }

private:
    TextDims dims(std::string_view config) const override {
        const auto c = json::read<models::granite::Config>(config);
        return {c.hidden_size, c.vocab_size, c.num_attention_heads, c.num_hidden_layers};
    }
    size_t layer_elems(std::string_view config, size_t wpf) const override {
        const auto c = json::read<models::granite::Config>(config);
        const size_t H = c.hidden_size, NH = c.num_attention_heads;
        const size_t KV = c.num_key_value_heads.value_or(NH);
        const size_t D = H / divisor(NH, "num_attention_heads");
        const size_t Is = c.shared_intermediate_size.value_or(c.intermediate_size);
        return 2 * (NH * H * D / wpf + H + D * H * KV / wpf) + 2 * Is * H / wpf + Is * H / wpf;
    }
};

class EmbeddingGemmaEstimates final : public TextFormEstimates<EmbeddingArchEstimates, EmbeddingLists> {
public:
    EmbeddingGemmaEstimates() : TextFormEstimates(embedding_lists(EmbeddingLoaderKind::EmbeddingGemma)) {}
    using Config = embedding_models::embedding_gemma::EmbeddingGemmaConfig;
    size_t unmapped_weight_bytes(std::string_view config, tensor::DType dtype, size_t wpf,
                                 const std::optional<MatformerChoice>&) const override {
        const auto c = json::read<Config>(config);
        return (c.hidden_size + c.vocab_size * c.hidden_size / pack(wpf)) * tensor::dtype_size(dtype);
    }
    std::unique_ptr<paged_attention::ShapeSummary> model_shape(std::string_view config) const override {
        const auto c = json::read<Config>(config);
        const size_t d = c.hidden_size / divisor(c.num_attention_heads, "num_attention_heads");
        return shape({.max_seq_len = c.max_position_embeddings, .num_layers = c.num_hidden_layers,
                      .hidden_size = c.hidden_size, .kv_head_count = c.num_key_value_heads,
                      .attn_head_count = c.num_attention_heads, .key_width = d, .value_width = d});
    }

private:
    TextDims dims(std::string_view config) const override {
        const auto c = json::read<Config>(config);
        return {c.hidden_size, c.vocab_size, c.num_attention_heads, c.num_hidden_layers};
    }
    size_t layer_elems(std::string_view config, size_t wpf) const override {
        const auto c = json::read<Config>(config);
        const size_t H = c.hidden_size, NH = c.num_attention_heads, KV = c.num_key_value_heads, D = c.head_dim;
        const size_t wq = H * NH * D / wpf, wk = H * KV * D / wpf, m = c.intermediate_size * H / wpf;
        const size_t bias = c.attention_bias ? 2 * KV * D + NH * D + H : 0;
        return 2 * wq + 2 * wk + 3 * m + 2 * H + bias;
    }
};

class Qwen3EmbeddingEstimates final : public TextFormEstimates<EmbeddingArchEstimates, EmbeddingLists> {
public:
    Qwen3EmbeddingEstimates() : TextFormEstimates(embedding_lists(EmbeddingLoaderKind::Qwen3Embedding)) {}
    using Config = embedding_models::qwen3_embedding::Config;
    size_t unmapped_weight_bytes(std::string_view config, tensor::DType dtype, size_t wpf,
                                 const std::optional<MatformerChoice>&) const override {
        const auto c = json::read<Config>(config);
        pack(wpf);
        const size_t vh = c.vocab_size * c.hidden_size;
        return (c.hidden_size + vh / wpf + head_elems(c.tie_word_embeddings, vh, wpf)) * tensor::dtype_size(dtype);
    }
    std::unique_ptr<paged_attention::ShapeSummary> model_shape(std::string_view config) const override {
        const auto c = json::read<Config>(config);
        const size_t d = c.hidden_size / divisor(c.num_attention_heads, "num_attention_heads");
        return shape({.sliding_window = c.sliding_window, .max_seq_len = c.max_position_embeddings,
                      .num_layers = c.num_hidden_layers, .hidden_size = c.hidden_size,
                      .kv_head_count = c.num_key_value_heads, .attn_head_count = c.num_attention_heads,
                      .key_width = d, .value_width = d});
    }

private:
    TextDims dims(std::string_view config) const override {
        const auto c = json::read<Config>(config);
        return {c.hidden_size, c.vocab_size, c.num_attention_heads, c.num_hidden_layers};
    }
    size_t layer_elems(std::string_view config, size_t wpf) const override {
        const auto c = json::read<Config>(config);
        const size_t H = c.hidden_size, NH = c.num_attention_heads, KV = c.num_key_value_heads;
        const size_t D = c.head_dim ? *c.head_dim : H / divisor(NH, "num_attention_heads");
        const size_t wq = NH * D * H / wpf, wk = KV * D * H / wpf, m = c.intermediate_size * H / wpf;
        return 2 * wq + 2 * wk + 3 * m + 2 * H + 2 * D + 2 * KV * D + NH * D;
    }
};

// ---- Multimodal architectures (multimodal-form peaks; the vision tower stays whole)

class MultimodalEstimates : public WithLists<MultimodalArchEstimates, MultimodalLists> {
public:
    using WithLists::WithLists;
    std::optional<std::vector<SubModelKind>> unmapped_sub_models() const override {
        return std::vector<SubModelKind>{SubModelKind::Vision};
    }
};

size_t seq(const device_map::AutoMultimodalParams& p) { return std::min<size_t>(p.max_seq_len, kSeqCap); }

// A Qwen vision block: attention with biases, the MLP, two norms.
size_t qwen_vision_block(size_t hv, size_t iv) { return 4 * hv * (hv + 1) + hv + (2 * iv + 4) * hv + iv; }

class LlavaNextEstimates final : public MultimodalEstimates {
public:
    LlavaNextEstimates() : MultimodalEstimates(multimodal_lists(MultimodalLoaderKind::LlavaNext)) {}
    using Config = vm::llava::Config;
    size_t unmapped_peak_activation_elems(std::string_view config, const AutoDeviceMapParams& params) const override {
        const auto& p = multimodal_form(params);
        const auto c = json::read<Config>(config);
        const size_t f = features(c, p);
        return f * f * p.max_batch_size * p.max_num_images * c.vision_config.num_attention_heads;
    }
    size_t mapped_peak_activation_elems(std::string_view config, const AutoDeviceMapParams& params) const override {
        const auto& p = multimodal_form(params);
        const auto c = json::read<Config>(config);
        const size_t tokens = seq(p) + p.max_num_images * features(c, p);
        return p.max_batch_size * c.text_config.num_attention_heads * tokens * tokens;
    }
    size_t unmapped_weight_bytes(std::string_view config, tensor::DType dtype, size_t wpf,
                                 const std::optional<MatformerChoice>&) const override {
        const auto c = json::read<Config>(config);
        const auto& t = c.text_config;
        const auto& v = c.vision_config;
        const size_t H = t.hidden_size, Hv = v.hidden_size, P = divisor(v.patch_size, "patch_size");
        const size_t emb = t.vocab_size * H / pack(wpf);
        const size_t side = v.image_size / P, n = side * side;
        const size_t total = 2 * (emb + H) + H * (Hv + H + 2) + n + Hv * (n + 3 * P * P + 4) +
                             v.num_hidden_layers * (4 * Hv * Hv + 2 * Hv * v.intermediate_size + 7 * Hv +
                                                    v.intermediate_size) +
                             1;
        return total * tensor::dtype_size(dtype);
    }
    std::vector<size_t> layer_weight_bytes(std::string_view config, tensor::DType dtype, size_t wpf,
                                           const std::optional<MatformerChoice>&) const override {
        const auto t = json::read<Config>(config).text_config;
        pack(wpf);
        const size_t H = t.hidden_size, NH = t.num_attention_heads, KV = t.num_key_value_heads;
        const size_t D = H / divisor(NH, "num_attention_heads");
        const size_t e = 2 * (NH * H * D / wpf) + 2 * (D * H * KV / wpf) + 2 * H + 3 * (t.intermediate_size * H / wpf);
        return std::vector<size_t>(t.num_hidden_layers, e * tensor::dtype_size(dtype));
    }
    size_t repeating_layer_count(std::string_view config) const override {
        return json::read<Config>(config).text_config.num_hidden_layers;
    }
    std::unique_ptr<paged_attention::ShapeSummary> model_shape(std::string_view config) const override {
        const auto t = json::read<Config>(config).text_config;
        const size_t d = t.hidden_size / divisor(t.num_attention_heads, "num_attention_heads");
        return shape({.sliding_window = t.sliding_window, .max_seq_len = t.max_position_embeddings,
                      .num_layers = t.num_hidden_layers, .hidden_size = t.hidden_size,
                      .kv_head_count = t.num_key_value_heads, .attn_head_count = t.num_attention_heads,
                      .key_width = d, .value_width = d});
    }

private:
    static size_t features(const Config& c, const device_map::AutoMultimodalParams& p) {
        return llava_next_feature_count(c, static_cast<std::uint32_t>(p.max_image_shape.first),
                                        static_cast<std::uint32_t>(p.max_image_shape.second));
    }
};

class Qwen2_5VlEstimates final : public MultimodalEstimates {
public:
    Qwen2_5VlEstimates() : MultimodalEstimates(multimodal_lists(MultimodalLoaderKind::Qwen2_5VL)) {}
    using Config = vm::qwen2_5_vl::Config;
    size_t unmapped_peak_activation_elems(std::string_view config, const AutoDeviceMapParams& params) const override {
        const auto& p = multimodal_form(params);
        const auto c = json::read<Config>(config);
        const size_t g = grid(c, p);
        return p.max_num_images * p.max_batch_size * g * g * c.vision_config.num_heads;
    }
    size_t mapped_peak_activation_elems(std::string_view config, const AutoDeviceMapParams& params) const override {
        const auto& p = multimodal_form(params);
        const auto c = json::read<Config>(config);
        const size_t tokens = seq(p) + p.max_num_images * grid(c, p);
        return p.max_batch_size * c.num_attention_heads * tokens * tokens;
    }
    size_t unmapped_weight_bytes(std::string_view config, tensor::DType dtype, size_t wpf,
                                 const std::optional<MatformerChoice>&) const override {
        const auto c = json::read<Config>(config);
        const auto& v = c.vision_config;
        pack(wpf);
        const size_t H = c.hidden_size, Hv = v.hidden_size, vh = c.vocab_size * H;
        const size_t merged = v.spatial_merge_size * v.spatial_merge_size * Hv;
        const size_t total = H + vh / wpf + head_elems(c.tie_word_embeddings, vh, wpf) + (merged + Hv) * (merged + 1) +
                             Hv * (v.temporal_patch_size * v.patch_size * v.patch_size * v.in_chans + 2) +
                             v.depth * qwen_vision_block(Hv, v.intermediate_size);
        return total * tensor::dtype_size(dtype);
    }
    std::vector<size_t> layer_weight_bytes(std::string_view config, tensor::DType dtype, size_t wpf,
                                           const std::optional<MatformerChoice>&) const override {
        const auto c = json::read<Config>(config);
        pack(wpf);
        const size_t H = c.hidden_size, NH = c.num_attention_heads, KV = c.num_key_value_heads;
        const size_t D = H / divisor(NH, "num_attention_heads");
        const size_t wq = NH * D * H / wpf, wk = KV * D * H / wpf, m = c.intermediate_size * H / wpf;
        const size_t e = 2 * wq + 2 * wk + 3 * m + 2 * H + 2 * KV * D + NH * D;
        return std::vector<size_t>(c.num_hidden_layers, e * tensor::dtype_size(dtype));
    }
    size_t repeating_layer_count(std::string_view config) const override {
        return json::read<Config>(config).num_hidden_layers;
    }
    std::unique_ptr<paged_attention::ShapeSummary> model_shape(std::string_view config) const override {
        const auto c = json::read<Config>(config);
        const size_t d = c.hidden_size / divisor(c.num_attention_heads, "num_attention_heads");
        return shape({.sliding_window = c.sliding_window, .max_seq_len = c.max_position_embeddings,
                      .num_layers = c.num_hidden_layers, .hidden_size = c.hidden_size,
                      .kv_head_count = c.num_key_value_heads, .attn_head_count = c.num_attention_heads,
                      .key_width = d, .value_width = d});
    }

private:
    // Patches of the largest image, grouped by the temporal patch (none when fewer images).
    static size_t grid(const Config& c, const device_map::AutoMultimodalParams& p) {
        const size_t P = divisor(c.vision_config.patch_size, "patch_size");
        const size_t T = divisor(c.vision_config.temporal_patch_size, "temporal_patch_size");
        return (p.max_num_images / T) * (p.max_image_shape.first / P) * (p.max_image_shape.second / P);
    }
};

// Qwen3-VL-MoE and Qwen3.5-MoE share the vision tower and the peaks.
template <class Config>
class Qwen3MoeVisionEstimates : public MultimodalEstimates {
public:
    using MultimodalEstimates::MultimodalEstimates;
    size_t unmapped_peak_activation_elems(std::string_view config, const AutoDeviceMapParams& params) const override {
        const auto& p = multimodal_form(params);
        const auto c = json::read<Config>(config);
        const size_t P = divisor(c.vision_config.patch_size, "patch_size");
        const size_t patches = (p.max_image_shape.first / P) * (p.max_image_shape.second / P);
        return p.max_batch_size * p.max_num_images * c.vision_config.num_heads * patches * patches;
    }
    size_t mapped_peak_activation_elems(std::string_view config, const AutoDeviceMapParams& params) const override {
        const auto& p = multimodal_form(params);
        const auto c = json::read<Config>(config);
        const size_t P = divisor(c.vision_config.patch_size, "patch_size");
        const size_t m = divisor(c.vision_config.spatial_merge_size, "spatial_merge_size");
        const size_t merged = (p.max_image_shape.first / P / m) * (p.max_image_shape.second / P / m);
        const size_t tokens = seq(p) + p.max_num_images * merged;
        return p.max_batch_size * c.text_config.num_attention_heads * tokens * tokens;
    }
    size_t unmapped_weight_bytes(std::string_view config, tensor::DType dtype, size_t wpf,
                                 const std::optional<MatformerChoice>&) const override {
        const auto c = json::read<Config>(config);
        const auto& v = c.vision_config;
        pack(wpf);
        const size_t H = c.text_config.hidden_size, Hv = v.hidden_size, vh = c.text_config.vocab_size * H;
        const size_t q = v.spatial_merge_size * v.spatial_merge_size * Hv;
        const size_t r = (v.out_hidden_size + q) * (q + 1);
        const size_t total = H + vh / wpf + head_elems(c.tie_word_embeddings, vh, wpf) + Hv + r +
                             v.deepstack_visual_indexes.size() * (r + 2 * q) +
                             Hv * (v.temporal_patch_size * v.patch_size * v.patch_size * v.in_chans +
                                   v.num_position_embeddings + 2) +
                             v.depth * qwen_vision_block(Hv, v.intermediate_size);
        return total * tensor::dtype_size(dtype);
    }
    size_t repeating_layer_count(std::string_view config) const override {
        return json::read<Config>(config).text_config.num_hidden_layers;
    }
};

class Qwen3VlMoeEstimates final : public Qwen3MoeVisionEstimates<vm::qwen3_vl_moe::Config> {
public:
    Qwen3VlMoeEstimates() : Qwen3MoeVisionEstimates(multimodal_lists(MultimodalLoaderKind::Qwen3VLMoE)) {}
    std::vector<size_t> layer_weight_bytes(std::string_view config, tensor::DType dtype, size_t wpf,
                                           const std::optional<MatformerChoice>&) const override {
        const auto t = json::read<vm::qwen3_vl_moe::Config>(config).text_config;
        pack(wpf);
        const size_t H = t.hidden_size, NH = t.num_attention_heads, KV = t.num_key_value_heads, D = t.head_dim;
        std::vector<size_t> out;
        out.reserve(t.num_hidden_layers);
        for (size_t j = 0; j < t.num_hidden_layers; ++j) {
            const bool listed = std::find(t.mlp_only_layers.begin(), t.mlp_only_layers.end(), j) != t.mlp_only_layers.end();
            const bool moe = !listed && t.num_experts > 0 && (j + 1) % divisor(t.decoder_sparse_step, "decoder_sparse_step") == 0;
            const size_t mlp = moe ? (3 * (t.moe_intermediate_size * H / wpf) + H) * t.num_experts
                                   : 3 * (t.intermediate_size * H / wpf);
            out.push_back((mlp + 2 * (NH * D * H / wpf + KV * D * H / wpf + H + D)) * tensor::dtype_size(dtype));
        }
        return out;
    }
    std::unique_ptr<paged_attention::ShapeSummary> model_shape(std::string_view config) const override {
        const auto t = json::read<vm::qwen3_vl_moe::Config>(config).text_config;
        return shape({.sliding_window = t.sliding_window, .max_seq_len = t.max_position_embeddings,
                      .num_layers = t.num_hidden_layers, .hidden_size = t.hidden_size,
                      .kv_head_count = t.num_key_value_heads, .attn_head_count = t.num_attention_heads,
                      .key_width = t.head_dim, .value_width = t.head_dim});
    }
};

class Qwen3_5MoeEstimates final : public Qwen3MoeVisionEstimates<vm::qwen3_5_moe::Config> {
public:
    Qwen3_5MoeEstimates() : Qwen3MoeVisionEstimates(multimodal_lists(MultimodalLoaderKind::Qwen3_5MoE)) {}
    std::vector<size_t> layer_weight_bytes(std::string_view config, tensor::DType dtype, size_t wpf,
                                           const std::optional<MatformerChoice>&) const override {
        const auto t = json::read<vm::qwen3_5_moe::Config>(config).text_config;
        pack(wpf);
        const size_t H = t.hidden_size, NH = t.num_attention_heads, KV = t.num_key_value_heads, D = t.head_dim;
        const size_t nv = t.linear_num_value_heads, dv = t.linear_value_head_dim, vd = nv * dv;
        const size_t kd = t.linear_num_key_heads * t.linear_key_head_dim, k = t.linear_conv_kernel_dim;
        const size_t experts = (3 * (t.moe_intermediate_size * H / wpf) + H) * t.num_experts;
        const size_t shared = 3 * (t.shared_expert_intermediate_size * H / wpf) + 3 * H;
        std::vector<size_t> out;
        out.reserve(t.num_hidden_layers);
        for (size_t j = 0; j < t.num_hidden_layers; ++j) {
            const bool full = (j + 1) % divisor(t.full_attention_interval, "full_attention_interval") == 0;
            // Only a linear-attention layer's output projection is packed.
            const size_t attn = full ? 2 * NH * D * H / wpf + NH * D * H / wpf + 2 * (KV * D * H / wpf) + 2 * D
                                     : vd * H / wpf + (vd + 2 * kd) * k + dv + 2 * (H * (vd + nv + kd) + nv);
            out.push_back((attn + shared + experts) * tensor::dtype_size(dtype));
        }
        return out;
    }
    std::unique_ptr<paged_attention::ShapeSummary> model_shape(std::string_view config) const override {
        const auto t = json::read<vm::qwen3_5_moe::Config>(config).text_config;
        return shape({.max_seq_len = t.max_position_embeddings, .num_layers = t.num_hidden_layers,
                      .hidden_size = t.hidden_size, .kv_head_count = t.num_key_value_heads,
                      .attn_head_count = t.num_attention_heads, .key_width = t.head_dim, .value_width = t.head_dim});
    }
};

}  // namespace

std::size_t llava_next_feature_count(const vm::llava::Config& c, std::uint32_t first, std::uint32_t second) {
    if (!c.image_grid_pinpoints || c.image_grid_pinpoints->empty())
        base::fail("The LLaVA-NeXT size estimate needs `image_grid_pinpoints`.");
    const std::size_t patch = divisor(c.vision_config.patch_size, "patch_size");
    if (first == 0 || second == 0) base::fail("The LLaVA-NeXT size estimate needs a nonzero image shape.");
    // The pinpoint keeping the most pixels of the downscaled image, then the least waste.
    std::pair<std::uint32_t, std::uint32_t> best{};
    std::uint64_t best_kept = 0, best_waste = 0;
    bool chosen = false;
    for (const auto& [p1, p2] : *c.image_grid_pinpoints) {
        const float scale = std::min(static_cast<float>(p1) / static_cast<float>(first),
                                     static_cast<float>(p2) / static_cast<float>(second));
        const auto w = static_cast<std::uint64_t>(static_cast<float>(first) * scale);
        const auto h = static_cast<std::uint64_t>(static_cast<float>(second) * scale);
        const std::uint64_t area = std::uint64_t{p1} * p2;
        const std::uint64_t kept = std::min(w * h, area), waste = area - kept;
        if (!chosen || kept > best_kept || (kept == best_kept && waste < best_waste)) {
            best = {p1, p2};
            best_kept = kept;
            best_waste = waste;
            chosen = true;
        }
    }
    std::size_t g1 = best.first / patch, g2 = best.second / patch;
    const double ratio = static_cast<double>(first) / static_cast<double>(second);
    if (g2 != 0 && ratio > static_cast<double>(g1) / static_cast<double>(g2)) {
        const auto kept = static_cast<std::size_t>(std::floor(static_cast<double>(g1) / first * second));
        g2 -= (g2 - std::min(kept, g2)) / 2 * 2;
    } else {
        const auto kept = static_cast<std::size_t>(std::floor(static_cast<double>(g2) / second * first));
        g1 -= (g1 - std::min(kept, g1)) / 2 * 2;
    }
    const std::size_t side = c.vision_config.image_size / patch;
    return side * side + g2 * (g1 + 1);
}

std::pair<std::size_t, std::size_t> llama4_image_token_estimate(std::size_t patch, float ratio, std::uint64_t height,
                                                                std::uint64_t width, std::size_t max_num_images,
                                                                std::size_t max_batch_size, const Llama4Tiler& tiler) {
    if (patch == 0) base::fail("The Llama 4 image-token estimate needs a nonzero vision `patch_size`.");
    // 1 / ratio², halves away from zero, clamped to the unsigned range.
    const double factor = std::round(1.0 / (static_cast<double>(ratio) * static_cast<double>(ratio)));
    const std::size_t downsample =
        !(factor > 0) ? 0
        : factor >= static_cast<double>(std::numeric_limits<std::size_t>::max()) ? std::numeric_limits<std::size_t>::max()
                                                                                 : static_cast<std::size_t>(factor);
    if (downsample == 0)
        base::fail("The Llama 4 image-token estimate needs a `pixel_shuffle_ratio` of at most the square root of 2, got {}.",
                   ratio);
    DynamicImage blank;
    blank.width = static_cast<std::uint32_t>(width);
    blank.height = static_cast<std::uint32_t>(height);
    blank.color = ColorType::Rgb8;
    blank.data.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3, 0);
    const std::vector<DynamicImage> images(max_num_images, blank);
    const tensor::Tensor pixels = tiler(images);
    const std::size_t count = pixels.dim(0), tile_h = pixels.dim(-2), tile_w = pixels.dim(-1);
    const std::size_t tiles = max_batch_size * count;
    return {tiles, tiles * (((tile_h / patch) * (tile_w / patch)) / downsample)};
}

std::shared_ptr<const TextArchEstimates> granite_moe_hybrid_estimates() { return std::make_shared<GraniteEstimates>(); }

std::shared_ptr<const EmbeddingArchEstimates> embedding_arch_estimates(EmbeddingLoaderKind kind) {
    if (kind == EmbeddingLoaderKind::EmbeddingGemma) return std::make_shared<EmbeddingGemmaEstimates>();
    return std::make_shared<Qwen3EmbeddingEstimates>();
}

std::shared_ptr<const MultimodalArchEstimates> extra_multimodal_estimates(MultimodalLoaderKind kind) {
    switch (kind) {
        case MultimodalLoaderKind::LlavaNext: return std::make_shared<LlavaNextEstimates>();
        case MultimodalLoaderKind::Qwen2_5VL: return std::make_shared<Qwen2_5VlEstimates>();
        case MultimodalLoaderKind::Qwen3VLMoE: return std::make_shared<Qwen3VlMoeEstimates>();
        case MultimodalLoaderKind::Qwen3_5MoE: return std::make_shared<Qwen3_5MoeEstimates>();
        default: return nullptr;
    }
}

}  // namespace velto_nimbrel_core
