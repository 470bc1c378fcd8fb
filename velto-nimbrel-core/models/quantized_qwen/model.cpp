#include "velto-nimbrel-core/models/quantized_qwen/model.hpp"

#include "velto-nimbrel-core/models/quantized_llama/layer_progress.hpp"

#include "velto-nimbrel-core/attention/attention.hpp"
#include "velto-nimbrel-core/layers/mlp.hpp"
#include "velto-nimbrel-core/pipeline/forward_result.hpp"
#include "velto-nimbrel-quant/gguf/gguf.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/elementwise.hpp"
#include "platform/tensor/indexing.hpp"
#include "platform/tensor/nn.hpp"
#include "platform/tensor/quantized/qmatmul.hpp"
#include "platform/tensor/reduce.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <tuple>

namespace velto_nimbrel_core::models::quantized_qwen {

using tensor::Shape;
using tensor::Tensor;
using velto_nimbrel_quant::GgufMatMul;
namespace ql = quantized_llama;

namespace {

constexpr std::string_view kMissingValue = "Expected `Option<gguf_file::Value>` to contain a value";

std::optional<tensor::QTensor> try_tensor(gguf::GgufContent& c, const std::string& name, const tensor::Device& d) {
    try {
        return c.tensor(name, d);
    } catch (const base::Error&) {
        return std::nullopt;
    }
}

// The router and the three stacked expert tensors of one layer, checked
// against each other so that no routed id falls outside the stack.
SparseMoeBlock read_sparse_block(gguf::GgufContent& c, const std::string& pre, const tensor::Device& d,
                                 const QwenLayerRules& rules) {
    SparseMoeBlock b;
    const tensor::QTensor router = c.tensor(pre + ".ffn_gate_inp.weight", d);
    b.experts_gate = c.tensor(pre + ".ffn_gate_exps.weight", d);
    b.experts_up = c.tensor(pre + ".ffn_up_exps.weight", d);
    b.experts_down = c.tensor(pre + ".ffn_down_exps.weight", d);
    const std::size_t scored = router.rank() == 2 ? router.dims()[0] : 0;
    for (const auto* t : {&b.experts_gate, &b.experts_up, &b.experts_down}) {
        if (!tensor::is_quantized(t->dtype()))
            base::fail("{}: experts in plain storage are not supported", pre);
        if (t->rank() != 3 || t->dims()[0] != scored)
            base::fail("{}: the router scores {} experts, an expert tensor stores {}", pre, scored,
                       t->rank() == 3 ? t->dims()[0] : 0);
    }
    if (rules.experts_per_token == 0 || rules.experts_per_token > scored)
        base::fail("{} experts per token asked of {} experts", rules.experts_per_token, scored);
    b.router = GgufMatMul::create(router);
    b.num_experts_per_tok = rules.experts_per_token;
    return b;
}

// IEEE total order of F32 values as a signed key.
std::int32_t total_order_key(float f) {
    auto i = std::bit_cast<std::int32_t>(f);
    return i < 0 ? static_cast<std::int32_t>(i ^ 0x7fffffff) : i;
}

}  // namespace

Tensor SparseMoeBlock::forward(const Tensor& x) const {
    const auto [b, s, hidden] = x.dims3();
    const std::size_t n = b * s, k = num_experts_per_tok;
    const Tensor xs = x.reshape(Shape{n, hidden});
    const Tensor probs = tensor::softmax_last_dim(router->forward(xs.to_dtype(tensor::DType::F32)).to_dtype(tensor::DType::F32));
    const std::size_t e = probs.dim(-1);
    const std::vector<float> p = probs.contiguous().to_vec<float>();
    std::vector<std::uint32_t> ids(n * k);
    std::vector<float> w(n * k);
    std::vector<std::uint32_t> order(e);
    for (std::size_t r = 0; r < n; ++r) {
        const float* row = p.data() + r * e;
        std::iota(order.begin(), order.end(), 0u);
        std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t c) {
            return total_order_key(row[a]) > total_order_key(row[c]);
        });
        float sum = 0;
        for (std::size_t j = 0; j < k; ++j) sum += row[order[j]];
        for (std::size_t j = 0; j < k; ++j) {
            ids[r * k + j] = order[j];
            w[r * k + j] = norm_topk_prob ? row[order[j]] / sum : row[order[j]];
        }
    }
    const Tensor id = tensor::from_vector(ids, Shape{n, k}, x.device());
    const Tensor weights = tensor::from_vector(w, Shape{n, k, 1}, x.device());
    const Tensor xt = xs.reshape(Shape{n, 1, hidden});
    const Tensor g = tensor::indexed_moe_forward(experts_gate, xt, id);
    const Tensor u = tensor::indexed_moe_forward(experts_up, xt, id);
    const Tensor a = layers::activation_mul(g, u, layers::Activation{layers::Activation::Kind::Silu});
    const Tensor d = tensor::indexed_moe_forward(experts_down, a, id);
    return tensor::sum(tensor::mul(d, weights), {1}).reshape(Shape{b, s, hidden}).to_dtype(x.dtype());
}

Qwen2GgufParams read_qwen2_gguf_params(const utils::GgufMetadata& md) {
    const tensor::GgufValue* arch = md.metadata.find("general.architecture");
    if (!arch) throw base::Error(std::string(kMissingValue));
    const std::string& name = arch->to_string();
    if (name != "qwen2" && name != "qwen3")
        base::fail("Expected `[\"qwen2\", \"qwen3\"]` architecture, got `{}`.", name);
    return read_qwen_family_params(md);
}

Qwen2GgufParams read_qwen_family_params(const utils::GgufMetadata& md) {
    md.has_all_keys({"embedding_length", "attention.head_count", "attention.head_count_kv", "block_count",
                     "attention.layer_norm_rms_epsilon"});
    auto optional = [](auto read, auto fallback) {
        try {
            return static_cast<decltype(fallback)>(read());
        } catch (const base::Error&) {
            return fallback;
        }
    };
    Qwen2GgufParams p;
    p.embedding_length = md.get_u32("embedding_length");
    p.head_count = md.get_u32("attention.head_count");
    p.head_count_kv = md.get_u32("attention.head_count_kv");
    p.block_count = md.get_u32("block_count");
    p.rms_norm_eps = md.get_f32("attention.layer_norm_rms_epsilon");
    p.context_length = optional([&] { return md.get_u64("context_length"); }, std::uint64_t{4096});
    p.rope_freq_base = optional([&] { return md.get_f32("rope.freq_base"); }, 10000.0f);
    ql::check_head_counts(p.head_count, p.head_count_kv);
    const std::uint64_t quotient = p.embedding_length / p.head_count;
    p.key_length = optional([&] { return md.get_u32("attention.key_length"); }, quotient);
    p.value_length = optional([&] { return md.get_u32("attention.value_length"); }, quotient);
    return p;
}

QuantizedQwen2Model quantized_qwen2_from_gguf(GgufBuildInputs in) {
    gguf::GgufContent& c = in.content;
    const tensor::GgufValue* arch = utils::GgufMetadataTable(c.all_metadata).find("general.architecture");
    if (!arch) throw base::Error(std::string(kMissingValue));
    const std::string prefix = arch->to_string();
    const Qwen2GgufParams p = read_qwen2_gguf_params(utils::GgufMetadata{prefix, c.all_metadata});
    return build_qwen_family_model(std::move(in), p, QwenLayerRules{});
}

QuantizedQwen2Model build_qwen_family_model(GgufBuildInputs in, const Qwen2GgufParams& p, QwenLayerRules rules) {
    gguf::GgufContent& c = in.content;
    const tensor::Device& dev = in.device;

    QuantizedQwen2Model m;
    tensor::QTensor head =
        ql::read_model_ends(m, c, dev, p.embedding_length, p.rms_norm_eps, p.key_length, p.value_length);
    m.layers.reserve(p.block_count);
    const std::size_t head_dim = p.key_length;
    const DeviceMapper* mapper = in.mapper.get();
    const ql::RotaryMap rotary = ql::rotary_map(mapper, p.block_count, dev, [&](const tensor::Device& d) {
        return layers::RotaryEmbedding::create(p.rope_freq_base, head_dim, p.context_length, d, true,
                                               tensor::DType::F32);
    });

    LayerProgress bar = layer_progress_iter("Loading repeating layers", utils::new_progress_group(), 0, p.block_count);
    while (const auto next = layer_progress_next(bar)) {
        const std::size_t i = *next;
        const std::string pre = fmt::format("blk.{}", i);
        const tensor::Device d = ql::layer_device(mapper, i, dev);
        QuantizedQwen2Layer L;
        L.rotary = ql::rotary_for(rotary, d);
        tensor::QTensor q = c.tensor(pre + ".attn_q.weight", d);
        tensor::QTensor k = c.tensor(pre + ".attn_k.weight", d);
        tensor::QTensor v = c.tensor(pre + ".attn_v.weight", d);
        auto bias = [&](const char* sfx) -> std::optional<Tensor> {
            if (!rules.read_biases) return std::nullopt;
            auto t = try_tensor(c, pre + sfx, d);
            if (!t) return std::nullopt;
            return t->dequantize();
        };
        std::optional<Tensor> bq = bias(".attn_q.bias"), bk = bias(".attn_k.bias"), bv = bias(".attn_v.bias");
        tensor::QTensor o = c.tensor(pre + ".attn_output.weight", d);
        if (rules.num_experts > 0) {
            L.moe = read_sparse_block(c, pre, d, rules);
        } else {
            L.mlp_gate = GgufMatMul::create(c.tensor(pre + ".ffn_gate.weight", d));
            L.mlp_down = GgufMatMul::create(c.tensor(pre + ".ffn_down.weight", d));
            L.mlp_up = GgufMatMul::create(c.tensor(pre + ".ffn_up.weight", d));
        }
        std::optional<tensor::QTensor> qn, kn;
        if (rules.head_norms_required) {
            qn = c.tensor(pre + ".attn_q_norm.weight", d);
            kn = c.tensor(pre + ".attn_k_norm.weight", d);
        } else {
            qn = try_tensor(c, pre + ".attn_q_norm.weight", d);
            kn = try_tensor(c, pre + ".attn_k_norm.weight", d);
        }
        if (qn && kn) {
            L.q_norm = layers::rms_norm_from_qtensor(*qn, p.rms_norm_eps);
            L.k_norm = layers::rms_norm_from_qtensor(*kn, p.rms_norm_eps);
        }
        const tensor::QTensor attn_norm = c.tensor(pre + ".attn_norm.weight", d);
        const tensor::QTensor ffn_norm = c.tensor(pre + ".ffn_norm.weight", d);
        if (in.attention == ql::AttentionImplementation::PagedAttention) ql::refuse_paged_attention_build();
        L.wq = GgufMatMul::create(std::move(q), std::move(bq));
        L.wk = GgufMatMul::create(std::move(k), std::move(bk));
        L.wv = GgufMatMul::create(std::move(v), std::move(bv));
        L.wo = GgufMatMul::create(std::move(o));
        L.attention_norm = layers::rms_norm_from_qtensor(attn_norm, p.rms_norm_eps);
        L.mlp_norm = layers::rms_norm_from_qtensor(ffn_norm, p.rms_norm_eps);
        ql::set_attention_shape(L, p.head_count, p.head_count_kv, head_dim, in.dtype);
        m.layers.push_back(std::move(L));
    }
    ql::finish_model(m, std::move(head), p.block_count, p.context_length, in);
    return m;
}

Tensor quantized_qwen2_forward(QuantizedQwen2Model& model, const Tensor& input_ids,
                               const std::vector<std::size_t>& seqlen_offsets,
                               std::vector<std::pair<std::size_t, std::size_t>> context_lens,
                               const std::optional<PagedAttentionMetadata>& paged) {
    const layers::Activation silu{layers::Activation::Kind::Silu};
    auto step = [&](std::size_t i, const Tensor& x, kv_cache::KvCache& cache,
                    const layers_masker::AttentionMask& mask) {
        const QuantizedQwen2Layer& L = model.layers[i];
        const Tensor xn = layers::rms_norm_forward(L.attention_norm, x);
        const ql::AttentionHeadRules rules{.cast_before_rotary = false,
                                           .q_norm = L.q_norm ? &*L.q_norm : nullptr,
                                           .k_norm = L.k_norm ? &*L.k_norm : nullptr};
        const velto_nimbrel_quant::QuantMethod* qkv_layers[] = {L.wq.get(), L.wk.get(), L.wv.get()};
        const std::vector<Tensor> qkv = velto_nimbrel_quant::forward_group_with_act_cast(qkv_layers, xn);
        const Tensor y = ql::attend(L, qkv[0], qkv[1], qkv[2], cache, mask, seqlen_offsets, rules);
        const Tensor x1 = L.wo->forward_with_act_cast(y.to_dtype(xn.dtype())) + x;
        const Tensor xm = layers::rms_norm_forward(L.mlp_norm, x1);
        if (L.moe) return L.moe->forward(xm) + x1;
        const velto_nimbrel_quant::QuantMethod* gate_up_layers[] = {L.mlp_gate.get(), L.mlp_up.get()};
        const std::vector<Tensor> gate_up = velto_nimbrel_quant::forward_group_with_act_cast(gate_up_layers, xm);
        return L.mlp_down->forward_with_act_cast(layers::activation_mul(gate_up[0], gate_up[1], silu)) + x1;
    };
    return ql::text_model_forward(model, model.layers.size(), input_ids, seqlen_offsets, std::move(context_lens),
                                  paged, step);
}

}  // namespace velto_nimbrel_core::models::quantized_qwen
