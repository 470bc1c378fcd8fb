#pragma once
// Tiny random GGUF text models (the Llama, Qwen, Phi-2, Phi-3 and StarCoder2
// layouts, chosen by the architecture) and a naive F32
// forward over their dequantised weights: plain loops, the whole sequence
// recomputed for every token, no cache.

#include "tools/gguf_writer/gguf_writer.hpp"
#include "velto-nimbrel-core/gguf/content.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/indexing.hpp"
#include "platform/tensor/quantized/gguf.hpp"
#include "platform/tensor/tensor.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

namespace tiny_text_model {

using tensor::GgmlDType;
using tensor::GgufValue;

struct Options {
    std::string arch = "llama";
    std::uint64_t seed = 1;
    GgmlDType matrices = GgmlDType::Q8_0;
    GgmlDType embedding = GgmlDType::Q8_0;
    GgmlDType head = GgmlDType::Q8_0;
    bool tied = false;
    bool qkv_bias = false;
    bool qk_norm = false;
    std::uint32_t experts = 0;  // packed experts when 2 or more
    std::uint32_t experts_used = 0;
    std::uint32_t layers = 2;
    std::uint32_t hidden = 256;
    std::uint32_t ffn = 512;
    std::uint32_t heads = 4;
    std::uint32_t kv_heads = 2;
    std::uint32_t head_dim = 0;  // written as the key and value lengths when set
    std::uint32_t vocab = 320;
    std::map<std::string, GgufValue> set;  // metadata (full keys) replaced or added
    std::set<std::string> drop;            // metadata keys and tensors left out
};

// `name` in a per-process folder "pv_<tag>_<pid>" below the temp directory.
inline std::filesystem::path temp_file(const std::string& tag, const std::string& name) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / fmt::format("pv_{}_{}", tag, ::getpid());
    std::filesystem::create_directories(dir);
    return dir / name;
}

// The model `from` builds out of the file at `path` on the CPU in F32, with no mapper.
template <typename From, typename Attention>
auto build_on_cpu(const std::filesystem::path& path, From&& from, Attention attention) {
    auto files = velto_nimbrel_core::gguf::open_gguf_shards({path});
    return from({files.content, tensor::Device::cpu(), nullptr, attention, tensor::DType::F32});
}

inline tensor::Tensor normal(std::mt19937_64& g, std::vector<std::size_t> dims, float std) {
    std::normal_distribution<float> d(0.f, std);
    std::size_t n = 1;
    for (auto x : dims) n *= x;
    std::vector<float> v(n);
    for (auto& x : v) x = d(g);
    return tensor::from_vector(v, tensor::Shape(dims));
}

inline void write(const std::filesystem::path& path, const Options& o) {
    std::mt19937_64 g(o.seed);
    gguf_writer::GgufWriter w;
    std::map<std::string, GgufValue> md;
    std::vector<std::string> order;
    auto key = [&](std::string k, GgufValue v) {
        order.push_back(k);
        md[k] = std::move(v);
    };
    const std::string& a = o.arch;
    const std::uint32_t hd = o.head_dim ? o.head_dim : o.hidden / o.heads;
    key("general.architecture", GgufValue(a));
    if (o.head_dim) {
        key(a + ".attention.key_length", o.head_dim);
        key(a + ".attention.value_length", o.head_dim);
    }
    key(a + ".context_length", std::uint32_t{128});
    key(a + ".embedding_length", o.hidden);
    key(a + ".block_count", o.layers);
    key(a + ".feed_forward_length", o.ffn);
    key(a + ".attention.head_count", o.heads);
    key(a + ".attention.head_count_kv", o.kv_heads);
    const bool phi2 = a == "phi2", phi3 = a == "phi3", starcoder2 = a == "starcoder2";
    const bool layer_norms = phi2 || starcoder2, fused_qkv = phi2 || phi3;
    const bool biases = phi2 || starcoder2 || o.qkv_bias, gated = !(phi2 || starcoder2);
    const std::uint32_t rope_dim = phi2 ? hd / 2 : hd;
    key(a + ".rope.dimension_count", rope_dim);
    key(a + ".rope.freq_base", 10000.f);
    if (!starcoder2) key(a + ".attention.layer_norm_rms_epsilon", 1e-5f);
    if (layer_norms) key(a + ".attention.layer_norm_epsilon", 1e-5f);
    if (o.experts) {
        key(a + ".expert_count", o.experts);
        key(a + ".expert_used_count", o.experts_used);
        key(a + ".expert_feed_forward_length", o.ffn);
    }
    // An SPM vocabulary: <unk>, <s>, </s>, the 256 byte tokens, then word pieces.
    {
        std::vector<GgufValue> tokens, scores, types;
        auto tok = [&](std::string text, float score, std::int32_t type) {
            tokens.emplace_back(std::move(text));
            scores.emplace_back(score);
            types.emplace_back(type);
        };
        tok("<unk>", 0.f, 2);
        tok("<s>", 0.f, 3);
        tok("</s>", 0.f, 3);
        for (int b = 0; b < 256; ++b) tok(fmt::format("<0x{:02X}>", b), 0.f, 6);
        for (std::uint32_t i = static_cast<std::uint32_t>(tokens.size()); i < o.vocab; ++i)
            tok(fmt::format("\u2581w{}", i), -static_cast<float>(i), 1);
        key("tokenizer.ggml.model", GgufValue("llama"));
        key("tokenizer.ggml.tokens", GgufValue::array(tensor::GgufValueType::String, std::move(tokens)));
        key("tokenizer.ggml.scores", GgufValue::array(tensor::GgufValueType::F32, std::move(scores)));
        key("tokenizer.ggml.token_type", GgufValue::array(tensor::GgufValueType::I32, std::move(types)));
        key("tokenizer.ggml.bos_token_id", std::uint32_t{1});
        key("tokenizer.ggml.eos_token_id", std::uint32_t{2});
        key("tokenizer.ggml.add_bos_token", false);
    }
    for (const auto& [k, v] : o.set) {
        if (!md.count(k)) order.push_back(k);
        md[k] = v;
    }
    for (const auto& k : order)
        if (!o.drop.count(k)) w.add(k, md[k]);

    auto add = [&](const std::string& name, const tensor::Tensor& t, GgmlDType type) {
        if (!o.drop.count(name)) w.add_tensor(name, t, type);
    };
    auto norm_w = [&](std::size_t n) {
        std::uniform_real_distribution<float> d(0.8f, 1.2f);
        std::vector<float> v(n);
        for (auto& x : v) x = d(g);
        return tensor::from_vector(v, tensor::Shape{n});
    };
    const std::size_t e = o.hidden, f = o.ffn, kv = o.kv_heads * hd, qd = o.heads * hd;
    const float proj = 1.f / std::sqrt(static_cast<float>(e));
    add("token_embd.weight", normal(g, {o.vocab, e}, 1.f), o.embedding);
    auto norm = [&](const std::string& stem) {
        add(stem + ".weight", norm_w(e), GgmlDType::F32);
        if (layer_norms) add(stem + ".bias", normal(g, {e}, 0.1f), GgmlDType::F32);
    };
    auto bias = [&](const std::string& stem, std::size_t n) {
        if (biases) add(stem + ".bias", normal(g, {n}, 0.5f), GgmlDType::F32);
    };
    for (std::uint32_t l = 0; l < o.layers; ++l) {
        const std::string p = fmt::format("blk.{}.", l);
        norm(p + "attn_norm");
        if (fused_qkv) {
            const auto q = normal(g, {qd, e}, 2 * proj), k = normal(g, {kv, e}, 2 * proj), v = normal(g, {kv, e}, proj);
            add(p + "attn_qkv.weight", tensor::cat({q, k, v}, 0), o.matrices);
            bias(p + "attn_qkv", qd + 2 * kv);
        } else {
            add(p + "attn_q.weight", normal(g, {qd, e}, 2 * proj), o.matrices);
            add(p + "attn_k.weight", normal(g, {kv, e}, 2 * proj), o.matrices);
            add(p + "attn_v.weight", normal(g, {kv, e}, proj), o.matrices);
            bias(p + "attn_q", qd);
            bias(p + "attn_k", kv);
            bias(p + "attn_v", kv);
        }
        if (o.qk_norm) {
            add(p + "attn_q_norm.weight", norm_w(hd), GgmlDType::F32);
            add(p + "attn_k_norm.weight", norm_w(hd), GgmlDType::F32);
        }
        add(p + "attn_output.weight", normal(g, {e, qd}, 1.f / std::sqrt(static_cast<float>(qd))), o.matrices);
        if (phi2 || starcoder2) bias(p + "attn_output", e);
        if (!phi2) norm(p + "ffn_norm");
        const float down = 1.f / std::sqrt(static_cast<float>(f));
        if (o.experts >= 2) {
            add(p + "ffn_gate_inp.weight", normal(g, {o.experts, e}, 4 * proj), GgmlDType::F32);
            add(p + "ffn_gate_exps.weight", normal(g, {o.experts, f, e}, proj), o.matrices);
            add(p + "ffn_up_exps.weight", normal(g, {o.experts, f, e}, proj), o.matrices);
            add(p + "ffn_down_exps.weight", normal(g, {o.experts, e, f}, down), o.matrices);
        } else if (phi3) {
            add(p + "ffn_up.weight", normal(g, {2 * f, e}, proj), o.matrices);  // gate rows, then up rows
            add(p + "ffn_down.weight", normal(g, {e, f}, down), o.matrices);
        } else {
            if (gated) add(p + "ffn_gate.weight", normal(g, {f, e}, proj), o.matrices);
            add(p + "ffn_up.weight", normal(g, {f, e}, proj), o.matrices);
            add(p + "ffn_down.weight", normal(g, {e, f}, down), o.matrices);
            if (!gated) {
                bias(p + "ffn_up", f);
                bias(p + "ffn_down", e);
            }
        }
    }
    norm("output_norm");
    if (!o.tied) add("output.weight", normal(g, {o.vocab, e}, 0.5f), o.head);
    if (phi2) add("output.bias", normal(g, {o.vocab}, 0.5f), GgmlDType::F32);
    w.write(path);
}

// The naive reference, over the file's dequantised weights.
class Reference {
public:
    explicit Reference(const std::filesystem::path& path) : file_(path) {
        a_ = file_.metadata("general.architecture").to_string();
        layers_ = u32("block_count");
        heads_ = u32("attention.head_count");
        kv_ = u32("attention.head_count_kv");
        hidden_ = u32("embedding_length");
        hd_ = file_.has_metadata(a_ + ".attention.key_length") ? u32("attention.key_length") : hidden_ / heads_;
        eps_ = file_.has_metadata(a_ + ".attention.layer_norm_rms_epsilon")
                   ? file_.metadata(a_ + ".attention.layer_norm_rms_epsilon").to_f32()
                   : 0.f;
        ln_eps_ = file_.has_metadata(a_ + ".attention.layer_norm_epsilon")
                      ? file_.metadata(a_ + ".attention.layer_norm_epsilon").to_f32()
                      : eps_;
        rope_dim_ = file_.has_metadata(a_ + ".rope.dimension_count") ? u32("rope.dimension_count") : hd_;
        base_ = file_.has_metadata(a_ + ".rope.freq_base") ? file_.metadata(a_ + ".rope.freq_base").to_f32()
                                                           : (a_ == "starcoder2" ? 100000.f : 10000.f);
        experts_ = file_.has_metadata(a_ + ".expert_count") ? u32("expert_count") : 0;
        used_ = file_.has_metadata(a_ + ".expert_used_count") ? u32("expert_used_count") : 0;
        neox_ = a_ != "llama" && a_ != "mistral3";
        for (const auto& ti : file_.tensor_infos()) w_[ti.name] = file_.tensor(ti.name).dequantize().to_vec<float>();
        vocab_ = w_.at("token_embd.weight").size() / hidden_;
    }

    // Greedy continuation of `prompt`, `n` tokens.
    std::vector<std::uint32_t> greedy(std::vector<std::uint32_t> tokens, std::size_t n) const {
        std::vector<std::uint32_t> out;
        for (std::size_t i = 0; i < n; ++i) {
            const auto logits = last_logits(tokens);
            const auto best = static_cast<std::uint32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
            out.push_back(best);
            tokens.push_back(best);
        }
        return out;
    }

    std::vector<float> last_logits(const std::vector<std::uint32_t>& tokens) const {
        const std::size_t t = tokens.size(), e = hidden_;
        std::vector<std::vector<float>> x(t);
        const auto& emb = w_.at("token_embd.weight");
        for (std::size_t i = 0; i < t; ++i) x[i].assign(emb.begin() + tokens[i] * e, emb.begin() + (tokens[i] + 1) * e);
        for (std::size_t l = 0; l < layers_; ++l) {
            const std::string p = fmt::format("blk.{}.", l);
            std::vector<std::vector<float>> q(t), k(t), v(t), normed(t);
            for (std::size_t i = 0; i < t; ++i) {
                const auto h = normed[i] = norm(p + "attn_norm", x[i]);
                if (w_.count(p + "attn_qkv.weight")) {
                    const auto all = lin(p + "attn_qkv", h);
                    const std::size_t qd = heads_ * hd_, kd = kv_ * hd_;
                    q[i].assign(all.begin(), all.begin() + qd);
                    k[i].assign(all.begin() + qd, all.begin() + qd + kd);
                    v[i].assign(all.begin() + qd + kd, all.end());
                } else {
                    q[i] = lin(p + "attn_q", h);
                    k[i] = lin(p + "attn_k", h);
                    v[i] = lin(p + "attn_v", h);
                }
                if (w_.count(p + "attn_q_norm.weight") && w_.count(p + "attn_k_norm.weight")) {
                    head_norm(q[i], heads_, w_.at(p + "attn_q_norm.weight"));
                    head_norm(k[i], kv_, w_.at(p + "attn_k_norm.weight"));
                }
                rope(q[i], heads_, i);
                rope(k[i], kv_, i);
            }
            std::vector<std::vector<float>> attn(t);
            for (std::size_t i = 0; i < t; ++i) {
                std::vector<float> o(heads_ * hd_, 0.f);
                for (std::size_t h = 0; h < heads_; ++h) {
                    const std::size_t g = h / (heads_ / kv_);
                    std::vector<double> s(i + 1);
                    double mx = -1e300;
                    for (std::size_t j = 0; j <= i; ++j) {
                        double d = 0;
                        for (std::size_t c = 0; c < hd_; ++c) d += double(q[i][h * hd_ + c]) * k[j][g * hd_ + c];
                        s[j] = d / std::sqrt(double(hd_));
                        mx = std::max(mx, s[j]);
                    }
                    double z = 0;
                    for (auto& sj : s) z += (sj = std::exp(sj - mx));
                    for (std::size_t j = 0; j <= i; ++j)
                        for (std::size_t c = 0; c < hd_; ++c) o[h * hd_ + c] += float(s[j] / z * v[j][g * hd_ + c]);
                }
                attn[i] = lin(p + "attn_output", o);
            }
            // Phi-2 has no second norm: attention and feed-forward both read the first.
            const bool parallel = !w_.count(p + "ffn_norm.weight");
            for (std::size_t i = 0; i < t; ++i) {
                if (!parallel)
                    for (std::size_t c = 0; c < e; ++c) x[i][c] += attn[i][c];
                const auto h = parallel ? normed[i] : norm(p + "ffn_norm", x[i]);
                const auto f = experts_ >= 2 ? moe(p, h) : mlp(p, "", h);
                for (std::size_t c = 0; c < e; ++c) x[i][c] += f[c] + (parallel ? attn[i][c] : 0.f);
            }
        }
        const auto h = norm("output_norm", x.back());
        if (w_.count("output.weight")) return lin("output", h);
        return matvec(w_.at("token_embd.weight"), vocab_, h);
    }

private:
    std::uint32_t u32(const std::string& k) const { return file_.metadata(a_ + "." + k).to_u32(); }

    std::vector<float> rms(const std::vector<float>& x, const std::vector<float>& w) const {
        double ss = 0;
        for (float f : x) ss += double(f) * f;
        const double r = 1.0 / std::sqrt(ss / x.size() + eps_);
        std::vector<float> y(x.size());
        for (std::size_t i = 0; i < x.size(); ++i) y[i] = float(x[i] * r * w[i]);
        return y;
    }
    // A layer norm when the stem has a bias, else an RMS norm.
    std::vector<float> norm(const std::string& stem, const std::vector<float>& x) const {
        const auto bias = w_.find(stem + ".bias");
        if (bias == w_.end()) return rms(x, w_.at(stem + ".weight"));
        double mean = 0, var = 0;
        for (float f : x) mean += f;
        mean /= x.size();
        for (float f : x) var += (f - mean) * (f - mean);
        const double r = 1.0 / std::sqrt(var / x.size() + ln_eps_);
        const auto& w = w_.at(stem + ".weight");
        std::vector<float> y(x.size());
        for (std::size_t i = 0; i < x.size(); ++i) y[i] = float((x[i] - mean) * r * w[i] + bias->second[i]);
        return y;
    }
    void head_norm(std::vector<float>& x, std::size_t heads, const std::vector<float>& w) const {
        for (std::size_t h = 0; h < heads; ++h) {
            std::vector<float> part(x.begin() + h * hd_, x.begin() + (h + 1) * hd_);
            part = rms(part, w);
            std::copy(part.begin(), part.end(), x.begin() + h * hd_);
        }
    }
    static std::vector<float> matvec(const std::vector<float>& w, std::size_t rows, const std::vector<float>& x) {
        std::vector<float> y(rows);
        const std::size_t cols = x.size();
        for (std::size_t r = 0; r < rows; ++r) {
            double d = 0;
            for (std::size_t c = 0; c < cols; ++c) d += double(w[r * cols + c]) * x[c];
            y[r] = float(d);
        }
        return y;
    }
    std::vector<float> lin(const std::string& name, const std::vector<float>& x) const {
        const auto& w = w_.at(name + ".weight");
        auto y = matvec(w, w.size() / x.size(), x);
        if (auto it = w_.find(name + ".bias"); it != w_.end())
            for (std::size_t i = 0; i < y.size(); ++i) y[i] += it->second[i];
        return y;
    }
    // Pairs (2i, 2i+1) for Llama files, (i, i + r/2) for the others, over
    // the first r = rope.dimension_count features of each head.
    void rope(std::vector<float>& x, std::size_t heads, std::size_t pos) const {
        const std::size_t half = rope_dim_ / 2;
        for (std::size_t h = 0; h < heads; ++h)
            for (std::size_t i = 0; i < half; ++i) {
                const double ang = pos * std::pow(double(base_), -2.0 * i / rope_dim_);
                const std::size_t a = h * hd_ + (neox_ ? i : 2 * i), b = h * hd_ + (neox_ ? i + half : 2 * i + 1);
                const double x0 = x[a], x1 = x[b];
                x[a] = float(x0 * std::cos(ang) - x1 * std::sin(ang));
                x[b] = float(x0 * std::sin(ang) + x1 * std::cos(ang));
            }
    }
    // SiLU-gated; Phi-3's gate and up rows share "ffn_up"; GELU (tanh form) without a gate.
    std::vector<float> mlp(const std::string& p, const std::string& sfx, const std::vector<float>& h) const {
        if (!w_.count(p + "ffn_gate" + sfx + ".weight")) {
            auto u = lin(p + "ffn_up" + sfx, h);
            if (a_ == "phi3") {
                const std::size_t f = u.size() / 2;
                std::vector<float> m(f);
                for (std::size_t i = 0; i < f; ++i) m[i] = float(u[i] / (1 + std::exp(-double(u[i]))) * u[f + i]);
                return lin(p + "ffn_down" + sfx, m);
            }
            for (auto& z : u) {
                const double zd = z;
                z = float(0.5 * zd * (1 + std::tanh(0.7978845608028654 * (zd + 0.044715 * zd * zd * zd))));
            }
            return lin(p + "ffn_down" + sfx, u);
        }
        auto g = lin(p + "ffn_gate" + sfx, h);
        const auto u = lin(p + "ffn_up" + sfx, h);
        for (std::size_t i = 0; i < g.size(); ++i) g[i] = float(g[i] / (1 + std::exp(-double(g[i]))) * u[i]);
        return lin(p + "ffn_down" + sfx, g);
    }
    // Expert slices of the packed tensors, the top experts by softmax weight
    // (ties to the lower index), weights renormalised over them.
    std::vector<float> moe(const std::string& p, const std::vector<float>& h) const {
        auto r = lin(p + "ffn_gate_inp", h);
        const float mx = *std::max_element(r.begin(), r.end());
        double z = 0;
        for (auto& x : r) z += (x = std::exp(x - mx));
        for (auto& x : r) x = float(x / z);
        std::vector<std::size_t> idx(r.size());
        for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
        std::stable_sort(idx.begin(), idx.end(), [&](auto a, auto b) { return r[a] > r[b]; });
        double sum = 0;
        for (std::size_t j = 0; j < used_; ++j) sum += r[idx[j]];
        std::vector<float> out(hidden_, 0.f);
        const std::size_t f = w_.at(p + "ffn_gate_exps.weight").size() / experts_ / hidden_;
        for (std::size_t j = 0; j < used_; ++j) {
            const std::size_t ex = idx[j];
            auto slice = [&](const char* n, std::size_t rows, std::size_t cols) {
                const auto& all = w_.at(p + n);
                return std::vector<float>(all.begin() + ex * rows * cols, all.begin() + (ex + 1) * rows * cols);
            };
            auto g = matvec(slice("ffn_gate_exps.weight", f, hidden_), f, h);
            const auto u = matvec(slice("ffn_up_exps.weight", f, hidden_), f, h);
            for (std::size_t i = 0; i < f; ++i) g[i] = float(g[i] / (1 + std::exp(-double(g[i]))) * u[i]);
            const auto d = matvec(slice("ffn_down_exps.weight", hidden_, f), hidden_, g);
            for (std::size_t c = 0; c < hidden_; ++c) out[c] += float(d[c] * (r[ex] / sum));
        }
        return out;
    }

    tensor::GgufFile file_;
    std::string a_;
    std::size_t layers_ = 0, heads_ = 0, kv_ = 0, hidden_ = 0, hd_ = 0, vocab_ = 0, experts_ = 0, used_ = 0;
    std::size_t rope_dim_ = 0;
    float eps_ = 0, ln_eps_ = 0, base_ = 10000.f;
    bool neox_ = false;
    std::map<std::string, std::vector<float>> w_;
};

// The engine's greedy steps (its logits per step, its picks) against the
// reference over the same tokens: every logit within `tolerance` of the
// largest prompt logit, every pick within twice that of the reference's best.
inline void expect_follows(const Reference& ref, std::vector<std::uint32_t> tokens,
                           const std::vector<std::vector<float>>& logits, const std::vector<std::uint32_t>& picks,
                           float tolerance) {
    ASSERT_EQ(logits.size(), picks.size());
    float bound = 0;
    for (std::size_t step = 0; step < picks.size(); ++step) {
        SCOPED_TRACE(::testing::Message() << "step " << step);
        const auto want = ref.last_logits(tokens);
        ASSERT_EQ(logits[step].size(), want.size());
        if (step == 0)
            for (float w : want) bound = std::max(bound, tolerance * std::abs(w));
        float diff = 0;
        for (std::size_t i = 0; i < want.size(); ++i) diff = std::max(diff, std::abs(logits[step][i] - want[i]));
        EXPECT_LT(diff, bound);
        EXPECT_LE(*std::max_element(want.begin(), want.end()) - want[picks[step]], 2 * bound);
        tokens.push_back(picks[step]);
    }
}

// The reference prompt (of `candidates` seeded ones, 4 tokens each) whose
// greedy decode of `n` tokens has the largest smallest top-two gap, among
// the decodes of at least 4 distinct tokens when there are any.
inline std::vector<std::uint32_t> decisive_prompt(const Reference& ref, std::size_t vocab, std::size_t n,
                                                  std::size_t candidates = 6) {
    std::mt19937_64 g(12345);
    std::uniform_int_distribution<std::uint32_t> d(3, static_cast<std::uint32_t>(vocab - 1));
    std::vector<std::uint32_t> best;
    std::pair<bool, float> best_key{false, -1.f};
    for (std::size_t c = 0; c < candidates; ++c) {
        std::vector<std::uint32_t> tokens{d(g), d(g), d(g), d(g)};
        const auto prompt = tokens;
        float gap = 1e30f;
        for (std::size_t i = 0; i < n; ++i) {
            auto l = ref.last_logits(tokens);
            const auto top = static_cast<std::uint32_t>(std::max_element(l.begin(), l.end()) - l.begin());
            const float first = l[top];
            l[top] = -1e30f;
            gap = std::min(gap, first - *std::max_element(l.begin(), l.end()));
            tokens.push_back(top);
        }
        const std::set<std::uint32_t> distinct(tokens.begin() + 4, tokens.end());
        const std::pair<bool, float> k{distinct.size() >= 4, gap};
        if (best.empty() || k > best_key) best_key = k, best = prompt;
    }
    return best;
}

// llama.cpp's greedy tokens (node-llama-cpp, tools/llama_oracle); empty with a
// test failure when it cannot run.
inline std::vector<std::uint32_t> llama_cpp_greedy(const std::filesystem::path& oracle_dir,
                                                   const std::filesystem::path& model,
                                                   const std::vector<std::uint32_t>& prompt, std::size_t n) {
    if (!std::filesystem::exists(oracle_dir / "node_modules" / "node-llama-cpp")) {
        ADD_FAILURE() << "node-llama-cpp is missing in " << oracle_dir << "; run scripts/install-deps";
        return {};
    }
    std::string ids;
    for (auto t : prompt) ids += (ids.empty() ? "" : ",") + std::to_string(t);
    const std::filesystem::path out = model.string() + ".out";
    const std::string cmd = "node \"" + (oracle_dir / "llama_greedy.mjs").string() + "\" \"" + model.string() + "\" " +
                            ids + " " + std::to_string(n) + " >\"" + out.string() + "\" 2>&1";
    const int rc = std::system(cmd.c_str());
    std::ifstream f(out);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (rc != 0) {
        ADD_FAILURE() << "llama.cpp failed: " << text;
        return {};
    }
    const auto line = text.substr(text.rfind("{\"tokens\":"));
    std::vector<std::uint32_t> tokens;
    std::uint32_t v = 0;
    bool in = false;
    for (char ch : line.substr(line.find('['))) {
        if (ch >= '0' && ch <= '9') v = v * 10 + static_cast<std::uint32_t>(ch - '0'), in = true;
        else if (in) tokens.push_back(v), v = 0, in = false;
        if (ch == ']') break;
    }
    return tokens;
}

// Two greedy decodes of `prompt` agree token for token, or part where the
// reference's two best logits lie within twice `tolerance` of its largest
// prompt logit (a tie that independent roundings may break either way).
inline void expect_same_greedy(const Reference& ref, std::vector<std::uint32_t> tokens,
                               const std::vector<std::uint32_t>& ours, const std::vector<std::uint32_t>& theirs,
                               float tolerance) {
    ASSERT_EQ(ours.size(), theirs.size());
    float bound = 0;
    for (std::size_t step = 0; step < ours.size(); ++step) {
        if (step == 0 || ours[step] != theirs[step]) {
            const auto l = ref.last_logits(tokens);
            if (step == 0)
                for (float w : l) bound = std::max(bound, tolerance * std::abs(w));
            if (ours[step] != theirs[step]) {
                EXPECT_LE(std::abs(l[ours[step]] - l[theirs[step]]), 2 * bound)
                    << "step " << step << ": " << ours[step] << " against " << theirs[step];
                return;
            }
        }
        tokens.push_back(ours[step]);
    }
}

struct Greedy {
    std::vector<std::uint32_t> tokens;
    std::vector<std::vector<float>> logits;
};

// A prompt step over `prompts` (equal lengths, one batch), then one-token
// steps over the cache; the picks and logits of each sequence.
// forward(ids [b, s], offsets, context spans) -> logits [b, 1, vocab].
template <typename Forward>
std::vector<Greedy> engine_greedy(Forward&& forward, const std::vector<std::vector<std::uint32_t>>& prompts,
                                  std::size_t n) {
    const std::size_t b = prompts.size(), len = prompts[0].size();
    std::vector<std::uint32_t> flat;
    for (const auto& p : prompts) flat.insert(flat.end(), p.begin(), p.end());
    std::vector<Greedy> out(b);
    auto step = [&](const std::vector<std::uint32_t>& ids, std::size_t s, std::size_t offset, std::size_t start) {
        const tensor::Tensor logits =
            forward(tensor::from_vector(ids, tensor::Shape{b, s}), std::vector<std::size_t>(b, offset),
                    std::vector<std::pair<std::size_t, std::size_t>>(b, {start, 1}));
        const std::size_t vocab = logits.dim(-1);
        EXPECT_EQ(logits.elem_count(), b * vocab);
        const auto all = logits.contiguous().to_vec<float>();
        for (std::size_t j = 0; j < b; ++j) {
            out[j].logits.emplace_back(all.begin() + j * vocab, all.begin() + (j + 1) * vocab);
            const auto& l = out[j].logits.back();
            out[j].tokens.push_back(static_cast<std::uint32_t>(std::max_element(l.begin(), l.end()) - l.begin()));
        }
    };
    step(flat, len, 0, len - 1);
    for (std::size_t i = 1; i < n; ++i) {
        std::vector<std::uint32_t> ids;
        for (const auto& o : out) ids.push_back(o.tokens.back());
        step(ids, 1, len + i - 1, 0);
    }
    return out;
}

// Greedy over both prompts, checked against the reference; with F32 blocks
// the tokens must equal the reference's own greedy decode.
template <typename Forward>
void expect_greedy_matches(Forward&& forward, const Reference& ref, const std::vector<std::vector<std::uint32_t>>& prompts,
                           std::size_t n, float tolerance, bool exact) {
    const auto got = engine_greedy(forward, prompts, n);
    for (std::size_t j = 0; j < prompts.size(); ++j) {
        SCOPED_TRACE(::testing::Message() << "sequence " << j);
        expect_follows(ref, prompts[j], got[j].logits, got[j].tokens, tolerance);
        if (exact) {
            EXPECT_EQ(got[j].tokens, ref.greedy(prompts[j], n));
        }
    }
}

// Writes `o` to `path`, builds a model from it (build(path)) and checks its 17
// greedy tokens after a decisive prompt against llama.cpp's.
// forward(model, ids, offsets, context spans, paged) -> logits.
template <typename Build, typename Forward>
void expect_greedy_like_llama_cpp(const std::filesystem::path& oracle_dir, const std::filesystem::path& path,
                                  const Options& o, Build&& build, Forward&& forward) {
    write(path, o);
    const Reference ref(path);
    const auto prompt = decisive_prompt(ref, o.vocab, 17);
    auto m = build(path);
    auto step = [&](const tensor::Tensor& ids, const auto& offsets, auto spans) {
        return forward(m, ids, offsets, std::move(spans), std::nullopt);
    };
    auto ours = engine_greedy(step, {prompt}, 17)[0].tokens;
    const auto theirs = llama_cpp_greedy(oracle_dir, path, prompt, 17);
    // llama.cpp stops at the end-of-sequence token </s> (2), which we decode past.
    if (!theirs.empty() && theirs.size() < ours.size()) {
        const std::uint32_t next = ours[theirs.size()];
        ours.resize(theirs.size());
        if (ours == theirs) EXPECT_EQ(next, 2u) << "llama.cpp stopped after " << theirs.size() << " tokens";
    }
    expect_same_greedy(ref, prompt, ours, theirs, 0.05f);
}

// One file of a greedy comparison: its options and the bound (of the
// largest prompt logit) the engine's logits must keep.
struct GreedyCase {
    std::string name;
    Options o;
    float tolerance = 0.05f;
};

// F32 blocks (exact tokens), Q8_0 untied, Q4K/Q6K tied (untied for
// architectures that always read their own head), from `base`.
inline std::vector<GreedyCase> block_type_cases(const Options& base, bool tie = true) {
    std::vector<GreedyCase> cases;
    Options o = base;
    o.matrices = o.embedding = o.head = GgmlDType::F32;
    cases.push_back({"f32 blocks", o, 1e-5f});
    o = base;
    o.seed = base.seed + 1;
    cases.push_back({"q8_0 untied", o});
    o = base;
    o.seed = base.seed + 2;
    o.matrices = o.embedding = GgmlDType::Q4K;
    o.head = GgmlDType::Q6K;
    o.tied = tie;
    cases.push_back({tie ? "q4k/q6k tied" : "q4k/q6k", o, 0.1f});
    return cases;
}

// Each case written under `tag`, built (build(path)) and decoded greedily
// over two prompts for 17 steps against the naive reference.
// forward(model, ids, offsets, context spans, paged) -> logits.
template <typename Build, typename Forward>
void expect_cases_follow_reference(const std::string& tag, const std::vector<GreedyCase>& cases, Build&& build,
                                   Forward&& forward) {
    const std::vector<std::uint32_t> p1{5, 77, 140, 9, 260}, p2{33, 2, 301, 64, 7};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path path = temp_file(tag, fmt::format("greedy{}.gguf", &c - cases.data()));
        write(path, c.o);
        const Reference ref(path);
        auto m = build(path);
        auto step = [&](const tensor::Tensor& ids, const auto& offsets, auto spans) {
            return forward(m, ids, offsets, std::move(spans), std::nullopt);
        };
        expect_greedy_matches(step, ref, {p1, p2}, 17, c.tolerance, c.o.matrices == GgmlDType::F32);
    }
}

#ifdef PV_SOURCE_DIR
// Q8_0 untied and Q4K/Q6K tied files of `base` against llama.cpp.
template <typename Build, typename Forward>
void expect_block_types_like_llama_cpp(const std::string& tag, const Options& base, Build&& build, Forward&& forward,
                                       bool tie = true) {
    const std::filesystem::path oracle = std::filesystem::path(PV_SOURCE_DIR) / "tools" / "llama_oracle";
    auto cases = block_type_cases(base, tie);
    cases.erase(cases.begin());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path path = temp_file(tag, fmt::format("oracle{}.gguf", &c - cases.data()));
        expect_greedy_like_llama_cpp(oracle, path, c.o, build, forward);
    }
}
#endif

// A file of `base` changed by `set` and `drop` that the builder refuses with
// a message holding `error`.
struct RefusalCase {
    std::string name;
    std::map<std::string, GgufValue> set;
    std::set<std::string> drop;
    std::string error;
    bool paged = false;  // asks for paged attention
};

// build(path, paged) must throw base::Error for every case.
template <typename Build>
void expect_refusals(const std::string& tag, const Options& base, const std::vector<RefusalCase>& cases, Build&& build) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Options o = base;
        for (const auto& [k, v] : c.set) o.set[k] = v;
        o.drop.insert(c.drop.begin(), c.drop.end());
        const std::filesystem::path path = temp_file(tag, "refused.gguf");
        write(path, o);
        try {
            build(path, c.paged);
            ADD_FAILURE() << "built";
        } catch (const base::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
}

}  // namespace tiny_text_model
