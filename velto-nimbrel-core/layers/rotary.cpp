#include "velto-nimbrel-core/layers/rotary.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/ops.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velto_nimbrel_core::layers {

using tensor::DType;
using tensor::Tensor;

namespace {

// Positions 0 .. n - 1 as an F32 column [n, 1].
Tensor position_column(std::size_t n, const tensor::Device& device) {
    std::vector<float> p(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<float>(static_cast<std::uint32_t>(i));
    return tensor::from_vector(p, {n, 1}, device);
}

// positions × inv_freq: F32 [max_position_embeddings, n].
Tensor angles(const std::vector<float>& inv_freq, std::size_t max_pos, const tensor::Device& device) {
    return tensor::matmul(position_column(max_pos, device), tensor::from_vector(inv_freq, {1, inv_freq.size()}, device));
}

// Single-precision inverse frequencies 1 / base^((float)2j / (float)dim).
std::vector<float> plain_inv_freq(float base, std::size_t dim, std::size_t n) {
    std::vector<float> f(n);
    for (std::size_t j = 0; j < n; ++j)
        f[j] = 1.0f / std::pow(base, static_cast<float>(2 * j) / static_cast<float>(dim));
    return f;
}

std::size_t ceil_half(std::size_t d) { return d - d / 2; }

std::size_t head_dim_of(std::size_t hidden_size, std::size_t heads) {
    if (heads == 0) throw base::Error("num_attention_heads must be greater than 0");
    return hidden_size / heads;
}

// Truncation toward zero with saturation.
std::size_t saturating_size(double x) {
    if (!(x > 0)) return 0;
    if (x >= static_cast<double>(std::numeric_limits<std::size_t>::max())) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(x);
}

Tensor rotate(const Tensor& x, const Tensor& cos, const Tensor& sin, bool neox) {
    return neox ? tensor::rope(x.contiguous(), cos, sin) : tensor::rope_i(x.contiguous(), cos, sin);
}

// The factors a list must provide; refuses reading past its end.
void require_factors(const std::vector<double>& f, std::size_t n, const char* which) {
    if (f.size() < n)
        throw base::Error(fmt::format("{} rescale factors: {} given, {} needed", which, f.size(), n));
}

std::size_t max_of(const std::vector<std::size_t>& v) {
    if (v.empty()) throw base::Error("sequence positions must not be empty");
    return *std::max_element(v.begin(), v.end());
}

// The partial rotation: the first 2·width elements rotate, the rest pass.
QkPair rotate_partial(const Tensor& cos, const Tensor& sin, const Tensor& q, const Tensor& k,
                      const std::vector<std::size_t>& offsets) {
    const std::size_t r = 2 * cos.dim(-1);
    const auto [qr, kr] = apply_rotary_tables(cos, sin, q.narrow(-1, 0, r), k.narrow(-1, 0, r), offsets, true);
    const Tensor qo = tensor::cat({qr, q.narrow(-1, r, q.dim(-1) - r)}, -1).contiguous();
    const Tensor ko = tensor::cat({kr, k.narrow(-1, r, k.dim(-1) - r)}, -1).contiguous();
    return {qo, ko};
}

}  // namespace

Tensor apply_rotary_tables_one(const Tensor& cos, const Tensor& sin, const Tensor& x,
                               const std::vector<std::size_t>& offsets, bool neox) {
    const std::size_t t = x.dims4()[2];
    if (offsets.size() == 1)
        return rotate(x, cos.narrow(0, offsets[0], t), sin.narrow(0, offsets[0], t), neox);
    std::vector<Tensor> rows;
    for (std::size_t i = 0; i < offsets.size(); ++i)
        rows.push_back(rotate(x.get(i).unsqueeze(0), cos.narrow(0, offsets[i], t), sin.narrow(0, offsets[i], t), neox));
    return tensor::cat(rows, 0);
}

QkPair apply_rotary_tables(const Tensor& cos, const Tensor& sin, const Tensor& q, const Tensor& k,
                           const std::vector<std::size_t>& offsets, bool neox) {
    const std::size_t t = q.dims4()[2];
    k.dims4();
    if (offsets.size() == 1) {
        const Tensor c = cos.narrow(0, offsets[0], t), s = sin.narrow(0, offsets[0], t);
        Tensor qo = rotate(q, c, s, neox);
        return {qo, rotate(k, c, s, neox)};
    }
    std::vector<Tensor> qs, ks;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        const Tensor c = cos.narrow(0, offsets[i], t), s = sin.narrow(0, offsets[i], t);
        qs.push_back(rotate(q.get(i).unsqueeze(0), c, s, neox));
        ks.push_back(rotate(k.get(i).unsqueeze(0), c, s, neox));
    }
    return {tensor::cat(qs, 0), tensor::cat(ks, 0)};
}

RotaryEmbedding RotaryEmbedding::from_inv_freq(const std::vector<float>& inv_freq, std::size_t max_pos,
                                               const tensor::Device& device, bool neox_layout, DType dtype) {
    const Tensor freqs = angles(inv_freq, max_pos, device);
    RotaryEmbedding r;
    r.sin = tensor::sin(freqs).to_dtype(dtype);
    r.cos = tensor::cos(freqs).to_dtype(dtype);
    r.neox_layout = neox_layout;
    return r;
}

RotaryEmbedding RotaryEmbedding::create(float base, std::size_t head_dim, std::size_t max_pos,
                                        const tensor::Device& device, bool neox_layout, DType dtype) {
    return from_inv_freq(plain_inv_freq(base, head_dim, ceil_half(head_dim)), max_pos, device, neox_layout, dtype);
}

namespace {

std::vector<float> llama3_remap(std::vector<float> freq, float factor, float low, float high, float orig) {
    const float low_wavelen = orig / low, high_wavelen = orig / high;
    for (auto& f : freq) {
        const float wavelen = 6.2831855f / f;
        if (wavelen < high_wavelen) continue;
        if (wavelen > low_wavelen) {
            f = f / factor;
            continue;
        }
        const float smooth = (orig / wavelen - low) / (high - low);
        f = ((1 - smooth) * f) / factor + smooth * f;
    }
    return freq;
}

}  // namespace

RotaryEmbedding RotaryEmbedding::create_llama3(DType dtype, float theta, std::size_t hidden_size, std::size_t heads,
                                               std::size_t max_pos, const std::optional<Llama3Scaling>& scaling,
                                               const tensor::Device& device, bool neox_layout) {
    const std::size_t head_dim = head_dim_of(hidden_size, heads);
    if (!scaling || scaling->kind == Llama3Scaling::Kind::Default)
        return create(theta, head_dim, max_pos, device, neox_layout, dtype);
    const float factor = scaling->factor.value_or(1.0f);
    std::vector<float> freq = plain_inv_freq(theta, head_dim, ceil_half(head_dim));
    if (scaling->kind == Llama3Scaling::Kind::Linear) {
        for (auto& f : freq) f = f / factor;
        return from_inv_freq(freq, max_pos, device, neox_layout, dtype);
    }
    if (!scaling->low_freq_factor) throw base::Error("low_freq_factor is required");
    if (!scaling->high_freq_factor) throw base::Error("high_freq_factor is required");
    if (!scaling->original_max_position_embeddings) throw base::Error("original_max_position_embeddings is required");
    freq = llama3_remap(freq, factor, *scaling->low_freq_factor, *scaling->high_freq_factor,
                        static_cast<float>(*scaling->original_max_position_embeddings));
    return from_inv_freq(freq, max_pos, device, neox_layout, dtype);
}

RotaryEmbedding RotaryEmbedding::create_mllama(DType dtype, float theta, std::size_t hidden_size, std::size_t heads,
                                               std::size_t max_pos, const std::optional<Llama3Scaling>& scaling,
                                               const char* kind_name, const tensor::Device& device, bool neox_layout) {
    const std::size_t head_dim = head_dim_of(hidden_size, heads);
    if (!scaling || scaling->kind == Llama3Scaling::Kind::Default)
        return create(theta, head_dim, max_pos, device, neox_layout, dtype);
    if (scaling->kind != Llama3Scaling::Kind::Llama3)
        throw base::Error(std::string("MLlama doesn't support any other RoPE type than `llama3`, got ") + kind_name);
    if (!scaling->factor) throw base::Error("MLlama Llama3 RoPE needs `factor` parameter.");
    if (!scaling->low_freq_factor) throw base::Error("MLlama Llama3 RoPE needs `low_freq_factor` parameter.");
    if (!scaling->high_freq_factor) throw base::Error("MLlama Llama3 RoPE needs `high_freq_factor` parameter.");
    const auto freq = llama3_remap(plain_inv_freq(theta, head_dim, ceil_half(head_dim)), *scaling->factor,
                                   *scaling->low_freq_factor, *scaling->high_freq_factor,
                                   static_cast<float>(scaling->original_max_position_embeddings.value_or(0)));
    return from_inv_freq(freq, max_pos, device, neox_layout, dtype);
}

QkPair RotaryEmbedding::forward(const Tensor& q, const Tensor& k, const std::vector<std::size_t>& offsets) const {
    return apply_rotary_tables(cos, sin, q, k, offsets, neox_layout);
}
Tensor RotaryEmbedding::forward_one(const Tensor& x, const std::vector<std::size_t>& offsets) const {
    return apply_rotary_tables_one(cos, sin, x, offsets, neox_layout);
}

DiaRotaryEmbedding DiaRotaryEmbedding::create(float min_timescale, float max_timescale, std::size_t dims,
                                              const tensor::Device& device, DType dtype) {
    if (dims % 2 != 0) base::panic("the speech model's rotary needs an even embedding size");
    std::vector<float> ts(dims / 2);
    const float ratio = max_timescale / min_timescale;
    for (std::size_t i = 0; i < ts.size(); ++i) {
        const float fraction = static_cast<float>(i) * 2.0f / static_cast<float>(dims);
        ts[i] = std::pow(ratio, fraction) * min_timescale;
    }
    return {tensor::from_vector(ts, {ts.size()}, device), dtype};
}

Tensor DiaRotaryEmbedding::forward(const Tensor& x, const Tensor& positions) const {
    const Tensor ang = positions.unsqueeze(-1).unsqueeze(-1) / timescale;
    const Tensor s = tensor::sin(ang).to_dtype(dtype), c = tensor::cos(ang).to_dtype(dtype);
    const std::size_t half = x.dim(-1) / 2;
    const Tensor x1 = x.narrow(-1, 0, half), x2 = x.narrow(-1, half, half);
    return tensor::cat({x1 * c - x2 * s, x2 * c + x1 * s}, -1);
}

PhiRotaryEmbedding PhiRotaryEmbedding::new_unscaled(const PhiRopeSettings& s, DType dtype,
                                                    const tensor::Device& device) {
    const std::size_t rdim = saturating_size(std::floor(s.partial_rotary_factor.value_or(1.0) * s.head_dim));
    const std::size_t n = ceil_half(rdim);
    std::vector<float> inv(n);
    for (std::size_t i = 0; i < n; ++i)
        inv[i] = 1.0f / static_cast<float>(std::pow(s.base, static_cast<double>(2 * i) / static_cast<double>(rdim)));
    const Tensor f = angles(inv, s.max_position_embeddings, device);
    PhiRotaryEmbedding r;
    r.short_sin = tensor::sin(f).to_dtype(dtype);
    r.short_cos = tensor::cos(f).to_dtype(dtype);
    r.original_max_position_embeddings = s.original_max_position_embeddings;
    return r;
}

PhiRotaryEmbedding PhiRotaryEmbedding::new_classic(const std::vector<double>& short_factor,
                                                   const std::vector<double>& long_factor, PhiScalingType type,
                                                   const PhiRopeSettings& s, DType dtype, const tensor::Device& device) {
    const std::size_t rdim = saturating_size(std::floor(s.partial_rotary_factor.value_or(1.0) * s.head_dim));
    const std::size_t n = ceil_half(rdim);
    const double scale = static_cast<double>(s.max_position_embeddings) / s.original_max_position_embeddings;
    double factor = 1.0;
    if (scale > 1.0) {
        if (type == PhiScalingType::Su)
            factor = std::sqrt(1 + std::log(scale) / std::log(static_cast<double>(s.original_max_position_embeddings)));
        else if (type == PhiScalingType::Yarn)
            factor = 0.1 * std::log(scale) + 1;
        else
            throw base::Error("Expected either `su` or `yarn` RoPE");
    }
    require_factors(long_factor, n, "long");
    require_factors(short_factor, n, "short");
    auto inv = [&](const std::vector<double>& fac) {
        std::vector<float> out(n);
        for (std::size_t i = 0; i < n; ++i)
            out[i] = static_cast<float>(1.0 / (std::pow(s.base, static_cast<double>(2 * i) / rdim) * fac[i]));
        return out;
    };
    const Tensor fl = angles(inv(long_factor), s.max_position_embeddings, device);
    const Tensor fs = angles(inv(short_factor), s.max_position_embeddings, device);
    PhiRotaryEmbedding r;
    r.long_sin = (tensor::sin(fl) * factor).to_dtype(dtype);
    r.long_cos = (tensor::cos(fl) * factor).to_dtype(dtype);
    r.short_sin = (tensor::sin(fs) * factor).to_dtype(dtype);
    r.short_cos = (tensor::cos(fs) * factor).to_dtype(dtype);
    r.original_max_position_embeddings = s.original_max_position_embeddings;
    return r;
}

PhiRotaryEmbedding PhiRotaryEmbedding::new_scaled_mscales(const std::vector<double>& short_factor,
                                                          const std::vector<double>& long_factor, PhiScalingType type,
                                                          double long_mscale, double short_mscale,
                                                          const PhiRopeSettings& s, DType dtype,
                                                          const tensor::Device& device) {
    if (type != PhiScalingType::Su)
        throw base::Error("Scaled Phi3 RoPE (non-classic scaled, with mscales) must have type `su`/`longrope`.");
    const std::size_t rdim = saturating_size(std::floor(s.partial_rotary_factor.value_or(1.0) * s.head_dim));
    const std::size_t expected = rdim / 2, n = ceil_half(rdim);
    if (short_factor.size() != expected)
        throw base::Error(fmt::format("Misaligned length {}, expected {} for `su`/`longrope` short rescale factors",
                                      short_factor.size(), expected));
    if (long_factor.size() != expected)
        throw base::Error(fmt::format("Misaligned length {}, expected {} for `su`/`longrope` long rescale factors",
                                      long_factor.size(), expected));
    if (rdim % 2 != 0) throw base::Error("Scaled Phi3 RoPE needs an even rotary dimension");
    auto inv = [&](const std::vector<double>& fac) {
        std::vector<float> out(n);
        for (std::size_t i = 0; i < n; ++i)
            out[i] = 1.0f / static_cast<float>(std::pow(s.base, static_cast<double>(2 * i) / rdim) * fac[i]);
        return out;
    };
    const Tensor fs = angles(inv(short_factor), s.max_position_embeddings, device);
    const Tensor fl = angles(inv(long_factor), s.max_position_embeddings, device);
    PhiRotaryEmbedding r;
    r.short_sin = tensor::sin(fs).to_dtype(dtype) * short_mscale;
    r.short_cos = tensor::cos(fs).to_dtype(dtype) * short_mscale;
    r.long_sin = tensor::sin(fl).to_dtype(dtype) * long_mscale;
    r.long_cos = tensor::cos(fl).to_dtype(dtype) * long_mscale;
    r.original_max_position_embeddings = s.original_max_position_embeddings;
    return r;
}

QkPair PhiRotaryEmbedding::forward(const Tensor& q, const Tensor& k, const std::vector<std::size_t>& offsets,
                                   const std::vector<std::size_t>& sequence_positions) const {
    const bool use_long = long_cos && max_of(sequence_positions) + 1 > original_max_position_embeddings;
    const Tensor& c = use_long ? *long_cos : short_cos;
    const Tensor& s = use_long ? *long_sin : short_sin;
    if (2 * c.dim(-1) == q.dims4()[3]) return apply_rotary_tables(c, s, q, k, offsets, true);
    return rotate_partial(c, s, q, k, offsets);
}

GptOssRotaryEmbedding gpt_oss_rotary_embedding_new(double base, std::size_t dim, std::size_t max_pos, double factor,
                                                   std::size_t orig, double beta_fast, double beta_slow, bool truncate,
                                                   const tensor::Device& device, DType dtype) {
    const double pi = 3.141592653589793, d = static_cast<double>(dim);
    auto corr = [&](double r) { return d * std::log(static_cast<double>(orig) / (r * 2 * pi)) / (2 * std::log(base)); };
    double low = corr(beta_fast), high = corr(beta_slow);
    if (truncate) {
        low = std::floor(low);
        high = std::ceil(high);
    }
    const double low_c = std::max(low, 0.0), high_c = std::min(high, d - 1);
    double range = high_c - low_c;
    if (std::abs(range) < 0.001) range = 0.001;
    std::vector<float> inv(dim / 2);
    for (std::size_t j = 0; j < inv.size(); ++j) {
        const double extra = 1.0 / std::pow(base, static_cast<double>(2 * j) / d), interp = extra / factor;
        const double ramp = std::min(1.0, std::max(0.0, (static_cast<double>(j) - low_c) / range));
        inv[j] = static_cast<float>((1 - ramp) * extra + ramp * interp);
    }
    const float table_scale = static_cast<float>(0.1 * std::log(factor) + 1.0);
    const Tensor f = angles(inv, max_pos, device);
    return {(tensor::cos(f) * table_scale).to_dtype(dtype), (tensor::sin(f) * table_scale).to_dtype(dtype), table_scale};
}

QkPair gpt_oss_rotary_apply(const GptOssRotaryEmbedding& rope, const Tensor& q, const Tensor& k,
                            const std::vector<std::size_t>& offsets) {
    return apply_rotary_tables(rope.cos, rope.sin, q, k, offsets, true);
}

Phi4MMRotaryEmbedding phi4mm_rotary_embedding_new(DType dtype, const Phi4MMRopeSettings& cfg,
                                                  const tensor::Device& device) {
    const std::size_t head_dim = head_dim_of(cfg.hidden_size, cfg.num_attention_heads);
    const std::size_t rdim = saturating_size(static_cast<double>(head_dim) * cfg.partial_rotary_factor);
    const std::size_t n = ceil_half(rdim);
    auto power = [&](std::size_t i) { return std::pow(cfg.rope_theta, static_cast<double>(2 * i) / rdim); };
    Phi4MMRotaryEmbedding r;
    r.original_max_position_embeddings = cfg.original_max_position_embeddings;
    if (!cfg.longrope_factors) {
        std::vector<float> inv(n);
        for (std::size_t i = 0; i < n; ++i) inv[i] = 1.0f / static_cast<float>(power(i));
        const Tensor f = angles(inv, cfg.max_position_embeddings, device);
        r.short_sin = tensor::sin(f).to_dtype(dtype);
        r.short_cos = tensor::cos(f).to_dtype(dtype);
        return r;
    }
    const double ratio =
        static_cast<double>(cfg.max_position_embeddings) / static_cast<double>(cfg.original_max_position_embeddings);
    const double scale =
        ratio <= 1.0 ? 1.0
                     : std::sqrt(1 + std::log(ratio) / std::log(static_cast<double>(cfg.original_max_position_embeddings)));
    auto pair = [&](const std::vector<double>& fac, const char* which) {
        require_factors(fac, n, which);
        std::vector<float> inv(n);
        for (std::size_t i = 0; i < n; ++i) inv[i] = 1.0f / static_cast<float>(power(i) * fac[i]);
        const Tensor f = angles(inv, cfg.max_position_embeddings, device);
        return std::make_pair(tensor::sin(f).to_dtype(dtype) * scale, tensor::cos(f).to_dtype(dtype) * scale);
    };
    std::tie(r.short_sin, r.short_cos) = pair(cfg.longrope_factors->first, "short");
    auto [ls, lc] = pair(cfg.longrope_factors->second, "long");
    r.long_sin = ls;
    r.long_cos = lc;
    return r;
}

QkPair phi4mm_rotary_apply(const Phi4MMRotaryEmbedding& rope, const Tensor& q, const Tensor& k,
                           const std::vector<std::size_t>& offsets, const std::vector<std::size_t>& sequence_positions) {
    q.dims4();
    const bool use_long =
        rope.long_cos && max_of(sequence_positions) + 1 > rope.original_max_position_embeddings;
    return rotate_partial(use_long ? *rope.long_cos : rope.short_cos, use_long ? *rope.long_sin : rope.short_sin, q, k,
                          offsets);
}

namespace {

Tensor mrope_inv_freq(float base, std::size_t dim, const tensor::Device& device) {
    const auto f = plain_inv_freq(base, dim, ceil_half(dim));
    return tensor::from_vector(f, {f.size()}, device);
}

// freqs (3, batch, seq, n) from position ids (3, batch, seq).
Tensor mrope_angles(const Tensor& inv_freq, const Tensor& position_ids) {
    const std::size_t n = inv_freq.dim(0);
    const std::size_t batch = position_ids.dim(1);
    const Tensor f = inv_freq.reshape({1, 1, n, 1}).broadcast_as({3, batch, n, 1}).contiguous();
    const Tensor p = position_ids.unsqueeze(2).to_dtype(DType::F32);
    return tensor::matmul(f, p).transpose(2, 3);
}

}  // namespace

MultimodalRotaryEmbedding MultimodalRotaryEmbedding::create(float base, std::size_t dim, const tensor::Device& device,
                                                            std::vector<std::uint64_t> section) {
    if (section.size() < 3)
        throw base::Error(fmt::format("mrope_section must hold 3 entries, got {}", section.size()));
    MultimodalRotaryEmbedding r;
    r.inv_freq = mrope_inv_freq(base, dim, device);
    const std::size_t half = dim / 2;
    for (std::size_t row : {std::size_t{1}, std::size_t{2}}) {
        std::vector<std::uint32_t> cols;
        for (std::uint64_t i = 0; i < section[row]; ++i) {
            const std::uint64_t c = row + 3 * i;
            if (c < half) cols.push_back(static_cast<std::uint32_t>(c));
        }
        if (!cols.empty()) r.section_indices.emplace_back(tensor::from_vector(cols, {cols.size()}, device), row);
    }
    return r;
}

QkPair MultimodalRotaryEmbedding::forward(const Tensor& position_ids, DType dtype) const {
    const Tensor freqs = mrope_angles(inv_freq, position_ids);
    Tensor out = freqs.get(0).contiguous();
    const std::size_t b = out.dim(0), s = out.dim(1);
    for (const auto& [cols, row] : section_indices) {
        const std::size_t k = cols.dim(0);
        const Tensor ids = cols.reshape({1, 1, k}).broadcast_as({b, s, k}).contiguous();
        const Tensor src = tensor::gather(freqs.get(row).contiguous(), ids, 2);
        // Scatter by replacing: out has zeros added where src goes after the columns are cleared.
        const Tensor cleared = tensor::scatter_add(out, ids, tensor::neg(tensor::gather(out, ids, 2)), 2);
        out = tensor::scatter_add(cleared, ids, src, 2);
    }
    return {tensor::cos(out).to_dtype(dtype).contiguous(), tensor::sin(out).to_dtype(dtype).contiguous()};
}

SectionedRotaryEmbedding SectionedRotaryEmbedding::create(float base, std::size_t dim, const tensor::Device& device,
                                                          std::vector<std::uint64_t> section) {
    return {std::move(section), mrope_inv_freq(base, dim, device)};
}

QkPair SectionedRotaryEmbedding::forward(const Tensor& position_ids, DType dtype) const {
    const Tensor freqs = mrope_angles(inv_freq, position_ids);
    auto table = [&](const Tensor& t) {
        std::vector<Tensor> parts;
        std::size_t start = 0;
        for (std::size_t i = 0; i < mrope_section.size(); ++i) {
            parts.push_back(t.narrow(-1, start, mrope_section[i]).get(i % 3));
            start += mrope_section[i];
        }
        Tensor c = tensor::cat(parts, -1);
        if (c.dim(0) == 1) c = c.squeeze(0);
        return c.to_dtype(dtype).contiguous();
    };
    return {table(tensor::cos(freqs)), table(tensor::sin(freqs))};
}

void apply_rotary_cos_sin(const QkPair& cos_sin, Tensor& q, Tensor& k) {
    q = tensor::rope(q.contiguous(), cos_sin.first, cos_sin.second);
    k = tensor::rope(k.contiguous(), cos_sin.first, cos_sin.second);
}

DeepSeekRotaryEmbedding DeepSeekRotaryEmbedding::create(const DeepSeekRotaryConfig& cfg, DType dtype,
                                                        const tensor::Device& device) {
    if (cfg.linear_or_dynamic) throw base::Error("linear and dynamic rope are not implemented yet!");
    const std::size_t d = cfg.qk_rope_head_dim, n = ceil_half(d);
    const std::vector<float> extra = plain_inv_freq(cfg.rope_theta, d, n);
    if (!cfg.yarn) {
        const Tensor f = angles(extra, cfg.max_position_embeddings, device);
        return {tensor::sin(f).to_dtype(dtype), tensor::cos(f).to_dtype(dtype)};
    }
    const DeepSeekYarn& y = *cfg.yarn;
    const float df = static_cast<float>(d), orig = static_cast<float>(y.original_max_position_embeddings);
    const std::size_t half = d / 2;
    if (half != n) throw base::Error("DeepSeek YaRN rotary needs an even qk_rope_head_dim");
    const float pi = 3.1415927f;
    auto corr = [&](float r) {
        return std::log(orig / ((r + r) * pi)) * df / (std::log(cfg.rope_theta) + std::log(cfg.rope_theta));
    };
    float low = std::floor(corr(y.beta_fast)), high = std::ceil(corr(y.beta_slow));
    low = std::max(low, 0.0f);
    high = std::min(high, df - 1);
    if (low == high) high += 0.001f;
    const double inv_range = 1.0 / (static_cast<double>(high) - static_cast<double>(low));
    std::vector<float> inv(n);
    for (std::size_t i = 0; i < n; ++i) {
        float ramp = (static_cast<float>(i) - low) * static_cast<float>(inv_range);
        ramp = std::min(1.0f, std::max(0.0f, ramp));
        const float mask = 1 - ramp;
        const float inter = 1.0f / (std::pow(cfg.rope_theta, static_cast<float>(2 * i) / df) * y.factor);
        inv[i] = inter * (1 - mask) + extra[i] * mask;
    }
    float s = 1.0f;
    if (y.factor > 1)
        s = (y.mscale * 0.1f * std::log(y.factor) + 1) / (y.mscale_all_dim * 0.1f * std::log(y.factor) + 1);
    const Tensor f = angles(inv, cfg.max_position_embeddings, device);
    return {(tensor::sin(f) * s).to_dtype(dtype), (tensor::cos(f) * s).to_dtype(dtype)};
}

QkPair DeepSeekRotaryEmbedding::forward(const Tensor& q, const Tensor& k, const std::vector<std::size_t>& offsets) const {
    return apply_rotary_tables(cos, sin, q, k, offsets, false);
}

}  // namespace velto_nimbrel_core::layers
