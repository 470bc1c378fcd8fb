#include "velto-nimbrel-core/pipeline/loaders/text_estimates.hpp"

#include "platform/json/json.hpp"
#include "velto-nimbrel-core/models/deepseek2/config.hpp"
#include "velto-nimbrel-core/models/deepseek3/config.hpp"
#include "velto-nimbrel-core/models/gemma/config.hpp"
#include "velto-nimbrel-core/models/gemma2/config.hpp"
#include "velto-nimbrel-core/models/glm4/config.hpp"
#include "velto-nimbrel-core/models/glm4_moe/config.hpp"
#include "velto-nimbrel-core/models/glm4_moe_lite/config.hpp"
#include "velto-nimbrel-core/models/gpt_oss/config.hpp"
#include "velto-nimbrel-core/models/llama/config.hpp"
#include "velto-nimbrel-core/models/mistral/config.hpp"
#include "velto-nimbrel-core/models/mixtral/config.hpp"
#include "velto-nimbrel-core/models/phi2/config.hpp"
#include "velto-nimbrel-core/models/phi3/config.hpp"
#include "velto-nimbrel-core/models/phi3_5_moe/config.hpp"
#include "velto-nimbrel-core/models/qwen2/config.hpp"
#include "velto-nimbrel-core/models/qwen3/config.hpp"
#include "velto-nimbrel-core/models/qwen3_moe/config.hpp"
#include "velto-nimbrel-core/models/qwen3_next/config.hpp"
#include "velto-nimbrel-core/models/smollm3/config.hpp"
#include "velto-nimbrel-core/models/starcoder2/config.hpp"
#include "velto-nimbrel-core/pipeline/loaders/estimate_arith.hpp"

#include <algorithm>
#include <array>
#include <memory>

namespace velto_nimbrel_core {
namespace {

namespace m = models;
using estimates::Num;
using estimates::field;

// A configuration field as a named value (`c` is the record).
#define F(name) field(c.name, #name)
#define OPT(name) (c.name ? std::optional<Num>(field(*c.name, #name)) : std::nullopt)

// The terms of one text architecture.
template <class Config>
struct TextRow {
    Num (*heads)(const Config& c);                               // query heads of the attention estimate
    Num (*layers)(const Config& c);                              // repeating layers
    Num (*layer)(const Config& c, std::uint64_t i, Num p);       // elements of layer i
    Num (*unmapped)(const Config& c, Num p, std::size_t p_raw);  // elements kept on the main device
    ModelShapeRecord (*shape)(const Config& c);
};

// The common steps: parse, compute, scale by the element size.
template <class Config>
class TextEstimates final : public DeviceMappedModelLoader {
public:
    explicit TextEstimates(TextRow<Config> row) : row_(row) {}

    std::size_t unmapped_peak_activation_elems(std::string_view, const device_map::AutoDeviceMapParams&) const override {
        return 0;
    }
    std::size_t mapped_peak_activation_elems(std::string_view config,
                                             const device_map::AutoDeviceMapParams& params) const override {
        const auto& t = estimates::text_params(params);
        const Config c = json::read<Config>(config);
        const Num m = estimates::capped_prompt(t.max_seq_len);
        return (row_.heads(c) * field(t.max_batch_size, "max_batch_size") * m * m).value();
    }
    std::size_t unmapped_weight_bytes(std::string_view config, tensor::DType dtype, std::size_t pack_factor,
                                      const std::optional<MatformerChoice>&) const override {
        const Config c = json::read<Config>(config);
        return (estimates::elem_size(dtype) * row_.unmapped(c, estimates::pack(pack_factor), pack_factor)).value();
    }
    std::vector<std::size_t> layer_weight_bytes(std::string_view config, tensor::DType dtype, std::size_t pack_factor,
                                                const std::optional<MatformerChoice>&) const override {
        const Config c = json::read<Config>(config);
        const Num s = estimates::elem_size(dtype);
        const Num p = estimates::pack(pack_factor);
        const std::uint64_t n = estimates::list_length(row_.layers(c));
        std::vector<std::size_t> out;
        for (std::uint64_t i = 0; i < n; ++i) out.push_back((s * row_.layer(c, i, p)).value());
        return out;
    }
    std::optional<std::vector<SubModelKind>> unmapped_sub_models() const override { return std::nullopt; }
    std::size_t repeating_layer_count(std::string_view config) const override {
        return row_.layers(json::read<Config>(config)).value();
    }
    std::unique_ptr<paged_attention::ShapeSummary> model_shape(std::string_view config) const override {
        return std::make_unique<ModelShape>(row_.shape(json::read<Config>(config)));
    }

private:
    TextRow<Config> row_;
};

// ---- Shared terms

ModelShapeRecord shape_of(std::optional<std::uint64_t> window, std::uint64_t max_pos, Num layers, Num hidden, Num kv,
                          Num heads, Num width) {
    return {.sliding_window = window,
            .latent_kv_dims = std::nullopt,
            .max_seq_len = max_pos,
            .num_layers = layers.value(),
            .hidden_size = hidden.value(),
            .kv_head_count = kv.value(),
            .attn_head_count = heads.value(),
            .key_width = width.value(),
            .value_width = width.value()};
}

// 2q + 2kv + n_mlp x mlp with q = (nH H hd)/p, kv = (nKV H hd)/p, mlp = (I H)/p.
Num projections(Num h, Num nh, Num nkv, Num hd, Num inter, Num p, std::uint64_t n_mlp) {
    const Num q = (nh * h * hd) / p;
    const Num kv = (nkv * h * hd) / p;
    const Num mlp = (inter * h) / p;
    return Num(2) * q + Num(2) * kv + Num(n_mlp) * mlp;
}

// The final norm, the token embedding and the output head.
template <class Config>
Num text_ends(const Config& c, Num p, std::size_t p_raw) {
    const Num vh = (F(vocab_size) * F(hidden_size)) / p;
    return F(hidden_size) + vh + estimates::output_head(vh, c.tie_word_embeddings, p_raw);
}

template <class Config>
Num plain_heads(const Config& c) {
    return F(num_attention_heads);
}
template <class Config>
Num plain_layers(const Config& c) {
    return F(num_hidden_layers);
}
template <class Config>
Num ratio(const Config& c) {
    return F(hidden_size) / F(num_attention_heads);
}
// Llama's layer: two norms and the seven projections with hd = H / nH.
template <class Config>
Num llama_layer(const Config& c, std::uint64_t, Num p) {
    const Num h = F(hidden_size);
    return Num(2) * h + projections(h, F(num_attention_heads), F(num_key_value_heads), ratio(c), F(intermediate_size), p, 3);
}
template <class Config>
ModelShapeRecord llama_shape(const Config& c) {
    return shape_of(std::nullopt, c.max_position_embeddings, F(num_hidden_layers), F(hidden_size),
                    F(num_key_value_heads), F(num_attention_heads), ratio(c));
}
template <class Config>
ModelShapeRecord windowed_shape(const Config& c) {
    return shape_of(c.sliding_window, c.max_position_embeddings, F(num_hidden_layers), F(hidden_size),
                    F(num_key_value_heads), F(num_attention_heads), ratio(c));
}
// The query, key and value biases.
template <class Config>
Num qkv_bias(const Config& c, Num hd) {
    return F(num_attention_heads) * hd + Num(2) * F(num_key_value_heads) * hd;
}

// The shared terms; each row gives its layer and shape.
template <class Config>
TextRow<Config> base_row() {
    return {plain_heads<Config>, plain_layers<Config>, nullptr, text_ends<Config>, nullptr};
}
template <class Config>
TextRow<Config> llama_like() {
    return {plain_heads<Config>, plain_layers<Config>, llama_layer<Config>, text_ends<Config>, llama_shape<Config>};
}

// ---- Dense rows

TextRow<m::mistral::Config> mistral_row() {
    using C = m::mistral::Config;
    auto row = llama_like<C>();
    row.shape = [](const C& c) {
        const Num r = ratio(c);  // evaluated first
        return shape_of(c.sliding_window, c.max_position_embeddings, F(num_hidden_layers), F(hidden_size),
                        F(num_key_value_heads), F(num_attention_heads), OPT(head_dim).value_or(r));
    };
    return row;
}

template <class C>
TextRow<C> gemma_row(bool gemma2) {
    auto row = llama_like<C>();
    row.layer = [](const C& c, std::uint64_t, Num p) {
        const Num h = F(hidden_size), hd = F(head_dim);
        Num e = Num(2) * h + projections(h, F(num_attention_heads), F(num_key_value_heads), hd, F(intermediate_size), p, 3);
        if (c.attention_bias) e += F(num_attention_heads) * hd + h + Num(2) * F(num_key_value_heads) * hd;
        return e;
    };
    if (gemma2) return row;
    row.shape = [](const C& c) {
        return shape_of(std::nullopt, c.max_position_embeddings, F(num_hidden_layers), F(hidden_size),
                        F(num_key_value_heads), F(num_attention_heads), F(head_dim));
    };
    return row;
}

Num phi2_kv(const m::phi2::Config& c) { return OPT(num_key_value_heads).value_or(F(num_attention_heads)); }

TextRow<m::phi2::Config> phi2_row() {
    using C = m::phi2::Config;
    auto row = base_row<C>();
    row.layer = [](const C& c, std::uint64_t, Num p) {
        const Num h = F(hidden_size), hd = ratio(c), nkv = phi2_kv(c);
        Num e = Num(3) * h + projections(h, F(num_attention_heads), nkv, hd, F(intermediate_size), p, 2) +
                F(num_attention_heads) * hd + Num(2) * nkv * hd;
        if (c.qk_layernorm) e += Num(2) * hd;
        return e;
    };
    row.shape = [](const C& c) {
        return shape_of(std::nullopt, c.max_position_embeddings, F(num_hidden_layers), F(hidden_size), phi2_kv(c),
                        F(num_attention_heads), ratio(c));
    };
    return row;
}

TextRow<m::phi3::Config> phi3_row() {
    using C = m::phi3::Config;
    auto row = base_row<C>();
    row.layer = [](const C& c, std::uint64_t, Num p) {
        const Num h = F(hidden_size), hd = ratio(c), nh = F(num_attention_heads), i = F(intermediate_size);
        const Num qkv = ((nh + Num(2) * F(num_key_value_heads)) * h * hd) / p;
        const Num o = (nh * h * hd) / p;
        const Num gate_up = (Num(2) * i * h) / p;
        const Num down = (i * h) / p;
        return Num(3) * h + qkv + o + gate_up + down;
    };
    row.shape = windowed_shape<C>;
    return row;
}

TextRow<m::qwen2::Config> qwen2_row() {
    using C = m::qwen2::Config;
    auto row = base_row<C>();
    row.layer = [](const C& c, std::uint64_t i, Num p) { return llama_layer(c, i, p) + qkv_bias(c, ratio(c)); };
    row.shape = windowed_shape<C>;
    return row;
}

// qwen3 and glm4: head_dim when given, else H / nH.
template <class C>
Num given_head_dim(const C& c) {
    return c.head_dim ? field(*c.head_dim, "head_dim") : ratio(c);
}

TextRow<m::qwen3::Config> qwen3_row() {
    using C = m::qwen3::Config;
    auto row = base_row<C>();
    row.layer = [](const C& c, std::uint64_t, Num p) {
        const Num h = F(hidden_size), hd = given_head_dim(c);
        return Num(2) * h + projections(h, F(num_attention_heads), F(num_key_value_heads), hd, F(intermediate_size), p, 3) +
               Num(2) * hd + qkv_bias(c, hd);
    };
    row.shape = windowed_shape<C>;
    return row;
}

TextRow<m::glm4::Config> glm4_row() {
    using C = m::glm4::Config;
    auto row = base_row<C>();
    row.layer = [](const C& c, std::uint64_t, Num p) {
        const Num h = F(hidden_size), hd = given_head_dim(c);
        return Num(4) * h + projections(h, F(num_attention_heads), F(num_key_value_heads), hd, F(intermediate_size), p, 3) +
               qkv_bias(c, hd);
    };
    row.shape = windowed_shape<C>;
    return row;
}

TextRow<m::starcoder2::Config> starcoder2_row() {
    using C = m::starcoder2::Config;
    auto row = base_row<C>();
    row.layer = [](const C& c, std::uint64_t, Num p) {
        const Num h = F(hidden_size), hd = ratio(c);
        Num e = Num(4) * h + projections(h, F(num_attention_heads), F(num_key_value_heads), hd, F(intermediate_size), p, 2);
        if (c.use_bias) e += qkv_bias(c, hd) + Num(2) * h + F(intermediate_size);
        return e;
    };
    row.unmapped = [](const C& c, Num p, std::size_t p_raw) { return F(hidden_size) + text_ends(c, p, p_raw); };
    row.shape = windowed_shape<C>;
    return row;
}

// ---- Mixture-of-experts rows

// E x (3 mlp + H): the experts and the unpacked router.
Num experts(Num e, Num mlp, Num h) { return e * (Num(3) * mlp + h); }

TextRow<m::mixtral::Config> mixtral_row() {
    using C = m::mixtral::Config;
    auto row = base_row<C>();
    row.layer = [](const C& c, std::uint64_t, Num p) {
        const Num h = F(hidden_size);
        return Num(2) * h + projections(h, F(num_attention_heads), F(num_key_value_heads), ratio(c), Num(0), p, 0) +
               experts(F(num_local_experts), (F(intermediate_size) * h) / p, h);
    };
    row.shape = windowed_shape<C>;
    return row;
}

TextRow<m::phi3_5_moe::Config> phi3_5_moe_row() {
    using C = m::phi3_5_moe::Config;
    auto row = base_row<C>();
    row.layer = [](const C& c, std::uint64_t, Num p) {
        const Num h = F(hidden_size), hd = ratio(c);
        Num e = Num(2) * h + projections(h, F(num_attention_heads), F(num_key_value_heads), hd, Num(0), p, 0) +
                experts(F(num_local_experts), (F(intermediate_size) * h) / p, h);
        if (c.attention_bias) e += F(num_attention_heads) * hd + h + Num(2) * F(num_key_value_heads) * hd;
        return e;
    };
    row.shape = windowed_shape<C>;
    return row;
}

// head_dim when given, else H / nH, the ratio evaluated in any case.
template <class C>
Num checked_head_dim(const C& c) {
    const Num r = ratio(c);
    return c.head_dim ? field(*c.head_dim, "head_dim") : r;
}

TextRow<m::qwen3_moe::Config> qwen3_moe_row() {
    using C = m::qwen3_moe::Config;
    auto row = base_row<C>();
    row.layer = [](const C& c, std::uint64_t i, Num p) {
        const Num h = F(hidden_size), hd = checked_head_dim(c);
        const Num mlp = (F(intermediate_size) * h) / p;
        Num f = Num(3) * mlp;
        const bool dense = std::find(c.mlp_only_layers.begin(), c.mlp_only_layers.end(), i) != c.mlp_only_layers.end();
        if (!dense && c.num_experts != 0 && ((Num(i) + Num(1)) % F(decoder_sparse_step)).is_zero())
            f = experts(F(num_experts), (F(moe_intermediate_size) * h) / p, h);
        return Num(2) * h + Num(2) * hd +
               projections(h, F(num_attention_heads), F(num_key_value_heads), hd, Num(0), p, 0) + f;
    };
    row.unmapped = [](const C& c, Num p, std::size_t p_raw) {
        const Num vh = F(vocab_size) * F(hidden_size);
        return vh + F(hidden_size) + estimates::output_head(vh / p, c.tie_word_embeddings, p_raw);
    };
    row.shape = windowed_shape<C>;
    return row;
}

TextRow<m::glm4_moe::Glm4MoeConfig> glm4_moe_row() {
    using C = m::glm4_moe::Glm4MoeConfig;
    auto row = base_row<C>();
    row.layer = [](const C& c, std::uint64_t i, Num p) {
        const Num h = F(hidden_size), hd = checked_head_dim(c);
        Num e = projections(h, F(num_attention_heads), F(num_key_value_heads), hd, Num(0), p, 0) + Num(2) * h;
        if (c.attention_bias) e += qkv_bias(c, hd);
        if (c.use_qk_norm) e += Num(2) * hd;
        if (i < c.first_k_dense_replace) return e + Num(3) * ((F(intermediate_size) * h) / p);
        const Num m3 = (F(moe_intermediate_size) * h) / p;
        const Num shared = c.n_shared_experts != 0 ? Num(3) * m3 : Num(0);
        return e + experts(F(n_routed_experts), m3, h) + F(n_routed_experts) + shared;
    };
    row.shape = [](const C& c) {
        return shape_of(std::nullopt, c.max_position_embeddings, F(num_hidden_layers), F(hidden_size),
                        F(num_key_value_heads), F(num_attention_heads), checked_head_dim(c));
    };
    return row;
}

TextRow<m::gpt_oss::Config> gpt_oss_row() {
    using C = m::gpt_oss::Config;
    auto row = base_row<C>();
    // The experts are counted in their four-bit block form, never divided by p.
    row.layer = [](const C& c, std::uint64_t, Num p) {
        const Num h = F(hidden_size), hd = checked_head_dim(c), e = F(num_local_experts), i = F(intermediate_size);
        const Num gate_up = Num(2) * e * i * h;
        const Num down = e * i * h;
        const Num gu = gate_up / Num(2) + gate_up / Num(32);
        const Num dn = down / Num(2) + down / Num(32);
        Num n = Num(2) * h + projections(h, F(num_attention_heads), F(num_key_value_heads), hd, Num(0), p, 0) +
                F(num_attention_heads) + Num(2) * e * h + Num(2) * e * i + gu + dn;
        if (c.attention_bias) n += qkv_bias(c, hd) + h;
        return n;
    };
    row.shape = [](const C& c) {
        return shape_of(c.sliding_window, c.max_position_embeddings, F(num_hidden_layers), F(hidden_size),
                        F(num_key_value_heads), F(num_attention_heads), checked_head_dim(c));
    };
    return row;
}

TextRow<m::qwen3_next::Config> qwen3_next_row() {
    using C = m::qwen3_next::Config;
    auto row = base_row<C>();
    row.layer = [](const C& c, std::uint64_t i, Num p) {
        const Num h = F(hidden_size), hd = F(head_dim), nh = F(num_attention_heads), nkv = F(num_key_value_heads);
        Num attn;
        if (((Num(i) + Num(1)) % F(full_attention_interval)).is_zero()) {
            attn = (Num(2) * nh * hd * h) / p + (nh * hd * h) / p + Num(2) * ((nkv * hd * h) / p) + Num(2) * hd;
        } else {
            const Num kd = F(linear_key_head_dim) * F(linear_num_key_heads);
            const Num vd = F(linear_value_head_dim) * F(linear_num_value_heads);
            const Num nv = F(linear_num_value_heads);
            attn = (vd * h) / p + (Num(2) * kd + vd) * F(linear_conv_kernel_dim) + F(linear_value_head_dim) +
                   Num(2) * (h * (kd + vd + nv) + nv);
        }
        const Num moe = (Num(3) * h * F(shared_expert_intermediate_size)) / p +
                        (Num(3) * h * F(num_experts) * F(moe_intermediate_size)) / p + (F(num_experts) + Num(2)) * h;
        return attn + moe;
    };
    row.shape = [](const C& c) {
        return shape_of(std::nullopt, c.max_position_embeddings, F(num_hidden_layers), F(hidden_size),
                        F(num_key_value_heads), F(num_attention_heads), F(head_dim));
    };
    return row;
}

// ---- Latent-attention rows

template <class C>
Num latent_attention(const C& c, Num p) {
    const Num h = F(hidden_size), nh = F(num_attention_heads), rkv = F(kv_lora_rank);
    const Num kv_a = ((rkv + F(qk_rope_head_dim)) * h) / p;
    const Num kv_b = (nh * rkv * (F(qk_nope_head_dim) + F(v_head_dim))) / p;
    const Num o = (nh * h * F(v_head_dim)) / p;
    return kv_a + kv_b + o;
}

template <class C>
ModelShapeRecord latent_shape(const C& c) {
    ModelShapeRecord r = shape_of(std::nullopt, c.max_position_embeddings, F(num_hidden_layers), F(hidden_size),
                                  F(num_attention_heads), F(num_attention_heads),
                                  F(qk_nope_head_dim) + F(qk_rope_head_dim));
    r.value_width = c.v_head_dim;
    return r;
}

template <class C>
TextRow<C> deepseek_row() {
    auto row = base_row<C>();
    row.layer = [](const C& c, std::uint64_t i, Num p) {
        const Num h = F(hidden_size), nh = F(num_attention_heads), qk = F(qk_nope_head_dim) + F(qk_rope_head_dim);
        const Num query = c.q_lora_rank ? field(*c.q_lora_rank, "q_lora_rank") * (h + Num(1) + nh * qk) : nh * qk * h;
        Num vectors = F(kv_lora_rank) + Num(2) * h;
        if (c.attention_bias) vectors += F(kv_lora_rank) + F(qk_rope_head_dim) + h;
        Num f = Num(3) * ((F(intermediate_size) * h) / p);
        if (c.n_routed_experts && i >= c.first_k_dense_replace && (Num(i) % F(moe_layer_freq)).is_zero()) {
            const Num shared = c.n_shared_experts
                                   ? Num(3) * ((field(*c.n_shared_experts, "n_shared_experts") * F(intermediate_size) * h) / p)
                                   : Num(0);
            f = experts(field(*c.n_routed_experts, "n_routed_experts"), (F(moe_intermediate_size) * h) / p, h) + shared;
        }
        return latent_attention(c, p) + query + vectors + f;
    };
    row.shape = latent_shape<C>;
    return row;
}

TextRow<m::glm4_moe_lite::Glm4MoeLiteConfig> glm4_moe_lite_row() {
    using C = m::glm4_moe_lite::Glm4MoeLiteConfig;
    auto row = base_row<C>();
    row.layer = [](const C& c, std::uint64_t i, Num p) {
        const Num h = F(hidden_size), nh = F(num_attention_heads), rq = F(q_lora_rank);
        const Num q_a = (rq * h) / p;
        const Num q_b = (nh * rq * (F(qk_nope_head_dim) + F(qk_rope_head_dim))) / p;
        const Num vectors = rq + F(kv_lora_rank) + Num(2) * h;
        Num f = Num(3) * ((F(intermediate_size) * h) / p);
        if (i >= c.first_k_dense_replace && (Num(i) % F(moe_layer_freq)).is_zero()) {
            const Num m3 = (F(moe_intermediate_size) * h) / p;
            const Num shared = c.n_shared_experts != 0 ? Num(3) * m3 : Num(0);
            f = experts(F(n_routed_experts), m3, h) + F(n_routed_experts) + shared;
        }
        return q_a + q_b + latent_attention(c, p) + vectors + f;
    };
    row.shape = latent_shape<C>;
    return row;
}

#undef F
#undef OPT

template <class Config>
std::unique_ptr<const DeviceMappedModelLoader> make(TextRow<Config> row) {
    return std::make_unique<const TextEstimates<Config>>(row);
}

using Table = std::array<std::unique_ptr<const DeviceMappedModelLoader>, kNormalLoaderKinds>;

// In `NormalLoaderKind` order; granitemoehybrid has no built-in row.
const Table& table() {
    static const Table t = [] {
        Table r;
        using K = NormalLoaderKind;
        const auto set = [&r](K k, std::unique_ptr<const DeviceMappedModelLoader> e) {
            r[static_cast<std::size_t>(k)] = std::move(e);
        };
        set(K::Mistral, make(mistral_row()));
        set(K::Gemma, make(gemma_row<m::gemma::Config>(false)));
        set(K::Mixtral, make(mixtral_row()));
        set(K::Llama, make(llama_like<m::llama::Config>()));
        set(K::Phi2, make(phi2_row()));
        set(K::Phi3, make(phi3_row()));
        set(K::Qwen2, make(qwen2_row()));
        set(K::Gemma2, make(gemma_row<m::gemma2::Config>(true)));
        set(K::Starcoder2, make(starcoder2_row()));
        set(K::Phi3_5MoE, make(phi3_5_moe_row()));
        set(K::DeepSeekV2, make(deepseek_row<m::deepseek2::DeepSeekV2Config>()));
        set(K::DeepSeekV3, make(deepseek_row<m::deepseek3::DeepSeekV3Config>()));
        set(K::Qwen3, make(qwen3_row()));
        set(K::GLM4, make(glm4_row()));
        set(K::GLM4MoeLite, make(glm4_moe_lite_row()));
        set(K::GLM4Moe, make(glm4_moe_row()));
        set(K::Qwen3Moe, make(qwen3_moe_row()));
        set(K::SmolLm3, make(llama_like<m::smollm3::Config>()));
        set(K::GptOss, make(gpt_oss_row()));
        set(K::Qwen3Next, make(qwen3_next_row()));
        return r;
    }();
    return t;
}

}  // namespace

const DeviceMappedModelLoader* builtin_text_estimates(NormalLoaderKind kind) {
    const std::size_t i = static_cast<std::size_t>(kind);
    return i < kNormalLoaderKinds ? table()[i].get() : nullptr;
}

}  // namespace velto_nimbrel_core
