#include "velto-nimbrel-core/vision_models/gemma3n/text.hpp"

#include "velto-nimbrel-core/attention/attention.hpp"
#include "velto-nimbrel-core/kv_cache/past_length.hpp"
#include "velto-nimbrel-core/pipeline/forward_result.hpp"
#include "velto-nimbrel-core/utils/progress.hpp"
#include "velto-nimbrel-quant/distributed/layers.hpp"
#include "velto-nimbrel-quant/immediate_isq.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/elementwise.hpp"
#include "platform/tensor/indexing.hpp"
#include "platform/tensor/matmul.hpp"
#include "platform/tensor/reduce.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>
#include <string>

namespace velto_nimbrel_core::vision_models::gemma3n {

using tensor::DType;
using tensor::Shape;
using tensor::Tensor;
using layers_masker::AttentionMask;

namespace {

constexpr std::string_view kLogTarget = "velto_nimbrel_core::vision_models::gemma3n::text";
constexpr char kSliding[] = "sliding_attention";

Tensor f32(const Tensor& t) { return t.dtype() == DType::F32 ? t : t.to_dtype(DType::F32); }
Tensor as(const Tensor& t, DType d) { return t.dtype() == d ? t : t.to_dtype(d); }

// sqrt(mean(x²)) over the last axis, in F32, the axis kept.
Tensor rms_f32(const Tensor& x) { return tensor::sqrt(tensor::mean(tensor::sqr(f32(x)), {-1}, true)); }

std::size_t layer_count_of(const IntermediateSize& s, std::size_t fallback) {
    if (const auto* list = std::get_if<std::vector<std::uint64_t>>(&s.value)) return list->size();
    if (const auto* m = std::get_if<IntermediateSize::Matformer>(&s.value)) return std::min(m->sliced.size(), m->full.size());
    return fallback;
}

// A lookup table read as `load_embedding` reads it, or, when `narrow` allows
// and widening the stored type to the model's is exact (BF16 or F16 into
// F32), kept as stored: a step then widens only the rows it looks up.
layers::ScaledEmbedding lookup_table(std::size_t rows, std::size_t width, double scale, const ShardedWeights& vb,
                                     const std::optional<velto_nimbrel_quant::QuantizationConfig>& q, bool narrow) {
    const DType model = vb.dtype();
    const std::optional<DType> stored = vb.stored_dtype("weight");
    const bool afq = q && q->kind == velto_nimbrel_quant::QuantizationConfig::Kind::Afq;
    if (narrow && !afq && model == DType::F32 && stored && (*stored == DType::BF16 || *stored == DType::F16)) {
        Tensor t = vb.get_sharded(Shape{rows, width}, "weight", velto_nimbrel_quant::ShardSpec{}, *stored);
        return {std::move(t), scale, model};
    }
    return {layers::load_embedding(rows, width, vb, q).table, scale};
}

}  // namespace

// ---- configuration

bool is_sliding_layer(const Gemma3nTextConfig& config, std::size_t p) {
    if (p >= config.layer_types.size())
        throw base::Error("layer_types has " + std::to_string(config.layer_types.size()) + " entries, layer " +
                   std::to_string(p) + " has none");
    return config.layer_types[p] == kSliding;
}

std::optional<std::size_t> kv_shared_layer_index(const Gemma3nTextConfig& config, std::size_t p) {
    const std::size_t s = config.num_kv_shared_layers, l = config.num_hidden_layers;
    if (s == 0 || s >= l) return std::nullopt;
    const std::size_t first = l - s;
    if (p < first) return std::nullopt;
    return is_sliding_layer(config, p) ? first - 2 : first - 1;
}

std::vector<kv_cache::LayerCacheKind> cache_layer_kinds(const Gemma3nTextConfig& config) {
    using Tag = kv_cache::LayerCacheKind::Tag;
    std::vector<kv_cache::LayerCacheKind> out;
    for (std::size_t p = 0; p < config.num_hidden_layers; ++p) {
        const bool sliding = is_sliding_layer(config, p);
        if (const auto j = kv_shared_layer_index(config, p))
            out.push_back({Tag::Shared, *j});
        else if (sliding)
            out.push_back({Tag::SlidingAttention, static_cast<std::size_t>(config.sliding_window)});
        else
            out.push_back({Tag::FullAttention, static_cast<std::size_t>(config.max_position_embeddings)});
    }
    return out;
}

void check_text_config(const Gemma3nTextConfig& c) {
    const std::size_t l = c.num_hidden_layers;
    if (c.num_attention_heads == 0) throw base::Error("num_attention_heads must be at least 1, got 0");
    if (c.num_key_value_heads == 0) throw base::Error("num_key_value_heads must be at least 1, got 0");
    if (c.altup_num_inputs == 0) throw base::Error("altup_num_inputs must be at least 1, got 0");
    if (c.altup_active_idx >= c.altup_num_inputs)
        throw base::Error("altup_active_idx (" + std::to_string(c.altup_active_idx) + ") must be below altup_num_inputs (" +
                   std::to_string(c.altup_num_inputs) + ")");
    if (c.layer_types.size() < l)
        throw base::Error("layer_types has " + std::to_string(c.layer_types.size()) + " entries for " + std::to_string(l) +
                   " layers");
    if (c.activation_sparsity_pattern.size() < l)
        throw base::Error("activation_sparsity_pattern has " + std::to_string(c.activation_sparsity_pattern.size()) +
                   " entries for " + std::to_string(l) + " layers");
    for (double s : c.activation_sparsity_pattern)
        if (!(s >= 0.0 && s <= 1.0)) throw base::Error("activation_sparsity_pattern entry " + std::to_string(s) + " is outside [0, 1]");
    if (layer_count_of(c.intermediate_size, l) < l)
        throw base::Error("intermediate_size has fewer entries than the " + std::to_string(l) + " layers");
    const std::size_t s = c.num_kv_shared_layers;
    if (s != 0 && s < l && l - s < 2)
        throw base::Error("num_kv_shared_layers (" + std::to_string(s) + ") leaves fewer than two layers to share from");
}

// Wichura's AS 241 (PPND16), accurate to about 1e-16.
double normal_quantile(double p) {
    if (std::isnan(p) || p < 0.0 || p > 1.0) return std::numeric_limits<double>::quiet_NaN();
    if (p == 0.0) return -std::numeric_limits<double>::infinity();
    if (p == 1.0) return std::numeric_limits<double>::infinity();
    const double q = p - 0.5;
    if (std::abs(q) <= 0.425) {
        const double r = 0.180625 - q * q;
        return q *
               (((((((2509.0809287301226727 * r + 33430.575583588128105) * r + 67265.770927008700853) * r +
                    45921.953931549871457) * r + 13731.693765509461125) * r + 1971.5909503065514427) * r +
                 133.14166789178437745) * r + 3.387132872796366608) /
               (((((((5226.495278852545925 * r + 28729.085735721942674) * r + 39307.89580009271061) * r +
                    21213.794301586595867) * r + 5394.1960214247511077) * r + 687.1870074920579083) * r +
                 42.313330701600911252) * r + 1.0);
    }
    double r = q < 0 ? p : 1.0 - p;
    r = std::sqrt(-std::log(r));
    double v;
    if (r <= 5.0) {
        r -= 1.6;
        v = (((((((7.7454501427834140764e-4 * r + 0.0227238449892691845833) * r + 0.24178072517745061177) * r +
                 1.27045825245236838258) * r + 3.64784832476320460504) * r + 5.7694972214606914055) * r +
              4.6303378461565452959) * r + 1.42343711074968357734) /
            (((((((1.05075007164441684324e-9 * r + 5.475938084995344946e-4) * r + 0.0151986665636164571966) * r +
                 0.14810397642748007459) * r + 0.68976733498510000455) * r + 1.6763848301838038494) * r +
              2.05319162663775882187) * r + 1.0);
    } else {
        r -= 5.0;
        v = (((((((2.01033439929228813265e-7 * r + 2.71155556874348757815e-5) * r + 0.0012426609473880784386) * r +
                 0.026532189526576123093) * r + 0.29656057182850489123) * r + 1.7848265399172913358) * r +
              5.4637849111641143699) * r + 6.6579046435011037772) /
            (((((((2.04426310338993978564e-15 * r + 1.4215117583164458887e-7) * r + 1.8463183175100546818e-5) * r +
                 7.868691311456132591e-4) * r + 0.0148753612908506148525) * r + 0.13692988092273580531) * r +
              0.59983220655588793769) * r + 1.0);
    }
    return q < 0 ? -v : v;
}

SlicedTextConfig apply_matformer_slice(const Gemma3nTextConfig& config, const std::optional<MatformerChoice>& choice,
                                       const DeviceMapper* mapper) {
    SlicedTextConfig out;
    out.config = config;
    out.checkpoint_layer_count = config.num_hidden_layers;
    if (!choice) return out;
    const matformer::MatformerSlice* row = nullptr;
    if (choice->table) {
        const auto it = choice->table->find(choice->slice_name);
        if (it != choice->table->end()) row = &it->second;
    }
    if (!row) throw base::Error("Matformer slice '" + choice->slice_name + "' not found in config");
    Gemma3nTextConfig& c = out.config;
    const std::vector<std::uint64_t> skipped = row->layers_skipped.value_or(std::vector<std::uint64_t>{});
    const std::size_t n0 = c.num_hidden_layers;
    if (c.num_kv_shared_layers > n0 || n0 - c.num_kv_shared_layers < 2)
        throw base::Error("num_kv_shared_layers (" + std::to_string(c.num_kv_shared_layers) +
                   ") leaves fewer than two layers to share from");
    const std::size_t first = n0 - c.num_kv_shared_layers;
    const std::set<std::uint64_t> skip(skipped.begin(), skipped.end());
    if (skip.count(first - 2) || skip.count(first - 1))
        throw base::Error("Layers " + std::to_string(first - 2) + " and " + std::to_string(first - 1) + " are reserved.");
    if (skip.size() != skipped.size()) throw base::Error("Matformer slice '" + choice->slice_name + "' skips a layer twice");
    for (std::uint64_t m : skipped)
        if (m >= n0)
            throw base::Error("Matformer slice '" + choice->slice_name + "' skips layer " + std::to_string(m) + " of " +
                       std::to_string(n0));
    const std::size_t at_or_above_20 = std::count_if(skipped.begin(), skipped.end(), [](std::uint64_t m) { return m >= 20; });
    const std::size_t c10 = std::count_if(skipped.begin(), skipped.end(), [](std::uint64_t m) { return m < 10; });
    const std::size_t kept_count = n0 - skipped.size();
    if (kept_count < 10 - std::min<std::size_t>(c10, 10))
        throw base::Error("Matformer slice '" + choice->slice_name + "' keeps " + std::to_string(kept_count) +
                   " layers, fewer than its sparse layers");
    c.num_kv_shared_layers -= std::min<std::size_t>(at_or_above_20, c.num_kv_shared_layers);
    std::vector<std::uint32_t> kept;
    std::map<std::size_t, std::size_t> position;
    for (std::size_t m = 0; m < n0; ++m)
        if (!skip.count(m)) {
            position.emplace(m, kept.size());
            kept.push_back(static_cast<std::uint32_t>(m));
        }
    std::vector<std::string> types;
    for (std::size_t i = 0; i < c.layer_types.size(); ++i)
        if (!skip.count(i)) types.push_back(c.layer_types[i]);
    c.layer_types = std::move(types);
    Tensor kept_t = tensor::from_vector(kept, Shape{kept.size()});
    if (mapper) kept_t = mapper->move_to_non_mapped_device(kept_t, false);
    const std::size_t sparse = 10 - std::min<std::size_t>(c10, 10);
    std::vector<double> pattern(sparse, 0.95);
    pattern.resize(kept_count, 0.0);
    c.activation_sparsity_pattern = std::move(pattern);
    c.num_hidden_layers = kept_count;
    IntermediateSize::Matformer mf;
    mf.sliced = row->ffn_hidden_dims;
    if (const auto* one = std::get_if<std::uint64_t>(&config.intermediate_size.value))
        mf.full.assign(n0, *one);
    else if (const auto* list = std::get_if<std::vector<std::uint64_t>>(&config.intermediate_size.value))
        mf.full = *list;
    else
        mf.full = std::get<IntermediateSize::Matformer>(config.intermediate_size.value).full;
    c.intermediate_size.value = std::move(mf);
    out.kept_layer_indices = std::move(kept_t);
    out.layer_position = std::move(position);
    out.skipped_layers = skipped;
    return out;
}

// ---- attention

Tensor Gemma3nLayerAttention::apply_rotary(const Tensor& t, const std::vector<std::size_t>& offsets) const {
    const layers::RotaryEmbedding& table = is_sliding ? *rotary_emb_local : *rotary_emb_global;
    if (t.dtype() == DType::F32 && table.cos.dtype() == DType::F32)
        return layers::apply_rotary_tables_one(table.cos, table.sin, t.contiguous(), offsets, true);
    // The rotation in F32 over only the rows each batch row needs.
    const std::size_t s = t.dims4()[2];
    std::vector<Tensor> rows;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        const std::size_t at = offsets.size() == 1 ? 0 : i;
        const Tensor row = offsets.size() == 1 ? t : t.narrow(0, i, 1);
        const Tensor c = f32(table.cos.narrow(0, offsets[at], s)), sn = f32(table.sin.narrow(0, offsets[at], s));
        rows.push_back(as(layers::apply_rotary_tables_one(c, sn, f32(row).contiguous(), {0}, true), t.dtype()));
    }
    return rows.size() == 1 ? rows[0] : tensor::cat(rows, 0);
}

Tensor Gemma3nLayerAttention::forward(const Tensor& x, const AttentionMask& full_mask, const AttentionMask& sliding_mask,
                                      const std::vector<std::size_t>& offsets,
                                      std::vector<kv_cache::KvCache>& caches) const {
    const auto [b, s, hidden] = x.dims3();
    (void)hidden;
    Tensor q = layers::rms_norm_forward(q_norm, q_proj->forward_with_act_cast(x).reshape(Shape{b, s, num_heads, head_dim}));
    q = apply_rotary(q.transpose(1, 2), offsets);
    const AttentionMask& mask = is_sliding ? sliding_mask : full_mask;
    Tensor k, v;
    if (kv_shared_layer_index) {
        // The donor layer ran earlier in this step; its keys are complete. A
        // causal mask description sizes itself on these keys.
        const kv_cache::KvCache& donor = caches.at(*kv_shared_layer_index);
        const auto dk = donor.k(), dv = donor.v();
        if (!dk || !dv) base::panic("a shared layer's donor cache holds no keys");
        k = dk->to_device(q.device());
        v = dv->to_device(q.device());
    } else {
        k = layers::rms_norm_forward(k_norm, k_proj->forward_with_act_cast(x).reshape(Shape{b, s, num_kv_heads, head_dim}));
        k = apply_rotary(k.transpose(1, 2), offsets);
        v = layers::rms_norm_forward(v_norm, v_proj->forward_with_act_cast(x).reshape(Shape{b, s, num_kv_heads, head_dim}))
                .transpose(1, 2);
        std::tie(k, v) = caches.at(layer_idx).append(k.contiguous(), v.contiguous());
    }
    const Tensor y = attention::scaled_dot_product_attention(q.contiguous(), k, v, mask, nullptr, attention_params);
    return o_proj->forward_with_act_cast(y.transpose(1, 2).reshape(Shape{b, s, num_heads * head_dim}));
}

// ---- feed-forward, AltUp, LAuReL

Tensor gaussian_topk(const Tensor& gate, double std_multiplier) {
    const Tensor g = f32(gate);
    const Tensor mu = tensor::mean(g, {-1}, true);
    const Tensor var = tensor::mean(tensor::sqr(g), {-1}, true) - tensor::sqr(mu);
    const Tensor sigma = tensor::sqrt(var + 1e-8);
    const Tensor cutoff = as(mu + sigma * std_multiplier, gate.dtype());
    return tensor::relu(gate - cutoff);
}

Tensor Gemma3nFeedForward::forward(const Tensor& x) const {
    Tensor gate = gate_proj->forward_with_act_cast(x);
    if (activation_sparsity > 0.0) gate = gaussian_topk(gate, std_multiplier);
    const Tensor up = up_proj->forward_with_act_cast(x);
    return down_proj->forward_with_act_cast(layers::activation_forward(hidden_activation, gate) * up);
}

Gemma3nAltupBlock Gemma3nAltupBlock::create(const Gemma3nTextConfig& c, const ShardedWeights& vb) {
    const std::size_t h = c.hidden_size, k = c.altup_num_inputs;
    Gemma3nAltupBlock a;
    a.correct_output_scale = vb.get_sharded_1d(h, "correct_output_scale", velto_nimbrel_quant::ShardSpec{}, vb.dtype());
    a.correction_coefs = layers::load_linear_no_bias(k, k, vb.push_prefix("correction_coefs"));
    if (c.altup_coef_clip) {
        const double clip = *c.altup_coef_clip;
        a.correction_coefs.weight = tensor::clamp(a.correction_coefs.weight, -clip, clip);
    }
    a.prediction_coefs = layers::load_linear_no_bias(k, k * k, vb.push_prefix("prediction_coefs"));
    a.modality_router = layers::load_linear_no_bias(h, k, vb.push_prefix("modality_router"));
    a.router_norm = layers::load_rms_norm_optional_scale(h, c.rms_norm_eps, true, vb.push_prefix("router_norm"));
    a.router_input_scale = 1.0 / static_cast<double>(h);
    a.altup_active_idx = c.altup_active_idx;
    a.altup_num_inputs = k;
    return a;
}

Tensor Gemma3nAltupBlock::compute_router_modalities(const Tensor& x) const {
    const Tensor n = as(f32(layers::rms_norm_forward(router_norm, x.contiguous())) * router_input_scale, x.dtype());
    return as(tensor::tanh(f32(modality_router.forward(n))), x.dtype());
}

Tensor Gemma3nAltupBlock::predict(const Tensor& stack) const {
    const std::size_t k = altup_num_inputs;
    const Tensor m = compute_router_modalities(stack.get(altup_active_idx));
    std::vector<std::size_t> cs = m.shape().dims();
    cs.pop_back();
    cs.push_back(k);
    cs.push_back(k);
    const Tensor c = prediction_coefs.forward(m).reshape(Shape(cs)).transpose(-1, -2).contiguous();
    const Tensor t = stack.permute({1, 2, 3, 0}).contiguous();
    const Tensor u = tensor::matmul(t, c).permute({3, 0, 1, 2});
    return as(f32(u) + f32(stack), u.dtype()).contiguous();
}

Tensor Gemma3nAltupBlock::correct(const Tensor& predictions, const Tensor& activated) const {
    const Tensor m = compute_router_modalities(activated);
    const Tensor innovation =
        as(f32(activated) - f32(predictions.get(altup_active_idx)), activated.dtype()).unsqueeze(0);
    const Tensor raw = correction_coefs.forward(m);
    const Tensor coefs = as(f32(raw) + 1.0, raw.dtype()).permute({2, 0, 1}).unsqueeze(3);
    return (innovation * coefs + predictions).contiguous();
}

Tensor Gemma3nAltupBlock::scale_corrected_output(const Tensor& x) const {
    return as(as(x, correct_output_scale.dtype()) * correct_output_scale, x.dtype());
}

Gemma3nLaurelResidual Gemma3nLaurelResidual::create(const Gemma3nTextConfig& c, const ShardedWeights& vb) {
    Gemma3nLaurelResidual l;
    l.linear_left = layers::load_linear_no_bias(c.hidden_size, c.laurel_rank, vb.push_prefix("linear_left"));
    l.linear_right = layers::load_linear_no_bias(c.laurel_rank, c.hidden_size, vb.push_prefix("linear_right"));
    l.post_laurel_norm =
        layers::load_rms_norm_optional_scale(c.hidden_size, c.rms_norm_eps, true, vb.push_prefix("post_laurel_norm"));
    return l;
}

Tensor Gemma3nLaurelResidual::forward(const Tensor& x) const {
    const Tensor y = layers::rms_norm_forward(post_laurel_norm, linear_right.forward(linear_left.forward(x)).contiguous());
    return as(f32(x) + f32(y), x.dtype());
}

// ---- layer

Tensor Gemma3nTextLayer::forward(const Tensor& stack, const Tensor& per_layer_input, const AttentionMask& full_mask,
                                 const AttentionMask& sliding_mask, const std::vector<std::size_t>& offsets,
                                 std::vector<kv_cache::KvCache>& caches) const {
    const Tensor predictions = altup.predict(stack);
    const Tensor active = predictions.get(altup_active_idx).contiguous();
    const Tensor x = layers::rms_norm_forward(input_layernorm, active);
    const Tensor laurel_out = laurel.forward(x);
    Tensor attn = self_attn.forward(x, full_mask, sliding_mask, offsets, caches);
    attn = layers::rms_norm_forward(post_attention_layernorm, attn.contiguous());
    const Tensor gated = f32(active) + f32(attn);
    const Tensor attn_laurel = as((gated + f32(laurel_out)) / 1.4142135623730951, active.dtype());
    const Tensor f = layers::rms_norm_forward(
        post_feedforward_layernorm, mlp.forward(layers::rms_norm_forward(pre_feedforward_layernorm, attn_laurel)));
    const Tensor activated = as(f32(attn_laurel) + f32(f), attn_laurel.dtype());
    const Tensor corrected = altup.correct(predictions, activated);
    Tensor first = corrected.get(altup_active_idx);
    if (altup_correct_scale) first = altup.scale_corrected_output(first);
    Tensor g = layers::activation_forward(hidden_activation, per_layer_input_gate.forward(first));
    g = as(f32(g) * f32(per_layer_input), g.dtype());
    g = layers::rms_norm_forward(post_per_layer_input_norm, per_layer_projection.forward(g));
    const std::size_t k = corrected.dim(0);
    if (k < 2) return corrected;
    const Tensor rest = as(f32(corrected.narrow(0, 1, k - 1)) + f32(g).unsqueeze(0), corrected.dtype());
    return tensor::cat({corrected.narrow(0, 0, 1), rest}, 0).contiguous();
}

namespace {

struct LayerBuild {
    const Gemma3nTextConfig& c;
    const SlicedTextConfig& sliced;
    const LoadingMetadata& ctx;
    const models::RotaryTables<layers::RotaryEmbedding>& global;
    const models::RotaryTables<layers::RotaryEmbedding>& local;
    const ShardedWeights& layers_vb;
};

Gemma3nTextLayer layer_new(const LayerBuild& in, std::size_t m, std::size_t p) {
    const Gemma3nTextConfig& c = in.c;
    const LoadingMetadata& ctx = in.ctx;
    const std::size_t h = c.hidden_size, nq = c.num_attention_heads, nkv = c.num_key_value_heads, dh = c.head_dim;
    const tensor::Device device = models::layer_device(ctx, p);
    Gemma3nTextLayer l;
    auto& a = l.self_attn;
    a.rotary_emb_global = models::rotary_for(in.global, device);
    a.rotary_emb_local = models::rotary_for(in.local, device);
    const velto_nimbrel_quant::Comm comm = models::layer_comm(ctx, m);
    const ShardedWeights w = in.layers_vb.push_prefix_index(m);
    auto place = [&](const std::string& name, bool isq) { return models::on_layer_device(ctx, p, w.push_prefix(name), isq); };
    const ShardedWeights attn_vb = place("self_attn", ctx.loading_isq);
    const ShardedWeights attn_norms = place("self_attn", false);
    const auto& q = c.quantization_config;
    a.q_proj = models::column_parallel(h, nq * dh, c.attention_bias, q, comm, attn_vb.push_prefix("q_proj"));
    a.k_proj = models::column_parallel(h, nkv * dh, c.attention_bias, q, comm, attn_vb.push_prefix("k_proj"));
    a.v_proj = models::column_parallel(h, nkv * dh, c.attention_bias, q, comm, attn_vb.push_prefix("v_proj"));
    a.o_proj = models::row_parallel(nq * dh, h, c.attention_bias, q, comm, attn_vb.push_prefix("o_proj"));
    a.is_sliding = is_sliding_layer(c, p);
    a.q_norm = layers::load_rms_norm_optional_scale(dh, c.rms_norm_eps, true, attn_norms.push_prefix("q_norm"));
    a.k_norm = layers::load_rms_norm_optional_scale(dh, c.rms_norm_eps, true, attn_norms.push_prefix("k_norm"));
    a.v_norm = layers::load_rms_norm_optional_scale(dh, c.rms_norm_eps, false, attn_norms.push_prefix("v_norm"));
    a.kv_shared_layer_index = kv_shared_layer_index(c, p);
    a.attention_params.sliding_window =
        a.is_sliding ? std::optional<std::size_t>(c.sliding_window) : std::nullopt;
    a.attention_params.kv_groups = nq / nkv;
    a.attention_params.score_scale = 1.0f;
    a.num_heads = nq;
    a.num_kv_heads = nkv;
    a.head_dim = dh;
    a.layer_idx = p;

    auto& f = l.mlp;
    f.activation_sparsity = c.activation_sparsity_pattern.at(p);
    f.std_multiplier = normal_quantile(f.activation_sparsity);
    f.hidden_activation = c.hidden_activation;
    const ShardedWeights mlp_vb = place("mlp", ctx.loading_isq);
    if (const auto* mf = std::get_if<IntermediateSize::Matformer>(&c.intermediate_size.value)) {
        const std::size_t kept = mf->sliced.at(p), stored = mf->full.at(p);
        using velto_nimbrel_quant::ColumnParallelLayer;
        using velto_nimbrel_quant::RowParallelLayer;
        f.gate_proj = ColumnParallelLayer::new_matformer(h, kept, stored, q, false, comm, mlp_vb.push_prefix("gate_proj"));
        f.up_proj = ColumnParallelLayer::new_matformer(h, kept, stored, q, false, comm, mlp_vb.push_prefix("up_proj"));
        f.down_proj = RowParallelLayer::new_matformer(kept, h, stored, q, false, comm, mlp_vb.push_prefix("down_proj"));
    } else {
        const auto* one = std::get_if<std::uint64_t>(&c.intermediate_size.value);
        const std::size_t width = one ? *one : std::get<std::vector<std::uint64_t>>(c.intermediate_size.value).at(p);
        f.gate_proj = models::column_parallel(h, width, false, q, comm, mlp_vb.push_prefix("gate_proj"));
        f.up_proj = models::column_parallel(h, width, false, q, comm, mlp_vb.push_prefix("up_proj"));
        f.down_proj = models::row_parallel(width, h, false, q, comm, mlp_vb.push_prefix("down_proj"));
    }
    auto norm = [&](const std::string& name) {
        return layers::load_rms_norm_optional_scale(h, c.rms_norm_eps, true, place(name, false));
    };
    l.input_layernorm = norm("input_layernorm");
    l.post_attention_layernorm = norm("post_attention_layernorm");
    l.pre_feedforward_layernorm = norm("pre_feedforward_layernorm");
    l.post_feedforward_layernorm = norm("post_feedforward_layernorm");
    l.altup = Gemma3nAltupBlock::create(c, place("altup", false));
    l.laurel = Gemma3nLaurelResidual::create(c, place("laurel", false));
    const std::size_t pl = c.hidden_size_per_layer_input;
    l.per_layer_input_gate = layers::load_linear_no_bias(h, pl, place("per_layer_input_gate", false));
    l.per_layer_projection = layers::load_linear_no_bias(pl, h, place("per_layer_projection", false));
    l.post_per_layer_input_norm = norm("post_per_layer_input_norm");
    l.hidden_activation = c.hidden_activation;
    l.altup_active_idx = c.altup_active_idx;
    l.altup_correct_scale = c.altup_correct_scale;
    return l;
}

// Positions of the kept checkpoint layers, in checkpoint order.
std::vector<std::pair<std::size_t, std::size_t>> kept_layers(const SlicedTextConfig& s) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (std::size_t m = 0; m < s.checkpoint_layer_count; ++m) {
        if (!s.layer_position) {
            out.emplace_back(m, m);
            continue;
        }
        const auto it = s.layer_position->find(m);
        if (it != s.layer_position->end()) out.emplace_back(m, it->second);
    }
    return out;
}

}  // namespace

// ---- decoder

std::unique_ptr<Gemma3nTextDecoder> Gemma3nTextDecoder::create(const Gemma3nTextConfig& config,
                                                               const ShardedWeights& vb, LoadingMetadata ctx,
                                                               AttentionImplementation attention) {
    models::log_quantization(config.quantization_config, kLogTarget);
    if (attention != AttentionImplementation::Eager) throw base::Error("Expected eager attention implementation");
    const SlicedTextConfig sliced = apply_matformer_slice(config, ctx.matformer, ctx.mapper.get());
    const Gemma3nTextConfig& c = sliced.config;
    check_text_config(c);
    const std::size_t h = c.hidden_size, pl = c.hidden_size_per_layer_input, n0 = sliced.checkpoint_layer_count;
    const std::size_t l_count = c.num_hidden_layers, dh = c.head_dim, max_pos = c.max_position_embeddings;
    const auto& q = c.quantization_config;
    auto d = std::make_unique<Gemma3nTextDecoder>();

    // A tied head that stays unquantised shares the token table, in the model's type.
    const auto isq = velto_nimbrel_quant::current_isq_settings();
    const bool head_quantised = isq && isq->ty;
    d->embed_tokens = lookup_table(c.vocab_size, h, std::sqrt(static_cast<double>(h)),
                                   models::on_non_mapped_device(ctx, vb.push_prefix("embed_tokens"), false), q,
                                   !c.tie_word_embeddings || head_quantised);
    // The per-layer table stays in processor memory whatever the mapping.
    layers::ScaledEmbedding per_layer =
        lookup_table(c.vocab_size_per_layer_input, n0 * pl, std::sqrt(static_cast<double>(pl)),
                     vb.push_prefix("embed_tokens_per_layer").set_device(tensor::Device::cpu()), q, true);
    if (sliced.kept_layer_indices) {
        Tensor& t = per_layer.embeddings;
        const auto [vp, w] = t.dims2();
        t = tensor::index_select(t.reshape(Shape{vp, n0, w / n0}), sliced.kept_layer_indices->to_device(t.device()), 1)
                .reshape(Shape{vp, l_count * (w / n0)})
                .contiguous();
    }
    d->embed_tokens_per_layer = std::move(per_layer);

    const std::vector<std::pair<std::size_t, std::size_t>> kept = kept_layers(sliced);
    const DType dtype = vb.dtype();
    auto tables = [&](auto make) {
        models::RotaryTables<layers::RotaryEmbedding> out;
        for (const auto& [m, p] : kept) {
            (void)m;
            const tensor::Device dev = models::layer_device(ctx, p);
            std::erase_if(out, [&](const auto& e) { return e.first == dev; });
            out.emplace_back(dev, std::make_shared<const layers::RotaryEmbedding>(make(dev)));
        }
        return out;
    };
    const auto global = tables([&](const tensor::Device& dev) {
        const double factor = c.rope_scaling ? c.rope_scaling->factor : 1.0;
        std::vector<float> inv;
        for (std::size_t i = 0; i < (dh + 1) / 2; ++i) {
            const float power = static_cast<float>(std::pow(c.rope_theta, static_cast<double>(2 * i) / dh));
            inv.push_back(static_cast<float>((1.0f / power) * static_cast<float>(1.0 / factor)));
        }
        return layers::RotaryEmbedding::from_inv_freq(inv, max_pos, dev, true, dtype);
    });
    const auto local = tables([&](const tensor::Device& dev) {
        return layers::RotaryEmbedding::create(static_cast<float>(c.rope_local_base_freq), dh, max_pos, dev, true, dtype);
    });

    const ShardedWeights layers_vb = vb.push_prefix("layers");
    const LayerBuild build{c, sliced, ctx, global, local, layers_vb};
    std::vector<std::size_t> numbers(n0);
    std::iota(numbers.begin(), numbers.end(), 0);
    const bool hidden = !ctx.progress || ctx.progress->hidden();
    std::map<std::size_t, std::size_t> position;
    for (const auto& [m, p] : kept) position.emplace(m, p);
    d->layers.reserve(l_count);
    // Every checkpoint layer advances the bar, the skipped ones too.
    utils::with_progress_bar(std::move(numbers), hidden)->for_each([&](std::size_t m) {
        const auto it = position.find(m);
        if (it != position.end()) d->layers.push_back(layer_new(build, m, it->second));
    });

    d->norm = layers::load_rms_norm_optional_scale(h, c.rms_norm_eps, true,
                                                   models::on_non_mapped_device(ctx, vb.push_prefix("norm"), false));
    if (c.tie_word_embeddings) {
        // The block quantisers widen a narrow table row by row; other targets get it widened whole.
        const bool by_rows = isq && isq->ty && velto_nimbrel_quant::is_ggml_isq_type(*isq->ty);
        const Tensor table = d->embed_tokens.row_dtype && !by_rows
                                 ? d->embed_tokens.embeddings.to_dtype(*d->embed_tokens.row_dtype)
                                 : d->embed_tokens.embeddings;
        const Tensor w = ctx.mapper ? ctx.mapper->move_to_non_mapped_device(table, ctx.loading_isq)
                                    : table.to_device(ctx.real_device);
        d->lm_head = velto_nimbrel_quant::apply_immediate_isq(w, std::nullopt);
    } else {
        d->lm_head = velto_nimbrel_quant::ReplicatedLayer::create(
            h, c.vocab_size, q, false, models::on_non_mapped_device(ctx, vb.push_prefix("lm_head"), ctx.loading_isq));
    }
    d->per_layer_model_projection = velto_nimbrel_quant::ReplicatedLayer::new_matformer(
        h, n0 * pl, sliced.kept_layer_indices, n0, q, false,
        models::on_non_mapped_device(ctx, vb.push_prefix("per_layer_model_projection"), ctx.loading_isq));
    d->per_layer_projection_norm = layers::load_rms_norm_optional_scale(
        pl, c.rms_norm_eps, true, models::on_non_mapped_device(ctx, vb.push_prefix("per_layer_projection_norm"), false));
    for (std::size_t j = 0; j + 1 < c.altup_num_inputs; ++j) {
        for (auto [list, name] : {std::pair{&d->altup_projections, "altup_projections"},
                                  std::pair{&d->altup_unembed_projections, "altup_unembed_projections"}})
            list->push_back(velto_nimbrel_quant::ReplicatedLayer::create(
                h, h, q, false,
                models::on_non_mapped_device(ctx, vb.push_prefix(name).push_prefix_index(j), ctx.loading_isq)));
    }
    d->cache = std::make_unique<kv_cache::ModelCache>(kv_cache::NormalCache::from_layer_types(cache_layer_kinds(c)));
    d->shape = ModelShape(ModelShapeRecord{.sliding_window = c.sliding_window,
                                           .latent_kv_dims = std::nullopt,
                                           .max_seq_len = max_pos,
                                           .num_layers = l_count,
                                           .hidden_size = h,
                                           .kv_head_count = std::max<std::size_t>(c.num_key_value_heads, 1),
                                           .attn_head_count = c.num_attention_heads,
                                           .key_width = dh,
                                           .value_width = dh});
    d->mapper = std::move(ctx.mapper);
    d->device = ctx.real_device;
    d->max_seq_len = max_pos;
    d->sliding_window = c.sliding_window;
    d->final_logit_softcapping = c.final_logit_softcapping;
    d->per_layer_projection_scale = 1.0 / std::sqrt(static_cast<double>(h));
    d->hidden_size_per_layer_input = pl;
    d->config = c;
    return d;
}

Tensor Gemma3nTextDecoder::per_layer_inputs(const Tensor& per_layer_token_ids, const Tensor& input_embeds) const {
    const std::size_t l_count = layers.size(), pl = hidden_size_per_layer_input;
    std::vector<std::size_t> target = per_layer_token_ids.shape().dims();
    target.push_back(l_count);
    target.push_back(pl);
    Tensor e = embed_tokens_per_layer.forward(per_layer_token_ids.to_device(tensor::Device::cpu())).reshape(Shape(target));
    e = e.to_device(per_layer_token_ids.device());
    const Tensor proj = per_layer_model_projection->forward_with_act_cast(input_embeds);
    std::vector<std::size_t> rs = input_embeds.shape().dims();
    rs.pop_back();
    rs.push_back(l_count);
    rs.push_back(pl);
    Tensor r = as((f32(proj) * per_layer_projection_scale).reshape(Shape(rs)), proj.dtype()).contiguous();
    r = layers::rms_norm_forward(per_layer_projection_norm, r);
    return as(as((f32(r) + f32(e)) * per_layer_input_scale, r.dtype()), input_embeds.dtype());
}

Tensor Gemma3nTextDecoder::forward(const Tensor& input_ids, const Tensor& per_layer_token_ids,
                                   const Tensor& input_embeds, const std::vector<std::size_t>& seqlen_offsets,
                                   ContextLens context_lens) const {
    const Tensor inputs = per_layer_inputs(per_layer_token_ids, input_embeds);
    auto guard = cache->normal();
    const kv_cache::NormalCachePastLength past(*guard);
    const AttentionMask full_mask = layers_masker::make_causal_mask(input_ids, past, input_embeds.dtype(), std::nullopt);
    const AttentionMask sliding_mask =
        layers_masker::make_causal_mask(input_ids, past, input_embeds.dtype(), sliding_window);

    const Tensor eps = tensor::full(1e-8, Shape{1}, DType::F32, input_embeds.device());
    // y rescaled to the RMS `target`, in y's dtype.
    auto match_rms = [&](const Tensor& y, const Tensor& target) {
        return as(f32(y) * (target / tensor::maximum(rms_f32(y), eps)), y.dtype());
    };
    const Tensor t0 = rms_f32(input_embeds);
    std::vector<Tensor> copies{input_embeds};
    for (const auto& p : altup_projections) copies.push_back(match_rms(p->forward_with_act_cast(input_embeds), t0));
    Tensor x = tensor::stack(copies, 0);

    std::vector<kv_cache::KvCache>& caches = guard->caches;
    if (caches.size() < layers.size()) base::panic("the KV cache has fewer layers than the model");
    for (std::size_t i = 0; i < layers.size(); ++i) {
        if (mapper) x = mapper->map_to_layer_device(x, i);
        const Tensor input = inputs.narrow(2, i, 1).squeeze(2).to_device(x.device());
        x = layers[i].forward(x, input, full_mask, sliding_mask, seqlen_offsets, caches);
    }
    x = x.to_device(device);

    const std::size_t k = x.dim(0);
    const Tensor x0 = x.get(0);
    const Tensor t = rms_f32(x0);
    std::vector<Tensor> outs{x0};
    for (std::size_t j = 0; j < altup_unembed_projections.size(); ++j) {
        if (j + 1 >= k) throw base::Error("AltUp stream " + std::to_string(j + 1) + " is missing from " + std::to_string(k));
        outs.push_back(match_rms(altup_unembed_projections[j]->forward_with_act_cast(x.get(j + 1)), t));
    }
    Tensor hs = as(tensor::mean(f32(tensor::stack(outs, 0)), {0}, false), x.dtype());
    hs = layers::rms_norm_forward(norm, hs);
    hs = pipeline::select_context_logits(hs, std::move(context_lens));
    Tensor logits = lm_head->forward_with_act_cast(hs.contiguous());
    if (final_logit_softcapping) {
        const double cap = *final_logit_softcapping;
        logits = as(tensor::tanh(f32(logits) * (1.0 / cap)) * cap, logits.dtype());
    }
    return logits;
}

}  // namespace velto_nimbrel_core::vision_models::gemma3n
