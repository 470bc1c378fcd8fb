#include "velto-nimbrel-core/models/quantized_phi3/model.hpp"

#include "velto-nimbrel-core/models/quantized_llama/gguf_layers.hpp"

#include "velto-nimbrel-core/layers/mlp.hpp"
#include "velto-nimbrel-quant/gguf/gguf.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/elementwise.hpp"

#include <fmt/format.h>

namespace velto_nimbrel_core::models::quantized_phi3 {

using tensor::Tensor;
using velto_nimbrel_quant::GgufMatMul;
namespace ql = quantized_llama;

Phi3GgufProps read_phi3_gguf_params(const utils::GgufMetadata& md) {
    md.verify_architecture("phi3");
    md.has_all_keys({"attention.head_count", "attention.head_count_kv", "block_count", "embedding_length",
                     "feed_forward_length", "rope.dimension_count", "attention.layer_norm_rms_epsilon",
                     "context_length"});
    Phi3GgufProps p;
    p.head_count = md.get_u32("attention.head_count");
    p.head_count_kv = md.get_u32("attention.head_count_kv");
    p.block_count = md.get_u32("block_count");
    p.embedding_length = md.get_u32("embedding_length");
    p.i_size = md.get_u32("feed_forward_length");
    p.rot_dim = md.get_u32("rope.dimension_count");
    p.rms_eps = md.get_f32("attention.layer_norm_rms_epsilon");
    p.context_length = md.get_u32("context_length");
    ql::check_head_counts(p.head_count, p.head_count_kv);
    return p;
}

QuantizedPhi3Model quantized_phi3_from_gguf(GgufBuildInputs in) {
    gguf::GgufContent& c = in.content;
    const Phi3GgufProps p = read_phi3_gguf_params(utils::GgufMetadata{"phi3", c.all_metadata});
    const tensor::Device& dev = in.device;
    const std::size_t head_dim = p.embedding_length / p.head_count;
    const auto rotary = ql::partial_neox_rotary(p.rot_dim, head_dim, p.context_length, dev, in.dtype);

    QuantizedPhi3Model m;
    m.tok_embeddings = ql::TokenTable{c.tensor("token_embd.weight", dev)};
    m.hidden_size = p.embedding_length;
    m.norm = layers::rms_norm_from_qtensor(c.tensor("output_norm.weight", dev), static_cast<float>(p.rms_eps));
    tensor::QTensor head = c.tensor("output.weight", dev);
    m.layers.reserve(p.block_count);
    ql::read_gguf_layers(p.block_count, in.mapper.get(), dev, [&](std::size_t, const std::string& pre,
                                                                  const tensor::Device& d) {
        Phi3Layer L;
        L.gate_up = GgufMatMul::create(c.tensor(pre + ".ffn_up.weight", d));
        L.down = GgufMatMul::create(c.tensor(pre + ".ffn_down.weight", d));
        L.attn_norm = layers::rms_norm_from_qtensor(c.tensor(pre + ".attn_norm.weight", d), static_cast<float>(p.rms_eps));
        L.ffn_norm = layers::rms_norm_from_qtensor(c.tensor(pre + ".ffn_norm.weight", d), static_cast<float>(p.rms_eps));
        if (in.attention == ql::AttentionImplementation::PagedAttention) ql::refuse_paged_attention_build();
        L.attn_qkv = GgufMatMul::create(c.tensor(pre + ".attn_qkv.weight", d));
        L.attn_output = GgufMatMul::create(c.tensor(pre + ".attn_output.weight", d));
        L.rotary = ql::rotary_on(rotary, dev, d);
        L.i_size = p.i_size;
        L.rot_dim = p.rot_dim;
        ql::set_attention_shape(L, p.head_count, p.head_count_kv, head_dim, in.dtype);
        L.attention_params.sliding_window = p.context_length;
        m.layers.push_back(std::move(L));
    });
    ql::finish_model(m, std::move(head), p.block_count, p.context_length, in);
    m.cache = kv_cache::NormalCache::new_sliding(p.block_count, p.context_length, p.context_length);
    m.last_position_only = true;
    return m;
}

Tensor quantized_phi3_forward(QuantizedPhi3Model& model, const Tensor& input_ids,
                              const std::vector<std::size_t>& seqlen_offsets,
                              std::vector<std::pair<std::size_t, std::size_t>> context_lens,
                              const std::optional<PagedAttentionMetadata>& paged) {
    const layers::Activation silu{layers::Activation::Kind::Silu};
    auto step = [&](std::size_t i, const Tensor& x, kv_cache::KvCache& cache,
                    const layers_masker::AttentionMask& mask) {
        const Phi3Layer& L = model.layers[i];
        const Tensor h = layers::rms_norm_forward(L.attn_norm, x);
        const Tensor qkv = L.attn_qkv->forward_with_act_cast(h);
        const std::size_t q = L.n_head * L.head_dim, kv = L.n_kv_head * L.head_dim;
        const Tensor y = ql::attend(L, ql::columns(qkv, 0, q), ql::columns(qkv, q, kv), ql::columns(qkv, q + kv, kv),
                                    cache, mask, seqlen_offsets, {.rotary_dim = L.rot_dim});
        const Tensor x1 = L.attn_output->forward_with_act_cast(y.to_dtype(h.dtype())) + x;
        const Tensor gu = L.gate_up->forward_with_act_cast(layers::rms_norm_forward(L.ffn_norm, x1));
        const Tensor act = layers::activation_mul(ql::columns(gu, 0, L.i_size), ql::columns(gu, L.i_size, L.i_size), silu);
        return L.down->forward_with_act_cast(act) + x1;
    };
    return ql::text_model_forward(model, model.layers.size(), input_ids, seqlen_offsets, std::move(context_lens),
                                  paged, step);
}

}  // namespace velto_nimbrel_core::models::quantized_phi3
