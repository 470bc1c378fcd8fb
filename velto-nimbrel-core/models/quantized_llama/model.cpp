#include "velto-nimbrel-core/models/quantized_llama/model.hpp"

#include "velto-nimbrel-core/models/quantized_llama/layer_progress.hpp"

#include "velto-nimbrel-core/attention/attention.hpp"
#include "velto-nimbrel-core/kv_cache/past_length.hpp"
#include "velto-nimbrel-core/layers/mlp.hpp"
#include "velto-nimbrel-core/pipeline/forward_result.hpp"
#include "velto-nimbrel-quant/gguf/gguf.hpp"

#include "platform/base/error.hpp"
#include "platform/runtime/parallel.hpp"
#include "platform/tensor/elementwise.hpp"
#include "platform/tensor/errors.hpp"
#include "platform/tensor/indexing.hpp"
#include "platform/tensor/nn.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

namespace velto_nimbrel_core::models::quantized_llama {

using tensor::Shape;
using tensor::Tensor;
using velto_nimbrel_quant::GgufMatMul;

namespace {

constexpr std::string_view kMissingValue = "Expected `Option<gguf_file::Value>` to contain a value";

// IEEE total order of F32 values as a signed key.
std::int32_t total_order_key(float f) {
    auto i = std::bit_cast<std::int32_t>(f);
    return i < 0 ? static_cast<std::int32_t>(i ^ 0x7fffffff) : i;
}

QuantMethodHandle linear(gguf::GgufContent& c, const std::string& name, const tensor::Device& d) {
    return GgufMatMul::create(c.tensor(name, d));
}

}  // namespace

void check_head_counts(std::uint64_t head_count, std::uint64_t head_count_kv) {
    if (head_count == 0) base::fail("The attention head count is 0");
    if (head_count_kv == 0) base::fail("The attention KV head count is 0");
    if (head_count % head_count_kv != 0)
        base::fail("The attention head count {} is not a multiple of the KV head count {}", head_count,
                   head_count_kv);
}

void refuse_paged_attention_build() { base::fail("Paged attention requires the CUDA or Metal feature flags."); }

tensor::Device layer_device(const DeviceMapper* mapper, std::size_t layer, const tensor::Device& base) {
    if (!mapper) return base;
    return mapper->layer_device(layer, false).value_or(base);
}

std::shared_ptr<const layers::RotaryEmbedding> rotary_for(const RotaryMap& map, const tensor::Device& device) {
    for (const auto& [d, r] : map)
        if (d == device) return r;
    base::panic("No RoPE for device location!");
}

Tensor split_heads(const Tensor& x, std::size_t b, std::size_t s, std::size_t heads, std::size_t d) {
    if (s == 1) return x.reshape(Shape{b, heads, 1, d});
    return x.reshape(Shape{b, s, heads, d}).transpose(1, 2);
}

Tensor merge_heads(const Tensor& y, std::size_t b, std::size_t s) {
    if (s == 1) return y.reshape(Shape{b, s, tensor::kInfer});
    return y.transpose(1, 2).reshape(Shape{b, s, tensor::kInfer});
}

void set_attention_shape(GgufAttentionShape& shape, std::uint64_t head_count, std::uint64_t head_count_kv,
                         std::size_t head_dim, tensor::DType dtype) {
    shape.n_head = head_count;
    shape.n_kv_head = head_count_kv;
    shape.head_dim = head_dim;
    shape.attention_params.kv_groups = head_count / head_count_kv;
    shape.attention_params.score_scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
    shape.dtype = dtype;
}

namespace {

// Each head vector of x [b, heads, s, d] normalised.
Tensor head_norm(const Tensor& x, const layers::RmsNorm& norm) {
    const auto [b, h, s, d] = x.dims4();
    return layers::rms_norm_forward(norm, x.contiguous().reshape(Shape{b * h * s, d})).reshape(Shape{b, h, s, d});
}

}  // namespace

Tensor attend(const GgufAttentionShape& shape, Tensor q, Tensor k, Tensor v, kv_cache::KvCache& cache,
              const layers_masker::AttentionMask& mask, const std::vector<std::size_t>& seqlen_offsets,
              const AttentionHeadRules& rules) {
    const KvAppend append = [&](const Tensor& nk, const Tensor& nv) { return cache.append(nk, nv); };
    return attend(shape, std::move(q), std::move(k), std::move(v), append, mask, seqlen_offsets, rules);
}

Tensor attend(const GgufAttentionShape& shape, Tensor q, Tensor k, Tensor v, const KvAppend& append,
              const layers_masker::AttentionMask& mask, const std::vector<std::size_t>& seqlen_offsets,
              const AttentionHeadRules& rules) {
    const auto [b, s, hidden] = q.dims3();
    (void)hidden;
    auto cast = [&] {
        q = q.to_dtype(shape.dtype);
        k = k.to_dtype(shape.dtype);
        v = v.to_dtype(shape.dtype);
    };
    if (rules.cast_before_rotary) cast();
    q = split_heads(q, b, s, shape.n_head, shape.head_dim);
    k = split_heads(k, b, s, shape.n_kv_head, shape.head_dim);
    v = split_heads(v, b, s, shape.n_kv_head, shape.head_dim);
    if (rules.q_norm && rules.k_norm) {
        q = head_norm(q, *rules.q_norm);
        k = head_norm(k, *rules.k_norm);
    }
    if (rules.rotary_dim && rules.rotary_dim < shape.head_dim) {
        const std::size_t rest = shape.head_dim - rules.rotary_dim;
        auto partial = [&](const Tensor& x) {
            const Tensor rotated = layers::apply_rotary_tables_one(
                shape.rotary->cos, shape.rotary->sin, x.narrow(-1, 0, rules.rotary_dim).contiguous(), seqlen_offsets,
                shape.rotary->neox_layout);
            return tensor::cat({rotated, x.narrow(-1, rules.rotary_dim, rest).contiguous()}, -1);
        };
        q = partial(q);
        k = partial(k);
    } else {
        std::tie(q, k) = shape.rotary->forward(q, k, seqlen_offsets);
    }
    if (!rules.cast_before_rotary) cast();
    const auto [k_all, v_all] = append(k, v);
    const Tensor y = attention::scaled_dot_product_attention(q, k_all, v_all, mask, nullptr, shape.attention_params);
    return merge_heads(y, b, s);
}

Tensor TokenTable::forward(const Tensor& ids) const {
    constexpr std::string_view op = "embedding";
    if (table.rank() != 2) tensor::throw_rank_mismatch(2, table.shape());
    if (!ids.device().is_cpu() || !table.device().is_cpu()) tensor::throw_no_device_implementation(op, ids.device());
    const tensor::DType idt = ids.dtype();
    if (idt != tensor::DType::U8 && idt != tensor::DType::U32 && idt != tensor::DType::I16 &&
        idt != tensor::DType::I32 && idt != tensor::DType::I64)
        tensor::throw_unsupported_dtype(op, idt);
    const std::size_t vocab = table.dims()[0], hidden = table.dims()[1];
    const std::vector<std::int64_t> idx = ids.to_dtype(tensor::DType::I64).contiguous().to_vec<std::int64_t>();
    for (const std::int64_t id : idx)
        if (id < 0 || static_cast<std::uint64_t>(id) >= vocab)
            base::fail("index {} out of range in {} for axis 0 of {}", id, op, table.shape().to_string());
    auto out = tensor::Storage::allocate(tensor::DType::F32, idx.size() * hidden);
    float* o = out->mutable_as<float>();
    const std::byte* rows = table.bytes().data();
    const std::size_t row_bytes = table.row_bytes();
    const tensor::GgmlDType type = table.dtype();
    runtime::parallel_pool().for_ranges(idx.size(), 16, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i)
            tensor::dequantize_row(type, rows + static_cast<std::size_t>(idx[i]) * row_bytes, o + i * hidden, hidden);
    });
    std::vector<std::size_t> dims = ids.dims();
    dims.push_back(hidden);
    return Tensor(std::move(out), tensor::Layout(Shape(std::move(dims))));
}

tensor::QTensor read_model_ends(GgufTextModelBase& m, gguf::GgufContent& c, const tensor::Device& dev,
                                std::uint64_t embedding_length, float rms_norm_eps, std::uint64_t key_length,
                                std::uint64_t value_length) {
    m.tok_embeddings = TokenTable{c.tensor("token_embd.weight", dev)};
    m.hidden_size = embedding_length;
    m.norm = layers::rms_norm_from_qtensor(c.tensor("output_norm.weight", dev), rms_norm_eps);
    tensor::QTensor head = c.tensor(c.has_output_weight() ? "output.weight" : "token_embd.weight", dev);
    if (key_length != value_length)
        base::fail("Expected key_length == value_length, got {} != {}", key_length, value_length);
    return head;
}

void finish_model(GgufTextModelBase& m, tensor::QTensor head, std::size_t block_count, std::size_t max_seq_len,
                  GgufBuildInputs& in, std::optional<tensor::Tensor> head_bias) {
    m.output = GgufMatMul::create(std::move(head), std::move(head_bias));
    m.cache = kv_cache::NormalCache::new_(block_count, max_seq_len);
    m.max_seq_len = max_seq_len;
    m.mapper = std::move(in.mapper);
    m.device = in.device;
    m.dtype = in.dtype;
}

layers::LayerNorm gguf_layer_norm(gguf::GgufContent& c, const std::string& stem, const tensor::Device& d, double eps) {
    layers::LayerNorm n;
    n.weight = c.tensor(stem + ".weight", d).dequantize();
    n.bias = c.tensor(stem + ".bias", d).dequantize();
    n.eps = eps;
    return n;
}

QuantMethodHandle gguf_linear_with_bias(gguf::GgufContent& c, const std::string& stem, const tensor::Device& d) {
    tensor::QTensor w = c.tensor(stem + ".weight", d);
    Tensor b = c.tensor(stem + ".bias", d).dequantize();
    return GgufMatMul::create(std::move(w), std::move(b));
}

Tensor columns(const Tensor& x, std::size_t start, std::size_t len) { return x.narrow(-1, start, len).contiguous(); }

Tensor text_model_forward(GgufTextModelBase& m, std::size_t n_layers, const Tensor& input_ids,
                          const std::vector<std::size_t>& seqlen_offsets,
                          std::vector<std::pair<std::size_t, std::size_t>> context_lens,
                          const std::optional<PagedAttentionMetadata>& paged, const LayerStep& step) {
    Tensor x = m.tok_embeddings.forward(input_ids);
    auto cache = m.cache->lock();
    const kv_cache::NormalCachePastLength cache_past(*cache);
    const layers_masker::OffsetsPastLength offsets_past(seqlen_offsets);
    const layers_masker::PastLengthSource& past =
        paged ? static_cast<const layers_masker::PastLengthSource&>(offsets_past) : cache_past;
    layers_masker::AttentionMask mask = layers_masker::make_causal_mask(input_ids, past, m.dtype, std::nullopt);
    if (paged && !paged->is_first_prompt_chunk) mask = layers_masker::AttentionMask::none();
    if (cache->caches.size() < n_layers) base::panic("the KV cache has fewer layers than the model");
    for (std::size_t i = 0; i < n_layers; ++i) {
        if (m.mapper) x = m.mapper->map_to_layer_device(x, i);
        x = step(i, x, cache->caches[i], mask);
    }
    x = x.to_device(m.device);
    x = m.layer_norm ? m.layer_norm->forward(x) : layers::rms_norm_forward(m.norm, x);
    if (m.last_position_only) {
        const std::size_t s = x.dim(1);
        for (auto& span : context_lens) span = {s - 1, 1};
    }
    x = pipeline::select_context_logits(x, std::move(context_lens));
    return m.output->forward_with_act_cast(x.contiguous());
}

LlamaGgufParams read_llama_gguf_params(const utils::GgufMetadata& md) {
    const tensor::GgufValue* arch = md.metadata.find("general.architecture");
    if (!arch) throw base::Error(std::string(kMissingValue));
    const std::string& name = arch->to_string();
    if (name != "llama" && name != "mistral3")
        base::fail("Expected one of `[\"llama\", \"mistral3\"]` architectures, got `{}`.", name);
    md.has_all_keys({"attention.head_count", "attention.head_count_kv", "block_count", "embedding_length",
                     "rope.dimension_count", "attention.layer_norm_rms_epsilon"});
    auto optional = [](auto read, auto fallback) {
        try {
            return static_cast<decltype(fallback)>(read());
        } catch (const base::Error&) {
            return fallback;
        }
    };
    LlamaGgufParams p;
    p.embedding_length = md.get_u32("embedding_length");
    p.head_count = md.get_u32("attention.head_count");
    p.n_expert = optional([&] { return md.get_u32("expert_count"); }, std::uint64_t{0});
    p.n_expert_used = optional([&] { return md.get_u32("expert_used_count"); }, std::uint64_t{0});
    p.head_count_kv = md.get_u32("attention.head_count_kv");
    p.block_count = md.get_u32("block_count");
    p.rope_dim = md.get_u32("rope.dimension_count");
    p.rms_norm_eps = md.get_f32("attention.layer_norm_rms_epsilon");
    p.max_seq_len = optional([&] { return md.get_u64("context_length"); }, std::uint64_t{4096});
    p.rope_freq_base = optional([&] { return md.get_f32("rope.freq_base"); }, 10000.0f);
    check_head_counts(p.head_count, p.head_count_kv);
    const std::uint64_t quotient =
        static_cast<std::uint32_t>(p.embedding_length) / static_cast<std::uint32_t>(p.head_count);
    p.key_length = optional([&] { return md.get_u32("attention.key_length"); }, quotient);
    p.value_length = optional([&] { return md.get_u32("attention.value_length"); }, quotient);
    return p;
}

Tensor QuantizedLlamaMlp::forward(const Tensor& x) const {
    return layers::gated_mlp_forward(x, *gate, *up, *down, layers::Activation{layers::Activation::Kind::Silu});
}

Tensor route_experts(const Tensor& x, const velto_nimbrel_quant::QuantMethod& router, std::size_t n_experts,
                     std::size_t experts_per_token, const ExpertForward& expert) {
    const auto [b, s, hidden] = x.dims3();
    const Tensor xs = x.reshape(Shape{b * s, hidden});
    const Tensor logits = router.forward_with_act_cast(xs);
    const Tensor weights = tensor::softmax_last_dim(logits).to_dtype(tensor::DType::F32).contiguous();
    const std::size_t n = weights.dim(-1);
    const std::vector<float> w = weights.to_vec<float>();
    std::vector<std::vector<std::uint32_t>> rows(n_experts);
    std::vector<std::vector<float>> routing(n_experts);
    for (std::size_t r = 0; r < b * s; ++r) {
        const float* row = w.data() + r * n;
        std::vector<std::uint32_t> idx(n);
        std::iota(idx.begin(), idx.end(), 0u);
        std::stable_sort(idx.begin(), idx.end(),
                         [&](std::uint32_t a, std::uint32_t c) { return total_order_key(row[a]) > total_order_key(row[c]); });
        const std::size_t k = std::min(experts_per_token, n);
        float sum = 0;
        for (std::size_t j = 0; j < k; ++j) {
            const std::uint32_t e = idx[j];
            if (e >= n_experts) base::fail("Expert {} chosen by the router is beyond the {} experts", e, n_experts);
            sum += row[e];
            rows[e].push_back(static_cast<std::uint32_t>(r));
        }
        for (std::size_t j = 0; j < k; ++j) routing[idx[j]].push_back(row[idx[j]] / sum);
    }
    Tensor ys = tensor::zeros_like(xs);
    for (std::size_t e = 0; e < n_experts; ++e) {
        if (rows[e].empty()) continue;
        const std::size_t count = rows[e].size();
        const Tensor ids = tensor::from_vector(rows[e], Shape{count}, xs.device());
        const Tensor rw = tensor::from_vector(routing[e], Shape{count, 1}, xs.device());
        const Tensor state = tensor::index_select(xs, ids, 0).reshape(Shape{count, hidden});
        const Tensor out = tensor::mul(expert(e, state), rw.to_dtype(xs.dtype()));
        ys = tensor::index_add(ys, ids, out, 0);
    }
    return ys.reshape(Shape{b, s, hidden});
}

Tensor LlamaMoe::forward(const Tensor& x) const {
    return route_experts(x, *router, experts.size(), experts_per_token,
                         [&](std::size_t e, const Tensor& rows) { return experts[e].forward(rows); });
}

std::optional<std::vector<ExpertMatrices>> read_packed_experts(gguf::GgufContent& c, const std::string& p,
                                                               std::size_t n_expert, const tensor::Device& d) {
    if (!c.has_tensor(p + ".ffn_gate_exps.weight")) return std::nullopt;
    const tensor::QTensor gate_exps = c.tensor(p + ".ffn_gate_exps.weight", d);
    const tensor::QTensor down_exps = c.tensor(p + ".ffn_down_exps.weight", d);
    const tensor::QTensor up_exps = c.tensor(p + ".ffn_up_exps.weight", d);
    auto pieces = [&](const tensor::QTensor& q, const char* what) {
        if (q.rank() != 3 || q.dims()[0] != n_expert)
            base::fail("{}.{} holds {} experts, the model states {}", p, what, q.rank() == 3 ? q.dims()[0] : 0,
                       n_expert);
        if (!tensor::is_quantized(q.dtype())) base::fail("{}.{}: experts in plain storage are not supported", p, what);
        return q.dequantize().chunk(n_expert, 0);
    };
    const auto g = pieces(gate_exps, "ffn_gate_exps.weight");
    const auto dn = pieces(down_exps, "ffn_down_exps.weight");
    const auto u = pieces(up_exps, "ffn_up_exps.weight");
    auto requant = [](const Tensor& t, tensor::GgmlDType type) {
        return tensor::QTensor::quantize(t.squeeze(0).contiguous(), type);
    };
    std::vector<ExpertMatrices> experts;
    experts.reserve(n_expert);
    for (std::size_t j = 0; j < n_expert; ++j)
        experts.push_back({requant(g[j], gate_exps.dtype()), requant(dn[j], down_exps.dtype()),
                           requant(u[j], up_exps.dtype())});
    return experts;
}

namespace {

// The experts of one layer: the packed form, or one tensor set per expert
// when the packed gate is absent.
std::vector<QuantizedLlamaMlp> load_experts(gguf::GgufContent& c, const std::string& p, std::size_t n_expert,
                                            const tensor::Device& d) {
    std::vector<QuantizedLlamaMlp> experts;
    experts.reserve(n_expert);
    if (auto packed = read_packed_experts(c, p, n_expert, d)) {
        for (ExpertMatrices& e : *packed)
            experts.push_back({GgufMatMul::create(std::move(e.gate)), GgufMatMul::create(std::move(e.down)),
                               GgufMatMul::create(std::move(e.up))});
        return experts;
    }
    for (std::size_t j = 0; j < n_expert; ++j) {
        QuantizedLlamaMlp m;
        m.gate = linear(c, fmt::format("{}.ffn_gate.{}.weight", p, j), d);
        m.down = linear(c, fmt::format("{}.ffn_down.{}.weight", p, j), d);
        m.up = linear(c, fmt::format("{}.ffn_up.{}.weight", p, j), d);
        experts.push_back(std::move(m));
    }
    return experts;
}

}  // namespace

QuantizedLlama quantized_llama_from_gguf(GgufBuildInputs in) {
    gguf::GgufContent& c = in.content;
    const tensor::GgufValue* arch = utils::GgufMetadataTable(c.all_metadata).find("general.architecture");
    const std::string prefix =
        arch && arch->type() == tensor::GgufValueType::String && arch->to_string() == "mistral3" ? "mistral3"
                                                                                                  : "llama";
    const LlamaGgufParams p = read_llama_gguf_params(utils::GgufMetadata{prefix, c.all_metadata});
    const tensor::Device& dev = in.device;

    QuantizedLlama m;
    tensor::QTensor head =
        read_model_ends(m, c, dev, p.embedding_length, p.rms_norm_eps, p.key_length, p.value_length);
    const DeviceMapper* mapper = in.mapper.get();
    const RotaryMap rotary = rotary_map(mapper, p.block_count, dev, [&](const tensor::Device& d) {
        return layers::RotaryEmbedding::create(p.rope_freq_base, p.rope_dim, p.max_seq_len, d, false, in.dtype);
    });

    m.layers.reserve(p.block_count);
    LayerProgress bar = layer_progress_iter("Loading repeating layers", utils::new_progress_group(), 0, p.block_count);
    while (const auto next = layer_progress_next(bar)) {
        const std::size_t i = *next;
        const std::string pre = fmt::format("blk.{}", i);
        const tensor::Device d = layer_device(mapper, i, dev);
        QuantizedLlamaLayer L;
        L.rotary = rotary_for(rotary, d);
        L.attn_q = linear(c, pre + ".attn_q.weight", d);
        L.attn_k = linear(c, pre + ".attn_k.weight", d);
        L.attn_v = linear(c, pre + ".attn_v.weight", d);
        L.attn_output = linear(c, pre + ".attn_output.weight", d);
        if (p.n_expert >= 2) {
            LlamaMoe moe;
            moe.router = linear(c, pre + ".ffn_gate_inp.weight", d);
            if (p.n_expert_used > p.n_expert)
                base::fail("{} experts per token asked of {} experts", p.n_expert_used, p.n_expert);
            moe.experts = load_experts(c, pre, p.n_expert, d);
            moe.experts_per_token = p.n_expert_used;
            L.moe = std::move(moe);
        } else {
            L.mlp = QuantizedLlamaMlp{linear(c, pre + ".ffn_gate.weight", d), linear(c, pre + ".ffn_down.weight", d),
                                      linear(c, pre + ".ffn_up.weight", d)};
        }
        const tensor::QTensor attn_norm = c.tensor(pre + ".attn_norm.weight", d);
        const tensor::QTensor ffn_norm = c.tensor(pre + ".ffn_norm.weight", d);
        if (in.attention == AttentionImplementation::PagedAttention) refuse_paged_attention_build();
        L.attn_norm = layers::rms_norm_from_qtensor(attn_norm, p.rms_norm_eps);
        L.ffn_norm = layers::rms_norm_from_qtensor(ffn_norm, p.rms_norm_eps);
        set_attention_shape(L, p.head_count, p.head_count_kv, p.key_length, in.dtype);
        m.layers.push_back(std::move(L));
    }
    finish_model(m, std::move(head), p.block_count, p.max_seq_len, in);
    return m;
}

Tensor quantized_llama_forward(QuantizedLlama& model, const Tensor& input_ids,
                               const std::vector<std::size_t>& seqlen_offsets,
                               std::vector<std::pair<std::size_t, std::size_t>> context_lens,
                               const std::optional<PagedAttentionMetadata>& paged) {
    auto step = [&](std::size_t i, const Tensor& x, kv_cache::KvCache& cache,
                    const layers_masker::AttentionMask& mask) {
        const QuantizedLlamaLayer& L = model.layers[i];
        const Tensor h = layers::rms_norm_forward(L.attn_norm, x);
        const Tensor y = attend(L, L.attn_q->forward_with_act_cast(h), L.attn_k->forward_with_act_cast(h),
                                L.attn_v->forward_with_act_cast(h), cache, mask, seqlen_offsets, {});
        const Tensor x1 = L.attn_output->forward_with_act_cast(y.to_dtype(h.dtype())) + x;
        const Tensor h2 = layers::rms_norm_forward(L.ffn_norm, x1);
        const Tensor f = L.moe ? L.moe->forward(h2) : L.mlp->forward(h2);
        return f + x1;
    };
    return text_model_forward(model, model.layers.size(), input_ids, seqlen_offsets, std::move(context_lens), paged,
                              step);
}

}  // namespace velto_nimbrel_core::models::quantized_llama
