#include "velto-nimbrel-core/pipeline/loaders/multimodal_estimates.hpp"

#include "platform/base/error.hpp"
#include "platform/json/json.hpp"
#include "velto-nimbrel-core/pipeline/loaders/estimate_arith.hpp"
#include "velto-nimbrel-core/vision_models/gemma3/config.hpp"
#include "velto-nimbrel-core/vision_models/gemma3n/config.hpp"
#include "velto-nimbrel-core/vision_models/gemma4/config.hpp"
#include "velto-nimbrel-core/vision_models/idefics2/config.hpp"
#include "velto-nimbrel-core/vision_models/idefics3/config.hpp"
#include "velto-nimbrel-core/vision_models/llama4/config.hpp"
#include "velto-nimbrel-core/vision_models/llava/config.hpp"
#include "velto-nimbrel-core/vision_models/minicpmo/config.hpp"
#include "velto-nimbrel-core/vision_models/mistral3/config.hpp"
#include "velto-nimbrel-core/vision_models/mllama/config.hpp"
#include "velto-nimbrel-core/vision_models/phi3/config.hpp"
#include "velto-nimbrel-core/vision_models/phi4/config.hpp"
#include "velto-nimbrel-core/vision_models/qwen2vl/config.hpp"
#include "velto-nimbrel-core/vision_models/qwen3_5/config.hpp"
#include "velto-nimbrel-core/vision_models/qwen3_vl/config.hpp"
#include "velto-nimbrel-core/vision_models/voxtral/config.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <variant>

namespace velto_nimbrel_core {
namespace {

namespace vm = vision_models;
using estimates::Num;
using estimates::entry;
using estimates::field;
using MM = device_map::AutoMultimodalParams;
using tensor::DType;

#define F(obj, name) field((obj).name, #name)

// The terms of one multimodal architecture. The weight terms return bytes:
// some architectures count their parts at different element sizes.
template <class Config>
struct MmRow {
    Num (*tower)(const Config& c, const MM& m);      // largest activation kept off the map
    Num (*attention)(const Config& c, const MM& m);  // attention scores of one text layer
    Num (*unmapped)(const Config& c, DType dtype, Num p, std::size_t p_raw, const std::optional<MatformerChoice>& slice);
    std::vector<Num> (*layers)(const Config& c, DType dtype, Num p, const std::optional<MatformerChoice>& slice);
    Num (*layer_count)(const Config& c);
    ModelShapeRecord (*shape)(const Config& c);
    std::optional<std::vector<SubModelKind>> sub_models;
    bool reads_before_params = false;      // the record is read before the parameter check
    Num (*fixed_tower)(const MM& m) = nullptr;  // answers without reading the configuration
};

template <class Config>
Config read_record(std::string_view text) {
    return json::read<Config>(text);
}
template <>
vm::gemma3::Gemma3Config read_record<vm::gemma3::Gemma3Config>(std::string_view text) {
    return json::read(vm::gemma3::gemma3_config_kind(), text);
}

template <class Config>
class MmEstimates final : public DeviceMappedModelLoader {
public:
    explicit MmEstimates(MmRow<Config> row) : row_(std::move(row)) {}

    std::size_t unmapped_peak_activation_elems(std::string_view config,
                                               const device_map::AutoDeviceMapParams& params) const override {
        if (row_.fixed_tower) return row_.fixed_tower(estimates::multimodal_params(params)).value();
        return activation(config, params, row_.tower);
    }
    std::size_t mapped_peak_activation_elems(std::string_view config,
                                             const device_map::AutoDeviceMapParams& params) const override {
        return activation(config, params, row_.attention);
    }
    std::size_t unmapped_weight_bytes(std::string_view config, DType dtype, std::size_t pack_factor,
                                      const std::optional<MatformerChoice>& slice) const override {
        return row_.unmapped(read_record<Config>(config), dtype, estimates::pack(pack_factor), pack_factor, slice).value();
    }
    std::vector<std::size_t> layer_weight_bytes(std::string_view config, DType dtype, std::size_t pack_factor,
                                                const std::optional<MatformerChoice>& slice) const override {
        std::vector<std::size_t> out;
        for (const Num n : row_.layers(read_record<Config>(config), dtype, estimates::pack(pack_factor), slice))
            out.push_back(n.value());
        return out;
    }
    std::optional<std::vector<SubModelKind>> unmapped_sub_models() const override { return row_.sub_models; }
    std::size_t repeating_layer_count(std::string_view config) const override {
        return row_.layer_count(read_record<Config>(config)).value();
    }
    std::unique_ptr<paged_attention::ShapeSummary> model_shape(std::string_view config) const override {
        return std::make_unique<ModelShape>(row_.shape(read_record<Config>(config)));
    }

private:
    std::size_t activation(std::string_view config, const device_map::AutoDeviceMapParams& params,
                           Num (*f)(const Config&, const MM&)) const {
        if (row_.reads_before_params) {
            const Config c = read_record<Config>(config);
            return f(c, estimates::multimodal_params(params)).value();
        }
        const MM& m = estimates::multimodal_params(params);
        return f(read_record<Config>(config), m).value();
    }

    MmRow<Config> row_;
};

// ---- Shared terms

Num batch(const MM& m) { return field(m.max_batch_size, "max_batch_size"); }
Num images(const MM& m) { return field(m.max_num_images, "max_num_images"); }
Num sq(Num x) { return x * x; }
// B x heads x T² with T = min(S, 1024) + extra.
Num scores(const MM& m, Num heads, Num extra) { return batch(m) * heads * sq(estimates::capped_prompt(m.max_seq_len) + extra); }

std::vector<Num> repeat(Num count, Num bytes) { return std::vector<Num>(estimates::list_length(count), bytes); }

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

// Two norms and the seven projections of a Llama-style layer, hd = H / nh.
Num llama_layer(Num h, Num nh, Num nkv, Num inter, Num p) {
    const Num hd = h / nh;
    return Num(2) * h + Num(2) * ((h * nh * hd) / p) + Num(2) * ((h * nkv * hd) / p) + Num(3) * ((inter * h) / p);
}

// "projection_cls=`X` not implemented."
[[noreturn]] void projection_error(std::string_view cls) { base::fail("projection_cls=`{}` not implemented.", cls); }

// The image projector of the Phi models.
Num phi_projection(const std::optional<std::string>& cls, bool hd_transform, Num d, Num h) {
    const std::string name = cls.value_or("linear");
    if (name == "linear") return (d + Num(1)) * h;
    if (name == "mlp") return hd_transform ? (h + Num(4) * d + Num(2)) * h : (h + d + Num(2)) * h;
    projection_error(name);
}

// fused o, gate-up, qkv, two norms and down of the Phi-3 decoder layer.
Num phi3_layer(Num h, Num nh, Num nkv, Num inter, Num p) {
    const Num hd = h / nh;
    return (nh * h * hd) / p + (inter * Num(2) * h) / p + (h * (nh + Num(2) * nkv) * hd) / p + Num(2) * h + (h * inter) / p;
}

// ---- LLaVA

using LlavaC = vm::llava::Config;
Num llava_patches(const LlavaC& c) { return sq(F(c.vision_config, image_size) / F(c.vision_config, patch_size)); }

MmRow<LlavaC> llava_row() {
    MmRow<LlavaC> r;
    r.tower = [](const LlavaC& c, const MM& m) {
        const Num p = llava_patches(c);
        return batch(m) * p * p * images(m) * F(c.vision_config, num_attention_heads);
    };
    r.attention = [](const LlavaC& c, const MM& m) {
        return scores(m, F(c.text_config, num_attention_heads), llava_patches(c) * images(m));
    };
    r.unmapped = [](const LlavaC& c, DType d, Num p, std::size_t, const std::optional<MatformerChoice>&) {
        const auto& t = c.text_config;
        const auto& v = c.vision_config;
        const Num hv = F(v, hidden_size), iv = F(v, intermediate_size), ps = F(v, patch_size), h = F(t, hidden_size);
        const Num np = llava_patches(c);
        const Num layers = F(v, num_hidden_layers) * (iv + hv + hv * (Num(4) * hv + Num(2) * iv + Num(6)));
        const Num embeddings = hv * (np + Num(3) * ps * ps + Num(4)) + np + Num(1);
        const Num projector = h * (hv + h + Num(2));
        const Num ends = Num(2) * ((F(t, vocab_size) * h) / p + h);
        return estimates::elem_size(d) * (layers + embeddings + projector + ends);
    };
    r.layers = [](const LlavaC& c, DType d, Num p, const std::optional<MatformerChoice>&) {
        const auto& t = c.text_config;
        const Num h = F(t, hidden_size), nh = F(t, num_attention_heads), hd = h / nh;
        const Num e = Num(2) * ((nh * h * hd) / p + h + (h * hd * F(t, num_key_value_heads)) / p) +
                      Num(3) * ((h * F(t, intermediate_size)) / p);
        return repeat(F(t, num_hidden_layers), estimates::elem_size(d) * e);
    };
    r.layer_count = [](const LlavaC& c) { return F(c.text_config, num_hidden_layers); };
    r.shape = [](const LlavaC& c) {
        const auto& t = c.text_config;
        return shape_of(t.sliding_window, t.max_position_embeddings, F(t, num_hidden_layers), F(t, hidden_size),
                        F(t, num_key_value_heads), F(t, num_attention_heads), F(t, hidden_size) / F(t, num_attention_heads));
    };
    r.sub_models = std::vector<SubModelKind>{SubModelKind::Vision};
    return r;
}

// ---- Phi-3 vision and Phi-4 multimodal

using Phi3VC = vm::phi3::Config;
MmRow<Phi3VC> phi3v_row() {
    MmRow<Phi3VC> r;
    r.tower = [](const Phi3VC& c, const MM& m) { return batch(m) * images(m) * F(c, num_attention_heads) * Num(332929); };
    r.attention = [](const Phi3VC& c, const MM& m) { return scores(m, F(c, num_attention_heads), images(m) * Num(577)); };
    r.unmapped = [](const Phi3VC& c, DType d, Num p, std::size_t p_raw, const std::optional<MatformerChoice>&) {
        const Num h = F(c, hidden_size), dim = F(c.img_processor, image_dim_out);
        const Num vh = (F(c, vocab_size) * h) / p;
        const Num sep = c.embd_layer.with_learnable_separator.value_or(false) ? Num(8) * dim : Num(0);
        const Num proj = phi_projection(c.embd_layer.projection_cls, c.embd_layer.use_hd_transform.value_or(false), dim, h);
        return estimates::elem_size(d) *
               (h + vh + sep + estimates::output_head(vh, c.tie_word_embeddings, p_raw) + proj + Num(303456833));
    };
    r.layers = [](const Phi3VC& c, DType d, Num p, const std::optional<MatformerChoice>&) {
        return repeat(F(c, num_hidden_layers),
                      estimates::elem_size(d) * phi3_layer(F(c, hidden_size), F(c, num_attention_heads),
                                                           F(c, num_key_value_heads), F(c, intermediate_size), p));
    };
    r.layer_count = [](const Phi3VC& c) { return F(c, num_hidden_layers); };
    r.shape = [](const Phi3VC& c) {
        return shape_of(c.sliding_window, c.max_position_embeddings, F(c, num_hidden_layers), F(c, hidden_size),
                        F(c, num_key_value_heads), F(c, num_attention_heads), F(c, hidden_size) / F(c, num_attention_heads));
    };
    r.sub_models = std::vector<SubModelKind>{SubModelKind::Vision};
    return r;
}

using Phi4C = vm::phi4::Phi4MMConfig;
// The fixed SigLIP image encoder.
constexpr std::uint64_t kSiglipWidth = 1152, kSiglipInter = 4304, kSiglipLayers = 27, kSiglipHeads = 16;
constexpr std::uint64_t kPhi4Crop = 448, kPhi4Patch = 14;
Num phi4_tokens() { return sq(Num(kPhi4Crop) / Num(kPhi4Patch)) + Num(1); }
Num phi4_kv(const Phi4C& c) {
    return c.num_key_value_heads ? field(*c.num_key_value_heads, "num_key_value_heads") : F(c, num_attention_heads);
}

MmRow<Phi4C> phi4mm_row() {
    MmRow<Phi4C> r;
    r.fixed_tower = [](const MM& m) {
        const Num crop(kPhi4Crop);
        const Num crops = estimates::div_ceil(field(m.max_image_shape.first, "max_image_shape"), crop) *
                          estimates::div_ceil(field(m.max_image_shape.second, "max_image_shape"), crop);
        const Num pc = phi4_tokens(), hc(kSiglipHeads), cw(kSiglipWidth);
        return batch(m) * pc * (crops + Num(1)) * (images(m) * pc * hc + hc * (cw / hc) * Num(3));
    };
    r.tower = nullptr;
    r.attention = [](const Phi4C& c, const MM& m) { return scores(m, F(c, num_attention_heads), phi4_tokens() * images(m)); };
    r.unmapped = [](const Phi4C& c, DType d, Num p, std::size_t p_raw, const std::optional<MatformerChoice>&) {
        const Num h = F(c, hidden_size);
        const Num vh = (F(c, vocab_size) * h) / p;
        Num enc;
        if (const auto& img = c.embd_layer.image_embd_layer) {
            const Num cw(kSiglipWidth), ci(kSiglipInter);
            const Num sep = img->with_learnable_separator.value_or(false) ? Num(8) * cw : Num(0);
            const Num proj = phi_projection(img->projection_cls, img->use_hd_transform.value_or(false), cw, h);
            const Num tower = cw + Num(3) * cw * Num(kPhi4Patch) * Num(kPhi4Patch) +
                              Num(kSiglipLayers) * (Num(4) * cw * cw + Num(2) * cw * ci + Num(9) * cw + ci) +
                              sq(Num(kPhi4Crop) / Num(kPhi4Patch)) * cw;
            enc = sep + proj + tower;
        }
        return estimates::elem_size(d) * (vh + h + enc + estimates::output_head(vh, c.tie_word_embeddings, p_raw));
    };
    r.layers = [](const Phi4C& c, DType d, Num p, const std::optional<MatformerChoice>&) {
        return repeat(F(c, num_hidden_layers), estimates::elem_size(d) * phi3_layer(F(c, hidden_size), F(c, num_attention_heads),
                                                                                   phi4_kv(c), F(c, intermediate_size), p));
    };
    r.layer_count = [](const Phi4C& c) { return F(c, num_hidden_layers); };
    r.shape = [](const Phi4C& c) {
        return shape_of(c.sliding_window, c.max_position_embeddings, F(c, num_hidden_layers), F(c, hidden_size), phi4_kv(c),
                        F(c, num_attention_heads), F(c, hidden_size) / F(c, num_attention_heads));
    };
    r.sub_models = std::vector<SubModelKind>{SubModelKind::Vision, SubModelKind::Audio};
    return r;
}

// ---- Gemma 3

using Gemma3C = vm::gemma3::Gemma3Config;
const vm::gemma3::Gemma3TextConfig& gemma3_text(const Gemma3C& c) {
    if (const auto* w = std::get_if<vm::gemma3::Gemma3WithVision>(&c)) return w->text_config;
    return std::get<vm::gemma3::Gemma3TextConfig>(c);
}
const vm::gemma3::SiglipVisionConfig* gemma3_vision(const Gemma3C& c) {
    const auto* w = std::get_if<vm::gemma3::Gemma3WithVision>(&c);
    return w ? &w->vision_config : nullptr;
}
Num siglip_patches(const vm::gemma3::SiglipVisionConfig& v) { return sq(F(v, image_size) / F(v, patch_size)); }

MmRow<Gemma3C> gemma3_row() {
    MmRow<Gemma3C> r;
    r.tower = [](const Gemma3C& c, const MM& m) {
        const auto* v = gemma3_vision(c);
        if (!v) return Num(0);
        return F(*v, num_attention_heads) * batch(m) * images(m) * sq(siglip_patches(*v) + Num(1));
    };
    r.attention = [](const Gemma3C& c, const MM& m) {
        const auto* v = gemma3_vision(c);
        return scores(m, F(gemma3_text(c), num_attention_heads), v ? images(m) * (siglip_patches(*v) + Num(1)) : Num(0));
    };
    r.unmapped = [](const Gemma3C& c, DType d, Num p, std::size_t p_raw, const std::optional<MatformerChoice>&) {
        const auto& t = gemma3_text(c);
        const Num h = F(t, hidden_size);
        const Num vh = (F(t, vocab_size) * h) / p;
        Num vis;
        if (const auto* v = gemma3_vision(c)) {
            const Num hv = F(*v, hidden_size), iv = F(*v, intermediate_size), ps = F(*v, patch_size);
            const Num g = F(*v, image_size) / ps;
            vis = F(*v, num_hidden_layers) * (hv + iv + (Num(2) * iv + Num(4) * hv + Num(8)) * hv) +
                  hv * (ps * ps * F(*v, num_channels) + g * g + Num(1));
        }
        return estimates::elem_size(d) * (h + vh + vis + estimates::output_head(vh, t.tie_word_embeddings, p_raw));
    };
    r.layers = [](const Gemma3C& c, DType d, Num p, const std::optional<MatformerChoice>&) {
        const auto& t = gemma3_text(c);
        const Num h = F(t, hidden_size), hd = F(t, head_dim);
        const Num q = F(t, num_attention_heads) * hd, kv = F(t, num_key_value_heads) * hd;
        const Num qw = (q * h) / p, kvw = (kv * h) / p, mw = (h * F(t, intermediate_size)) / p;
        const Num e = t.attention_bias ? Num(3) * mw + Num(2) * qw + q + Num(2) * kvw + Num(2) * kv + Num(3) * h
                                       : Num(3) * mw + Num(2) * qw + Num(2) * kvw + Num(2) * h;
        return repeat(F(t, num_hidden_layers), estimates::elem_size(d) * e);
    };
    r.layer_count = [](const Gemma3C& c) { return F(gemma3_text(c), num_hidden_layers); };
    r.shape = [](const Gemma3C& c) {
        const auto& t = gemma3_text(c);
        return shape_of(std::nullopt, t.max_position_embeddings, F(t, num_hidden_layers), F(t, hidden_size),
                        F(t, num_key_value_heads), F(t, num_attention_heads), F(t, hidden_size) / F(t, num_attention_heads));
    };
    r.sub_models = std::vector<SubModelKind>{SubModelKind::Vision};
    return r;
}

// ---- Gemma 3n

using Gemma3nC = vm::gemma3n::Gemma3nConfig;
using vm::gemma3n::Gemma3nTextConfig;

// The text decoder as the weight operations see it: the layer count and the
// feed-forward width of each layer, cut by a MatFormer slice when given.
struct PreparedText {
    Num layers;
    std::vector<Num> widths;
};

std::vector<Num> full_widths(const Gemma3nTextConfig& t) {
    const Num l = F(t, num_hidden_layers);
    estimates::list_length(l);
    std::vector<Num> out;
    std::visit(
        [&]<class V>(const V& v) {
            if constexpr (std::is_same_v<V, std::uint64_t>) {
                out.assign(l.value(), field(v, "intermediate_size"));
            } else if constexpr (std::is_same_v<V, std::vector<std::uint64_t>>) {
                for (std::uint64_t i = 0; i < l.value(); ++i) out.push_back(entry(v, i, "intermediate_size"));
            } else {
                for (std::uint64_t i = 0; i < l.value(); ++i) out.push_back(entry(v.sliced, i, "intermediate_size"));
            }
        },
        t.intermediate_size.value);
    return out;
}

PreparedText prepare(const Gemma3nTextConfig& t, const std::optional<MatformerChoice>& slice) {
    if (!slice) return {F(t, num_hidden_layers), full_widths(t)};
    const matformer::MatformerSlice* row = nullptr;
    if (slice->table) {
        const auto it = slice->table->find(slice->slice_name);
        if (it != slice->table->end()) row = &it->second;
    }
    if (!row) base::fail("Matformer slice '{}' not found in config", slice->slice_name);
    const Num l = F(t, num_hidden_layers);
    const std::vector<std::uint64_t> skipped = row->layers_skipped.value_or(std::vector<std::uint64_t>{});
    const Num first = l - F(t, num_kv_shared_layers);
    if (first.value() >= 2) {
        const std::uint64_t a = first.value() - 2, b = first.value() - 1;
        if (std::find(skipped.begin(), skipped.end(), a) != skipped.end() ||
            std::find(skipped.begin(), skipped.end(), b) != skipped.end())
            base::fail("Layers {} and {} are reserved.", a, b);
    }
    const Num kept = l - field(skipped.size(), "Layers Skipped");
    estimates::list_length(kept);
    std::vector<Num> widths;
    for (std::uint64_t i = 0; i < kept.value(); ++i) widths.push_back(entry(row->ffn_hidden_dims, i, "FFN Hidden Dims"));
    return {kept, widths};
}

// The first two entries of the sub-sampling lists.
struct Subsampling {
    Num c0, c1;
    Num k0a, k0b, k1a, k1b;  // kernel pairs
    Num s0b, s1b;            // second numbers of the stride pairs
};
Subsampling subsampling(const std::vector<std::uint64_t>& channels, const std::vector<std::vector<std::uint64_t>>& kernels,
                        const std::vector<std::vector<std::uint64_t>>& strides) {
    constexpr std::string_view kc = "sscp_conv_channel_size", kk = "sscp_conv_kernel_size", ks = "sscp_conv_stride_size";
    const auto pair_at = [](const std::vector<std::vector<std::uint64_t>>& list, std::size_t i, std::string_view name) {
        if (i >= list.size()) estimates::fail_field(name, "has too few entries");
        return &list[i];
    };
    const auto* k0 = pair_at(kernels, 0, kk);
    const auto* k1 = pair_at(kernels, 1, kk);
    const auto* s0 = pair_at(strides, 0, ks);
    const auto* s1 = pair_at(strides, 1, ks);
    return {entry(channels, 0, kc), entry(channels, 1, kc), entry(*k0, 0, kk), entry(*k0, 1, kk), entry(*k1, 0, kk),
            entry(*k1, 1, kk),      entry(*s0, 1, ks),      entry(*s1, 1, ks)};
}
// The feature width after both convolutions: F1 = (F0 - kw0 + sf0 + 2) / sf0, F2 likewise.
Num subsampled_width(Num f0, const Subsampling& s) {
    const Num f1 = (f0 + s.s0b + Num(2) - s.k0b) / s.s0b;
    return (f1 + s.s1b + Num(2) - s.k1b) / s.s1b;
}
// 1280 / the product of every stride pair's first number.
Num time_reduced(const std::vector<std::vector<std::uint64_t>>& strides, Num frames) {
    Num product(1);
    for (const auto& pair : strides) product = product * entry(pair, 0, "sscp_conv_stride_size");
    return frames / Num(product.value(), "sscp_conv_stride_size");
}

constexpr std::uint64_t kStageStart = 1792, kVisionFixed = 15245056;

MmRow<Gemma3nC> gemma3n_row() {
    MmRow<Gemma3nC> r;
    r.tower = [](const Gemma3nC& c, const MM& m) {
        const auto& a = c.audio_config;
        const Num b = batch(m), n = b * images(m);
        const Num t = time_reduced(a.sscp_conv_stride_size, Num(1280));
        const Num ch = F(a, conf_attention_chunk_size);
        const Num window = ch + F(a, conf_attention_context_left) + F(a, conf_attention_context_right) - Num(1);
        const Num nc = estimates::div_ceil(t, ch);
        return estimates::max(estimates::max(n * F(c.text_config, hidden_size) * Num(256), n * Num(5308416)),
                              estimates::max(b * t * F(a, hidden_size) * Num(4),
                                             b * F(a, conf_num_attention_heads) * nc * ch * window));
    };
    r.attention = [](const Gemma3nC& c, const MM& m) {
        return scores(m, F(c.text_config, num_attention_heads),
                      Num(256) * images(m) + F(c, audio_soft_tokens_per_image));
    };
    r.unmapped = [](const Gemma3nC& c, DType d, Num p, std::size_t p_raw, const std::optional<MatformerChoice>& slice) {
        const auto& t = c.text_config;
        const PreparedText prepared = prepare(t, slice);
        const Num h = F(t, hidden_size), pl = F(t, hidden_size_per_layer_input), l = prepared.layers;
        const Num vh = F(t, vocab_size) * h;
        const Num text = vh + F(t, vocab_size_per_layer_input) * pl * l + estimates::output_head(vh / p, t.tie_word_embeddings, p_raw) +
                         (pl * l * h) / p + Num(2) * ((h * h * (F(t, altup_num_inputs) - Num(1))) / p + h);
        const auto& v = c.vision_config;
        const Num hv = F(v, hidden_size);
        const Num vision = Num(gemma3n_vision_stage_elements()) + Num(kVisionFixed) + (F(v, vocab_size) + Num(2)) * hv + h +
                           (hv * h) / p;
        const auto& a = c.audio_config;
        const Subsampling s = subsampling(a.sscp_conv_channel_size, a.sscp_conv_kernel_size, a.sscp_conv_stride_size);
        const Num ha = F(a, hidden_size), f2 = subsampled_width(F(a, input_feat_size), s);
        Num conformer;
        if (a.conf_num_hidden_layers != 0) {
            const Num ch = F(a, conf_attention_chunk_size), cl = F(a, conf_attention_context_left),
                      cr = F(a, conf_attention_context_right);
            const Num layer = ha + ha / Num(2) + Num(2) + F(a, conf_conv_kernel_size) * ha + cl + cr +
                              ch * (ch + cl + cr - Num(1)) + ha / F(a, conf_num_attention_heads) +
                              Num(2) * (Num(2) * ha + (ha * ha) / p) + (Num(2) * ha * ha) / p +
                              Num(4) * ((Num(4) * ha * ha) / p + (ha * ha) / p + ha);
            conformer = F(a, conf_num_hidden_layers) * layer;
        }
        const Num audio = h + s.c0 + s.c1 + s.c0 * (s.k0a * s.k0b + s.c1 * s.k1a * s.k1b) + (s.c1 * ha * f2) / p + conformer +
                          (F(a, vocab_size) + Num(2)) * ha + (ha * h) / p;
        const Num sz = estimates::elem_size(d);
        const Num tower_size = d == DType::F16 ? estimates::elem_size(DType::F32) : sz;
        return sz * text + tower_size * vision + sz * audio;
    };
    r.layers = [](const Gemma3nC& c, DType d, Num p, const std::optional<MatformerChoice>& slice) {
        const auto& t = c.text_config;
        const PreparedText prepared = prepare(t, slice);
        const Num h = F(t, hidden_size), nh = F(t, num_attention_heads), hd = F(t, head_dim), a = F(t, altup_num_inputs);
        const Num fixed = Num(2) * ((h * nh * hd) / p) + Num(2) * ((h * F(t, num_key_value_heads) * hd) / p) + Num(3) * hd +
                          Num(8) * h + a * (a * a + a + h) +
                          Num(2) * h * (F(t, hidden_size_per_layer_input) + F(t, laurel_rank));
        std::vector<Num> out;
        for (const Num w : prepared.widths) out.push_back(estimates::elem_size(d) * (fixed + Num(3) * ((w * h) / p)));
        return out;
    };
    r.layer_count = [](const Gemma3nC& c) { return F(c.text_config, num_hidden_layers); };
    r.shape = [](const Gemma3nC& c) {
        const auto& t = c.text_config;
        return shape_of(std::nullopt, t.max_position_embeddings, F(t, num_hidden_layers), F(t, hidden_size),
                        F(t, num_key_value_heads), F(t, num_attention_heads), F(t, hidden_size) / F(t, num_attention_heads));
    };
    r.sub_models = std::vector<SubModelKind>{SubModelKind::Vision, SubModelKind::Audio};
    return r;
}

// ---- Gemma 4

using Gemma4C = vm::gemma4::Gemma4Config;
Num gemma4_image_patches(const vm::gemma4::Gemma4VisionConfig& v) {
    return F(v, pooling_kernel_size) * F(v, pooling_kernel_size) * F(v, default_output_length);
}

MmRow<Gemma4C> gemma4_row() {
    MmRow<Gemma4C> r;
    r.tower = [](const Gemma4C& c, const MM& m) {
        const auto& v = c.vision_config;
        const Num b = batch(m), pv = gemma4_image_patches(v);
        Num peak = estimates::max(b * images(m) * F(v, num_attention_heads) * pv * pv,
                                  b * images(m) * pv * estimates::max(F(v, hidden_size), F(v, intermediate_size)));
        if (const auto& a = c.audio_config) {
            const Num ch = F(*a, conf_attention_chunk_size);
            const Num window = F(*a, conf_attention_context_left) + F(*a, conf_attention_context_right) + ch - Num(1);
            const Num nc = estimates::div_ceil(Num(750), ch);
            peak = estimates::max(peak, b * estimates::max(Num(4) * F(*a, hidden_size) * Num(750),
                                                           ch * window * F(*a, conf_num_attention_heads) * nc));
        }
        return peak;
    };
    r.attention = [](const Gemma4C& c, const MM& m) {
        const Num per_image = c.vision_soft_tokens_per_image ? field(*c.vision_soft_tokens_per_image, "vision_soft_tokens_per_image")
                                                             : Num(280);
        const Num t = field(m.max_seq_len, "max_seq_len") + per_image * images(m) + (c.audio_config ? Num(750) : Num(0));
        return batch(m) * F(c.text_config, num_attention_heads) * t * t;
    };
    r.unmapped = [](const Gemma4C& c, DType d, Num p, std::size_t p_raw, const std::optional<MatformerChoice>&) {
        const auto& t = c.text_config;
        const Num h = F(t, hidden_size), v = F(t, vocab_size), l = F(t, num_hidden_layers);
        const Num hp = t.hidden_size_per_layer_input ? field(*t.hidden_size_per_layer_input, "hidden_size_per_layer_input") : Num(0);
        const Num vp = t.vocab_size_per_layer_input ? field(*t.vocab_size_per_layer_input, "vocab_size_per_layer_input") : v;
        Num text = h * v + h + estimates::output_head((h * v) / p, t.tie_word_embeddings, p_raw);
        if (!hp.is_zero()) text += hp + vp * hp * l + (h * hp * l) / p;
        const auto& vc = c.vision_config;
        const Num hv = F(vc, hidden_size), pv = F(vc, patch_size), hdv = F(vc, head_dim);
        const Num vision = (hv * pv * pv * Num(3)) / p + Num(2) * hv * F(vc, position_embedding_size) +
                           F(vc, num_hidden_layers) *
                               (Num(2) * hdv + Num(4) * hv +
                                (hv * (hdv * (Num(3) * F(vc, num_key_value_heads) + F(vc, num_attention_heads)) +
                                       Num(3) * F(vc, intermediate_size))) / p) +
                           (hv * h) / p;
        Num audio;
        if (const auto& a = c.audio_config) {
            const Subsampling s = subsampling(a->sscp_conv_channel_size, a->sscp_conv_kernel_size, a->sscp_conv_stride_size);
            const Num ha = F(*a, hidden_size), f2 = subsampled_width(F(*a, input_feat_size), s);
            const Num conv = s.c0 + s.c1 + s.c0 * (s.k1a * s.k1b * s.c1 + s.k0a * s.k0b);
            const Num inproj = (ha * s.c1 * f2) / p;
            const Num ch = F(*a, conf_attention_chunk_size), cl = F(*a, conf_attention_context_left),
                      cr = F(*a, conf_attention_context_right);
            const Num layer = (ha * ha) / p + ha / Num(2) + cl + Num(9) * ha + cr + F(*a, conf_conv_kernel_size) * ha +
                              (cl + cr + ch - Num(1)) * ch + ha / F(*a, conf_num_attention_heads) +
                              (Num(5) * ha * ha) / p + Num(2) * ((Num(8) * ha * ha) / p) + (Num(2) * ha * ha) / p + Num(2);
            const std::optional<Num> y =
                a->output_proj_dims ? std::optional<Num>(field(*a->output_proj_dims, "output_proj_dims")) : std::nullopt;
            const Num outp = y ? *y + (*y * ha) / p : Num(0);
            audio = conv + outp + F(*a, conf_num_hidden_layers) * layer + (y.value_or(ha) * h) / p + inproj;
        }
        const Num sz = estimates::elem_size(d);
        const Num tower_size = d == DType::F16 ? estimates::elem_size(DType::F32) : sz;
        return sz * (text + audio) + tower_size * vision;
    };
    r.layers = [](const Gemma4C& c, DType d, Num p, const std::optional<MatformerChoice>&) {
        const auto& t = c.text_config;
        const Num h = F(t, hidden_size), nkv = F(t, num_key_value_heads), l = F(t, num_hidden_layers);
        const Num gkv = t.num_global_key_value_heads ? field(*t.num_global_key_value_heads, "num_global_key_value_heads") : nkv;
        const Num hp = t.hidden_size_per_layer_input ? field(*t.hidden_size_per_layer_input, "hidden_size_per_layer_input") : Num(0);
        const Num xp = hp.is_zero() ? Num(0) : h + Num(2) * h * hp;
        Num xm(1);
        if (t.enable_moe_block) {
            const Num ne = field(t.num_experts.value_or(0), "num_experts");
            const Num ei = field(t.expert_intermediate_size.value_or(0), "expert_intermediate_size");
            xm = ne + h * (ne * (Num(3) * ei + Num(1)) + Num(4)) + Num(1);
        }
        std::vector<Num> out;
        for (std::uint64_t i = 0, n = estimates::list_length(l); i < n; ++i) {
            const bool global = i + 1 == l.value() || ((Num(i) + Num(1)) % F(t, sliding_window_pattern)).is_zero();
            const Num dw = global ? F(t, global_head_dim) : F(t, head_dim);
            const Num k = global ? gkv : nkv;
            const Num v = global ? (t.attention_k_eq_v ? Num(0) : gkv) : nkv;
            const Num e = xp + xm + Num(2) * dw +
                          h * (dw * (Num(2) * F(t, num_attention_heads) + k + v) + Num(3) * F(t, intermediate_size) + Num(4));
            out.push_back((estimates::elem_size(d) * e) / p);
        }
        return out;
    };
    r.layer_count = [](const Gemma4C& c) { return F(c.text_config, num_hidden_layers); };
    r.shape = [](const Gemma4C& c) {
        const auto& t = c.text_config;
        return shape_of(t.sliding_window, t.max_position_embeddings, F(t, num_hidden_layers), F(t, hidden_size),
                        F(t, num_key_value_heads), F(t, num_attention_heads), F(t, global_head_dim));
    };
    r.sub_models = std::vector<SubModelKind>{SubModelKind::Vision, SubModelKind::Audio};
    return r;
}

// ---- Llama 3.2 vision

using MLlamaC = vm::mllama::MLlamaConfig;
struct Tiles {
    Num patches;  // P
    Num padded;   // P + 1 rounded up to a multiple of 8
};
Tiles mllama_tiles(const vm::mllama::MLlamaVisionConfig& v) {
    const Num p = sq(F(v, image_size) / F(v, patch_size));
    return {p, p + Num(8) - p % Num(8)};
}
bool cross_attention(const vm::mllama::MLlamaTextConfig& t, std::uint64_t i) {
    return std::find(t.cross_attention_layers.begin(), t.cross_attention_layers.end(), i) != t.cross_attention_layers.end();
}

MmRow<MLlamaC> vllama_row() {
    MmRow<MLlamaC> r;
    r.tower = [](const MLlamaC& c, const MM& m) {
        const Num span = F(c.vision_config, max_num_tiles) * mllama_tiles(c.vision_config).padded;
        return images(m) * batch(m) * F(c.vision_config, num_attention_heads) * span * span;
    };
    r.attention = [](const MLlamaC& c, const MM& m) {
        const Num nh = F(c.text_config, num_attention_heads);
        const Num prompt = batch(m) * nh * sq(estimates::capped_prompt(m.max_seq_len));
        const Num span = images(m) * F(c.vision_config, max_num_tiles) * mllama_tiles(c.vision_config).padded;
        return estimates::max(prompt, batch(m) * nh * span * span);
    };
    r.unmapped = [](const MLlamaC& c, DType d, Num p, std::size_t p_raw, const std::optional<MatformerChoice>&) {
        const auto& t = c.text_config;
        const auto& v = c.vision_config;
        const Num h = F(t, hidden_size), vh = (F(t, vocab_size) * h) / p;
        const Num hv = F(v, hidden_size), iv = F(v, intermediate_size), ps = F(v, patch_size), hvh = F(v, num_attention_heads);
        const Num hdv = hv / hvh, np = mllama_tiles(v).patches;
        const Num ta = (field(v.supported_aspect_ratios.size(), "supported_aspect_ratios") + Num(1)) * F(v, max_num_tiles);
        const Num ends = h + vh + estimates::output_head(vh, t.tie_word_embeddings, p_raw);
        const Num embeddings = hv + Num(2) * hv * (ta + Num(1)) +
                               hv * ((np + Num(1)) + F(v, num_channels) * ps * ps + ta * (np + Num(1)));
        const Num u = (hvh * hv * hdv) / p;
        const Num layers = (F(v, num_hidden_layers) + F(v, num_global_layers)) *
                           (iv + Num(4) * (u + hv) + hv + Num(2) * ((hv * iv) / p));
        return estimates::elem_size(d) * (ends + embeddings + layers);
    };
    r.layers = [](const MLlamaC& c, DType d, Num p, const std::optional<MatformerChoice>&) {
        const auto& t = c.text_config;
        const Num h = F(t, hidden_size), hd = h / F(t, num_attention_heads);
        std::vector<Num> out;
        for (std::uint64_t i = 0, n = estimates::list_length(F(t, num_hidden_layers)); i < n; ++i) {
            const Num pi = cross_attention(t, i) ? Num(1) : p;
            const Num e = Num(2) * ((hd * (h * F(t, num_key_value_heads))) / pi + h + (hd * (h * F(t, num_attention_heads))) / pi) +
                          Num(3) * ((h * F(t, intermediate_size)) / pi);
            out.push_back(estimates::elem_size(d) * e);
        }
        return out;
    };
    r.layer_count = [](const MLlamaC& c) { return F(c.text_config, num_hidden_layers); };
    r.shape = [](const MLlamaC& c) {
        const auto& t = c.text_config;
        return shape_of(std::nullopt, t.max_position_embeddings, F(t, num_hidden_layers), F(t, hidden_size),
                        F(t, num_key_value_heads), F(t, num_attention_heads), F(t, hidden_size) / F(t, num_attention_heads));
    };
    r.sub_models = std::vector<SubModelKind>{SubModelKind::Vision};
    return r;
}

// ---- Qwen2-VL, Qwen3-VL and Qwen3.5

// Merged tokens and patches of one largest image.
struct QwenGrid {
    Num merged, patches;
};
QwenGrid qwen_grid(const MM& m, Num ps, Num merge) {
    const Num h = field(m.max_image_shape.first, "max_image_shape") / ps;
    const Num w = field(m.max_image_shape.second, "max_image_shape") / ps;
    return {(h / merge) * (w / merge), h * w};
}
Num qwen_blocks(Num depth, Num e, Num f) { return depth * (Num(4) * e * (e + Num(1)) + Num(5) * e + f * (Num(2) * e + Num(1))); }
Num qwen_merger(Num m, Num e, Num o) { return (m * m * e + o) * (m * m * e + Num(1)); }
Num text_part(Num h, Num v, bool tie, Num p, std::size_t p_raw) {
    const Num vh = (v * h) / p;
    return h + vh + estimates::output_head(vh, tie, p_raw);
}
// E x mlp_ratio cut to an unsigned integer (saturating).
Num ratio_width(std::uint64_t e, double ratio) {
    const double x = static_cast<double>(e) * ratio;
    if (!(x > 0)) return Num(0);
    if (x >= 18446744073709551616.0) return Num(std::numeric_limits<std::uint64_t>::max(), "mlp_ratio");
    return Num(static_cast<std::uint64_t>(x), "mlp_ratio");
}

using Qwen2VLC = vm::qwen2vl::Config;
MmRow<Qwen2VLC> qwen2vl_row() {
    MmRow<Qwen2VLC> r;
    r.tower = [](const Qwen2VLC& c, const MM& m) {
        const auto& v = c.vision_config;
        const Num q = qwen_grid(m, F(v, patch_size), F(v, spatial_merge_size)).patches;
        return batch(m) * images(m) * F(v, num_heads) * q * q;
    };
    r.attention = [](const Qwen2VLC& c, const MM& m) {
        const auto& v = c.vision_config;
        return scores(m, F(c, num_attention_heads), images(m) * qwen_grid(m, F(v, patch_size), F(v, spatial_merge_size)).merged);
    };
    r.unmapped = [](const Qwen2VLC& c, DType d, Num p, std::size_t p_raw, const std::optional<MatformerChoice>&) {
        const auto& v = c.vision_config;
        const Num e = F(v, embed_dim), ps = F(v, patch_size);
        const Num vision = qwen_blocks(F(v, depth), e, ratio_width(v.embed_dim, v.mlp_ratio)) +
                           (F(v, temporal_patch_size) * ps * ps * F(v, in_channels) + Num(2)) * e +
                           qwen_merger(F(v, spatial_merge_size), e, F(v, hidden_size));
        return estimates::elem_size(d) * (text_part(F(c, hidden_size), F(c, vocab_size), c.tie_word_embeddings, p, p_raw) + vision);
    };
    r.layers = [](const Qwen2VLC& c, DType d, Num p, const std::optional<MatformerChoice>&) {
        const Num h = F(c, hidden_size), nh = F(c, num_attention_heads), nkv = F(c, num_key_value_heads), hd = h / nh;
        const Num e = Num(2) * h + nh * hd + Num(2) * nkv * hd + Num(2) * ((h * nh * hd) / p) + Num(2) * ((h * nkv * hd) / p) +
                      Num(3) * ((F(c, intermediate_size) * h) / p);
        return repeat(F(c, num_hidden_layers), estimates::elem_size(d) * e);
    };
    r.layer_count = [](const Qwen2VLC& c) { return F(c, num_hidden_layers); };
    r.shape = [](const Qwen2VLC& c) {
        return shape_of(c.sliding_window, c.max_position_embeddings, F(c, num_hidden_layers), F(c, hidden_size),
                        F(c, num_key_value_heads), F(c, num_attention_heads), F(c, hidden_size) / F(c, num_attention_heads));
    };
    r.sub_models = std::vector<SubModelKind>{SubModelKind::Vision};
    return r;
}

// The Qwen3 vision tower (learned positions and the DeepStack mergers).
Num qwen3_vision(const vm::qwen3_vl::VisionConfig& v) {
    const Num e = F(v, hidden_size), ps = F(v, patch_size), m = F(v, spatial_merge_size), o = F(v, out_hidden_size);
    const Num merger = qwen_merger(m, e, o);
    return qwen_blocks(F(v, depth), e, F(v, intermediate_size)) + e +
           (F(v, temporal_patch_size) * ps * ps * F(v, in_chans) + F(v, num_position_embeddings) + Num(2)) * e + merger +
           field(v.deepstack_visual_indexes.size(), "deepstack_visual_indexes") * (merger + Num(2) * m * m * e);
}

template <class C>
MmRow<C> qwen3_family_row() {
    MmRow<C> r;
    r.tower = [](const C& c, const MM& m) {
        const auto& v = c.vision_config;
        const Num q = qwen_grid(m, F(v, patch_size), F(v, spatial_merge_size)).patches;
        return batch(m) * images(m) * F(v, num_heads) * q * q;
    };
    r.attention = [](const C& c, const MM& m) {
        const auto& v = c.vision_config;
        return scores(m, F(c.text_config, num_attention_heads),
                      images(m) * qwen_grid(m, F(v, patch_size), F(v, spatial_merge_size)).merged);
    };
    r.unmapped = [](const C& c, DType d, Num p, std::size_t p_raw, const std::optional<MatformerChoice>&) {
        const auto& t = c.text_config;
        return estimates::elem_size(d) *
               (text_part(F(t, hidden_size), F(t, vocab_size), c.tie_word_embeddings, p, p_raw) + qwen3_vision(c.vision_config));
    };
    r.layer_count = [](const C& c) { return F(c.text_config, num_hidden_layers); };
    r.sub_models = std::vector<SubModelKind>{SubModelKind::Vision};
    return r;
}

using Qwen3VLC = vm::qwen3_vl::Config;
MmRow<Qwen3VLC> qwen3vl_row() {
    auto r = qwen3_family_row<Qwen3VLC>();
    r.layers = [](const Qwen3VLC& c, DType d, Num p, const std::optional<MatformerChoice>&) {
        const auto& t = c.text_config;
        const Num h = F(t, hidden_size), hd = F(t, head_dim);
        const Num e = Num(2) * h + Num(2) * hd + Num(2) * ((h * F(t, num_attention_heads) * hd) / p) +
                      Num(2) * ((h * F(t, num_key_value_heads) * hd) / p) + Num(3) * ((F(t, intermediate_size) * h) / p);
        return repeat(F(t, num_hidden_layers), estimates::elem_size(d) * e);
    };
    r.shape = [](const Qwen3VLC& c) {
        const auto& t = c.text_config;
        return shape_of(t.sliding_window, t.max_position_embeddings, F(t, num_hidden_layers), F(t, hidden_size),
                        F(t, num_key_value_heads), F(t, num_attention_heads), F(t, head_dim));
    };
    return r;
}

using Qwen3_5C = vm::qwen3_5::Config;
MmRow<Qwen3_5C> qwen3_5_row() {
    auto r = qwen3_family_row<Qwen3_5C>();
    r.layers = [](const Qwen3_5C& c, DType d, Num p, const std::optional<MatformerChoice>&) {
        const auto& t = c.text_config;
        const Num h = F(t, hidden_size), hd = F(t, head_dim), nh = F(t, num_attention_heads), nkv = F(t, num_key_value_heads);
        const Num mlp = Num(2) * h + Num(3) * ((F(t, intermediate_size) * h) / p);
        const Num dk = F(t, linear_num_key_heads) * F(t, linear_key_head_dim);
        const Num dv = F(t, linear_num_value_heads) * F(t, linear_value_head_dim), nv = F(t, linear_num_value_heads);
        std::vector<Num> out;
        for (std::uint64_t i = 0, n = estimates::list_length(F(t, num_hidden_layers)); i < n; ++i) {
            Num e;
            if (((Num(i) + Num(1)) % F(t, full_attention_interval)).is_zero())
                e = (h * nh * hd) / p + (Num(2) * h * nh * hd) / p + Num(2) * ((h * nkv * hd) / p + hd) + mlp;
            else
                e = (dv * h) / p + (dv + Num(2) * dk) * F(t, linear_conv_kernel_dim) + F(t, linear_value_head_dim) +
                    Num(2) * ((dv + nv + dk) * h + nv) + mlp;
            out.push_back(estimates::elem_size(d) * e);
        }
        return out;
    };
    r.shape = [](const Qwen3_5C& c) {
        const auto& t = c.text_config;
        return shape_of(std::nullopt, t.max_position_embeddings, F(t, num_hidden_layers), F(t, hidden_size),
                        F(t, num_key_value_heads), F(t, num_attention_heads), F(t, head_dim));
    };
    return r;
}

// ---- Mistral 3

using Mistral3C = vm::mistral3::Mistral3Config;
// Tokens of one largest image: scaled into 1540 pixels, one extra per row.
Num mistral3_image_tokens(const Mistral3C& c, const MM& m) {
    const std::uint64_t h = m.max_image_shape.first, w = m.max_image_shape.second;
    if (h == 0 || w == 0) estimates::fail_field("max_image_shape", "has a side of 0");
    const double ratio = std::max(static_cast<double>(h) / 1540.0, static_cast<double>(w) / 1540.0);
    std::uint64_t hs = h, ws = w;
    if (ratio > 1.0) {
        hs = static_cast<std::uint64_t>(std::floor(static_cast<double>(h) / ratio));
        ws = static_cast<std::uint64_t>(std::floor(static_cast<double>(w) / ratio));
    }
    const Num ps = F(c.vision_config, patch_size);
    const Num rows = estimates::div_ceil(Num(hs, "max_image_shape"), ps);
    const Num cols = estimates::div_ceil(Num(ws, "max_image_shape"), ps);
    return rows * (cols + Num(1));
}

MmRow<Mistral3C> mistral3_row() {
    MmRow<Mistral3C> r;
    r.reads_before_params = true;
    r.tower = [](const Mistral3C& c, const MM& m) {
        const Num t = mistral3_image_tokens(c, m);
        return batch(m) * images(m) * F(c.vision_config, num_attention_heads) * t * t;
    };
    r.attention = [](const Mistral3C& c, const MM& m) {
        return scores(m, F(c.text_config, num_attention_heads), images(m) * mistral3_image_tokens(c, m));
    };
    r.unmapped = [](const Mistral3C& c, DType d, Num p, std::size_t p_raw, const std::optional<MatformerChoice>&) {
        const auto& t = c.text_config;
        const auto& v = c.vision_config;
        const Num h = F(t, hidden_size), ev = F(v, hidden_size), ps = F(v, patch_size);
        const Num vh = (F(t, vocab_size) * h) / p;
        return estimates::elem_size(d) *
               (h + ev + vh + estimates::output_head(vh, t.tie_word_embeddings, p_raw) +
                ev * (F(v, num_hidden_layers) * (Num(3) * F(v, intermediate_size) + Num(4) * ev + Num(2)) +
                      F(v, num_channels) * ps * ps * ps));
    };
    r.layers = [](const Mistral3C& c, DType d, Num p, const std::optional<MatformerChoice>&) {
        const auto& t = c.text_config;
        return repeat(F(t, num_hidden_layers),
                      estimates::elem_size(d) * llama_layer(F(t, hidden_size), F(t, num_attention_heads),
                                                            F(t, num_key_value_heads), F(t, intermediate_size), p));
    };
    r.layer_count = [](const Mistral3C& c) { return F(c.text_config, num_hidden_layers); };
    r.shape = [](const Mistral3C& c) {
        const auto& t = c.text_config;
        const Num ratio = F(t, hidden_size) / F(t, num_attention_heads);
        return shape_of(t.sliding_window, t.max_position_embeddings, F(t, num_hidden_layers), F(t, hidden_size),
                        F(t, num_key_value_heads), F(t, num_attention_heads),
                        t.head_dim ? field(*t.head_dim, "head_dim") : ratio);
    };
    r.sub_models = std::vector<SubModelKind>{SubModelKind::Vision};
    return r;
}

// ---- Llama 4

using Llama4C = vm::llama4::Llama4Config;
bool llama4_moe_layer(const vm::llama4::TextConfig& t, std::uint64_t i) {
    if (t.moe_layers) return std::find(t.moe_layers->begin(), t.moe_layers->end(), i) != t.moe_layers->end();
    return ((Num(i) + Num(1)) % F(t, interleave_moe_layer_step)).is_zero();
}
// The image tokens come from the tiling preprocessing run on blank images.
[[noreturn]] void no_llama4_tiling() { base::fail("The Llama 4 image-token estimate is not available in this build."); }

MmRow<Llama4C> llama4_row() {
    MmRow<Llama4C> r;
    r.tower = [](const Llama4C&, const MM&) -> Num { no_llama4_tiling(); };
    r.attention = [](const Llama4C&, const MM&) -> Num { no_llama4_tiling(); };
    r.unmapped = [](const Llama4C& c, DType d, Num p, std::size_t, const std::optional<MatformerChoice>&) {
        const auto& t = c.text_config;
        const auto& v = c.vision_config;
        const Num h = F(t, hidden_size), vh = F(t, vocab_size) * h;
        const Num out = t.tie_word_embeddings ? Num(0) : vh;
        const Num ev = F(v, hidden_size), iv = F(v, intermediate_size), ps = F(v, patch_size), pi = F(v, projector_input_dim);
        const Num np = sq(F(v, image_size) / ps);
        const Num a = ev - ev % F(v, num_attention_heads);
        return estimates::elem_size(d) *
               (h + vh / p + out + (pi * iv) / p + (pi * F(v, projector_output_dim)) / p +
                (np + ps * ps * F(v, num_channels) + Num(4)) * ev +
                F(v, num_hidden_layers) * (iv + ev + Num(2) * ((ev * iv) / p) + Num(4) * (a + ev + (a * ev) / p)));
    };
    r.layers = [](const Llama4C& c, DType d, Num p, const std::optional<MatformerChoice>&) {
        const auto& t = c.text_config;
        const Num h = F(t, hidden_size), nh = F(t, num_attention_heads), hd = h / nh;
        const Num attn = Num(2) * h + Num(2) * ((h * nh * hd) / p) + Num(2) * ((h * F(t, num_key_value_heads) * hd) / p);
        std::vector<Num> out;
        for (std::uint64_t i = 0, n = estimates::list_length(F(t, num_hidden_layers)); i < n; ++i) {
            const Num f = llama4_moe_layer(t, i) ? F(t, num_local_experts) * h * F(t, intermediate_size)
                                                 : F(t, intermediate_size_mlp) * h;
            out.push_back(estimates::elem_size(d) * (attn + Num(3) * (f / p)));
        }
        return out;
    };
    r.layer_count = [](const Llama4C& c) { return F(c.text_config, num_hidden_layers); };
    r.shape = [](const Llama4C& c) {
        const auto& t = c.text_config;
        return shape_of(std::nullopt, t.max_position_embeddings, F(t, num_hidden_layers), F(t, hidden_size),
                        F(t, num_attention_heads), F(t, num_attention_heads), F(t, hidden_size) / F(t, num_attention_heads));
    };
    r.sub_models = std::vector<SubModelKind>{SubModelKind::Vision};
    return r;
}

// ---- Idefics 2, Idefics 3 and MiniCPM-o

template <class V>
Num square_patches(const V& v) {
    return sq(F(v, image_size) / F(v, patch_size));
}

template <class C>
MmRow<C> square_image_row() {
    MmRow<C> r;
    r.tower = [](const C& c, const MM& m) {
        const Num np = square_patches(c.vision_config);
        return Num(5) * batch(m) * images(m) * F(c.vision_config, num_attention_heads) * sq(np + Num(1));
    };
    r.attention = [](const C& c, const MM& m) {
        return scores(m, F(c.text_config, num_attention_heads), images(m) * (square_patches(c.vision_config) + Num(1)));
    };
    r.layers = [](const C& c, DType d, Num p, const std::optional<MatformerChoice>&) {
        const auto& t = c.text_config;
        return repeat(F(t, num_hidden_layers),
                      estimates::elem_size(d) * llama_layer(F(t, hidden_size), F(t, num_attention_heads),
                                                            F(t, num_key_value_heads), F(t, intermediate_size), p));
    };
    r.layer_count = [](const C& c) { return F(c.text_config, num_hidden_layers); };
    r.shape = [](const C& c) {
        const auto& t = c.text_config;
        return shape_of(std::nullopt, t.max_position_embeddings, F(t, num_hidden_layers), F(t, hidden_size),
                        F(t, num_key_value_heads), F(t, num_attention_heads), F(t, hidden_size) / F(t, num_attention_heads));
    };
    r.sub_models = std::vector<SubModelKind>{SubModelKind::Vision};
    return r;
}

// The encoder layers of Idefics 3 and MiniCPM-o.
template <class V>
Num encoder_layers(const V& v) {
    const Num ev = F(v, hidden_size), iv = F(v, intermediate_size);
    return F(v, num_hidden_layers) * (iv + ev + ev * (Num(2) * iv + Num(4) * ev + Num(8)));
}

using Idefics2C = vm::idefics2::Config;
MmRow<Idefics2C> idefics2_row() {
    auto r = square_image_row<Idefics2C>();
    r.unmapped = [](const Idefics2C& c, DType d, Num p, std::size_t, const std::optional<MatformerChoice>&) {
        const auto& t = c.text_config;
        const auto& v = c.vision_config;
        const auto& q = c.perceiver_config;
        const Num h = F(t, hidden_size), in = F(t, intermediate_size), ev = F(v, hidden_size), iv = F(v, intermediate_size);
        const Num ps = F(v, patch_size);
        const Num vh = F(t, vocab_size) * h;
        const Num out = c.tie_word_embeddings ? Num(0) : vh;
        const Num perceiver = h * (F(q, resampler_n_latents) + in + Num(1) +
                                   F(q, resampler_depth) * (Num(12) * h +
                                                            Num(2) * (F(q, resampler_n_heads) + F(q, num_key_value_heads)) *
                                                                F(q, resampler_head_dim) +
                                                            Num(3)));
        const Num vision = ev * (square_patches(v) + Num(2) * in + Num(2) * iv + Num(4) * ev + F(v, num_channels) * ps * ps + Num(10));
        return estimates::elem_size(d) * (h + iv + out + vh / p + perceiver + vision);
    };
    r.shape = [](const Idefics2C& c) {
        const auto& t = c.text_config;
        return shape_of(t.sliding_window, t.max_position_embeddings, F(t, num_hidden_layers), F(t, hidden_size),
                        F(t, num_key_value_heads), F(t, num_attention_heads), F(t, hidden_size) / F(t, num_attention_heads));
    };
    return r;
}

using Idefics3C = vm::idefics3::Idefics3Config;
MmRow<Idefics3C> idefics3_row() {
    auto r = square_image_row<Idefics3C>();
    r.unmapped = [](const Idefics3C& c, DType d, Num p, std::size_t, const std::optional<MatformerChoice>&) {
        const auto& t = c.text_config;
        const auto& v = c.vision_config;
        const Num h = F(t, hidden_size), ev = F(v, hidden_size), ps = F(v, patch_size), sf = F(c, scale_factor);
        return estimates::elem_size(d) * (h + ev + Num(2) * ((F(t, vocab_size) * h) / p) + encoder_layers(v) +
                                          ev * (sf * sf * h + F(v, num_channels) * ps * ps + square_patches(v)));
    };
    return r;
}

using MiniCpmOC = vm::minicpmo::MiniCpmOConfig;
MmRow<MiniCpmOC> minicpmo_row() {
    auto r = square_image_row<MiniCpmOC>();
    r.unmapped = [](const MiniCpmOC& c, DType d, Num p, std::size_t, const std::optional<MatformerChoice>&) {
        const auto& t = c.text_config;
        const auto& v = c.vision_config;
        const Num h = F(t, hidden_size), ev = F(v, hidden_size), ps = F(v, patch_size);
        return estimates::elem_size(d) * (h + ev + Num(2) * ((F(t, vocab_size) * h) / p) + encoder_layers(v) +
                                          ev * (F(v, num_channels) * ps * ps + square_patches(v)));
    };
    r.sub_models = std::nullopt;
    return r;
}

// ---- Voxtral

using VoxtralC = vm::voxtral::VoxtralConfig;
MmRow<VoxtralC> voxtral_row() {
    MmRow<VoxtralC> r;
    r.tower = [](const VoxtralC& c, const MM& m) {
        return batch(m) * F(c.multimodal.whisper_model_args.encoder_args, n_heads) * Num(9000000);
    };
    r.attention = [](const VoxtralC& c, const MM& m) { return scores(m, F(c, n_heads), Num(375)); };
    r.unmapped = [](const VoxtralC& c, DType d, Num, std::size_t, const std::optional<MatformerChoice>&) {
        const auto& w = c.multimodal.whisper_model_args;
        const auto& e = w.encoder_args;
        const Num da = F(e, dim), dim = F(c, dim);
        const Num encoder = da * (F(e, n_layers) * (Num(3) * F(e, hidden_dim) + Num(4) * da + Num(2)) +
                                  Num(3) * (F(e.audio_encoding_args, num_mel_bins) + da) + Num(3));
        return estimates::elem_size(d) *
               (encoder + dim * (F(c, vocab_size) + F(w.downsample_args, downsample_factor) * da + dim + Num(2)));
    };
    r.layers = [](const VoxtralC& c, DType d, Num p, const std::optional<MatformerChoice>&) {
        const Num dim = F(c, dim);
        const Num e = Num(2) * dim + (Num(2) * dim * F(c, head_dim) * (F(c, n_heads) + F(c, n_kv_heads))) / p +
                      (Num(3) * dim * F(c, hidden_dim)) / p;
        return repeat(F(c, n_layers), estimates::elem_size(d) * e);
    };
    r.layer_count = [](const VoxtralC& c) { return F(c, n_layers); };
    r.shape = [](const VoxtralC& c) {
        return shape_of(c.sliding_window, c.model_max_length, F(c, n_layers), F(c, dim), F(c, n_kv_heads), F(c, n_heads),
                        F(c, head_dim));
    };
    r.sub_models = std::nullopt;
    return r;
}

#undef F

template <class Config>
std::unique_ptr<const DeviceMappedModelLoader> make(MmRow<Config> row) {
    return std::make_unique<const MmEstimates<Config>>(std::move(row));
}

using Table = std::array<std::unique_ptr<const DeviceMappedModelLoader>, kMultimodalLoaderKinds>;

const Table& table() {
    static const Table t = [] {
        Table r;
        using K = MultimodalLoaderKind;
        const auto set = [&r](K k, std::unique_ptr<const DeviceMappedModelLoader> e) {
            r[static_cast<std::size_t>(k)] = std::move(e);
        };
        set(K::Llava, make(llava_row()));
        set(K::Phi3V, make(phi3v_row()));
        set(K::Phi4MM, make(phi4mm_row()));
        set(K::Gemma3, make(gemma3_row()));
        set(K::Gemma3n, make(gemma3n_row()));
        set(K::Gemma4, make(gemma4_row()));
        set(K::VLlama, make(vllama_row()));
        set(K::Qwen2VL, make(qwen2vl_row()));
        set(K::Qwen3VL, make(qwen3vl_row()));
        set(K::Qwen3_5, make(qwen3_5_row()));
        set(K::Mistral3, make(mistral3_row()));
        set(K::Llama4, make(llama4_row()));
        set(K::Idefics2, make(idefics2_row()));
        set(K::Idefics3, make(idefics3_row()));
        set(K::MiniCpmO, make(minicpmo_row()));
        set(K::Voxtral, make(voxtral_row()));
        return r;
    }();
    return t;
}

// The blocks of the vision tower's four stages.
struct Block {
    enum class Kind : std::uint8_t { EdgeResidual, InvertedResidual, Attention } kind;
    std::uint64_t out = 0;  // attention: heads
    std::uint64_t k1 = 0;   // edge: kernel; inverted: start depthwise kernel; attention: key/value width
    std::uint64_t k2 = 0;   // inverted: middle depthwise kernel
    double expansion = 0;
};

std::vector<Block> vision_blocks() {
    using Kd = Block::Kind;
    const auto er = [](std::uint64_t out, std::uint64_t k, double e) { return Block{Kd::EdgeResidual, out, k, 0, e}; };
    const auto ir = [](std::uint64_t out, std::uint64_t ks, std::uint64_t km, double e) {
        return Block{Kd::InvertedResidual, out, ks, km, e};
    };
    const auto mqa = [](std::uint64_t heads, std::uint64_t width) { return Block{Kd::Attention, heads, width, 0, 0}; };
    std::vector<Block> b = {er(128, 3, 4.0), er(128, 3, 4.0), er(128, 3, 4.0),
                            ir(256, 3, 5, 6.0), ir(256, 5, 0, 4.0), ir(256, 3, 0, 4.0), ir(256, 5, 0, 4.0), ir(256, 3, 0, 4.0),
                            ir(640, 5, 5, 6.0)};
    for (int i = 0; i < 7; ++i) b.push_back(ir(640, 5, 0, 4.0));
    b.push_back(ir(640, 0, 0, 1.0));
    b.push_back(mqa(12, 64));
    for (int i = 0; i < 13; ++i) {
        b.push_back(ir(640, 0, 0, 2.0));
        b.push_back(mqa(12, 64));
    }
    b.push_back(ir(640, 0, 0, 2.0));
    b.push_back(ir(1280, 5, 5, 6.0));
    for (int i = 0; i < 19; ++i) {
        b.push_back(mqa(16, 96));
        b.push_back(ir(1280, 0, 0, 2.0));
    }
    return b;
}

}  // namespace

std::uint64_t gemma3n_round8(double x) {
    const double rounded = std::max(std::floor((x + 4.0) * 0.125) * 8.0, 8.0);
    std::uint64_t c = rounded <= 0 ? 0 : static_cast<std::uint64_t>(rounded);
    if (0.9 * x > static_cast<double>(c)) c += 8;
    return c;
}

std::uint64_t gemma3n_vision_stage_elements() {
    static const std::uint64_t sum = [] {
        std::uint64_t s = kStageStart, in = 64;
        for (const Block& b : vision_blocks()) {
            const std::uint64_t mid = gemma3n_round8(static_cast<double>(in) * b.expansion);
            switch (b.kind) {
                case Block::Kind::EdgeResidual:
                    s += b.out + mid + mid * (in * b.k1 * b.k1 + b.out);
                    in = b.out;
                    break;
                case Block::Kind::InvertedResidual:
                    if (b.expansion != 1.0) s += mid * (in + 1);
                    if (b.k1) s += mid * (b.k1 * b.k1 + 1);
                    if (b.k2) s += mid * (b.k2 * b.k2 + 1);
                    s += b.out * (mid + 2);
                    in = b.out;
                    break;
                case Block::Kind::Attention: s += in * (2 * b.out * b.k1 + b.k1 + 11) + 2 * b.k1 + 1; break;
            }
        }
        return s;
    }();
    return sum;
}

std::optional<IsqPatterns> builtin_multimodal_isq_patterns(MultimodalLoaderKind kind, std::string_view config) {
    if (kind != MultimodalLoaderKind::VLlama) return std::nullopt;
    const auto c = json::read<vm::mllama::MLlamaConfig>(config);
    static constexpr std::string_view kLayer[] = {
        "\\.self_attn\\.q_proj\\.(weight|bias)$", "\\.self_attn\\.k_proj\\.(weight|bias)$",
        "\\.self_attn\\.v_proj\\.(weight|bias)$", "\\.self_attn\\.o_proj\\.(weight|bias)$",
        "\\.mlp\\.gate_proj\\.(weight|bias)$",    "\\.mlp\\.up_proj\\.(weight|bias)$",
        "\\.mlp\\.down_proj\\.(weight|bias)$"};
    static constexpr std::string_view kFixed[] = {
        "vision_model.transformer.layers\\.(\\d+)\\.self_attn\\.q_proj\\.(weight|bias)$",
        "vision_model.transformer.layers\\.(\\d+)\\.self_attn\\.k_proj\\.(weight|bias)$",
        "vision_model.transformer.layers\\.(\\d+)\\.self_attn\\.v_proj\\.(weight|bias)$",
        "vision_model.transformer.layers\\.(\\d+)\\.self_attn\\.o_proj\\.(weight|bias)$",
        "vision_model.global_transformer.layers\\.(\\d+)\\.self_attn\\.q_proj\\.(weight|bias)$",
        "vision_model.global_transformer.layers\\.(\\d+)\\.self_attn\\.k_proj\\.(weight|bias)$",
        "vision_model.global_transformer.layers\\.(\\d+)\\.self_attn\\.v_proj\\.(weight|bias)$",
        "vision_model.global_transformer.layers\\.(\\d+)\\.self_attn\\.o_proj\\.(weight|bias)$",
        "layers\\.(\\d+)\\.mlp\\.fc1\\.(weight|bias)$",
        "layers\\.(\\d+)\\.mlp\\.fc2\\.(weight|bias)$"};
    IsqPatterns out;
    const std::uint64_t n = estimates::list_length(field(c.text_config.num_hidden_layers, "num_hidden_layers"));
    for (std::uint64_t i = 0; i < n; ++i) {
        if (cross_attention(c.text_config, i)) continue;
        for (const std::string_view end : kLayer)
            out.emplace_back("language_model.model.layers\\." + std::to_string(i) + std::string(end));
    }
    for (const std::string_view p : kFixed) out.emplace_back(std::string(p));
    return out;
}

const DeviceMappedModelLoader* builtin_multimodal_estimates(MultimodalLoaderKind kind) {
    const std::size_t i = static_cast<std::size_t>(kind);
    return i < kMultimodalLoaderKinds ? table()[i].get() : nullptr;
}

}  // namespace velto_nimbrel_core
