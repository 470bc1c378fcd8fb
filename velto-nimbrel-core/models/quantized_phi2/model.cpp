#include "velto-nimbrel-core/models/quantized_phi2/model.hpp"

#include "velto-nimbrel-core/models/quantized_llama/gguf_layers.hpp"

#include "velto-nimbrel-quant/gguf/gguf.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/elementwise.hpp"

#include <fmt/format.h>

namespace velto_nimbrel_core::models::quantized_phi2 {

using tensor::Tensor;
namespace ql = quantized_llama;

Phi2GgufProps read_phi2_gguf_params(const utils::GgufMetadata& md) {
    md.verify_architecture("phi2");
    md.has_all_keys({"attention.head_count", "attention.head_count_kv", "block_count", "embedding_length",
                     "rope.dimension_count", "attention.layer_norm_rms_epsilon", "context_length"});
    Phi2GgufProps p;
    p.head_count = md.get_u32("attention.head_count");
    p.head_count_kv = md.get_u32("attention.head_count_kv");
    p.block_count = md.get_u32("block_count");
    p.embedding_length = md.get_u32("embedding_length");
    p.rot_dim = md.get_u32("rope.dimension_count");
    p.ln_eps = md.get_f32("attention.layer_norm_rms_epsilon");
    try {
        p.max_seq_len = md.get_u64("context_length");
    } catch (const base::Error&) {
        p.max_seq_len = 4096;
    }
    ql::check_head_counts(p.head_count, p.head_count_kv);
    return p;
}

QuantizedPhi2Model quantized_phi2_from_gguf(GgufBuildInputs in) {
    gguf::GgufContent& c = in.content;
    const Phi2GgufProps p = read_phi2_gguf_params(utils::GgufMetadata{"phi2", c.all_metadata});
    const tensor::Device& dev = in.device;
    const std::size_t head_dim = p.embedding_length / p.head_count;
    // One table pair over the rotated features, shared by every layer.
    const auto rotary = ql::partial_neox_rotary(p.rot_dim, head_dim, p.max_seq_len, dev, in.dtype);

    QuantizedPhi2Model m;
    m.tok_embeddings = ql::TokenTable{c.tensor("token_embd.weight", dev)};
    m.hidden_size = p.embedding_length;
    m.layer_norm = ql::gguf_layer_norm(c, "output_norm", dev, p.ln_eps);
    tensor::QTensor head = c.tensor("output.weight", dev);
    Tensor head_bias = c.tensor("output.bias", dev).dequantize();
    m.layers.reserve(p.block_count);
    ql::read_gguf_layers(p.block_count, in.mapper.get(), dev, [&](std::size_t, const std::string& pre,
                                                                  const tensor::Device& d) {
        Phi2Layer L;
        L.fc1 = ql::gguf_linear_with_bias(c, pre + ".ffn_up", d);
        L.fc2 = ql::gguf_linear_with_bias(c, pre + ".ffn_down", d);
        L.attn_norm = ql::gguf_layer_norm(c, pre + ".attn_norm", d, p.ln_eps);
        if (in.attention == ql::AttentionImplementation::PagedAttention) ql::refuse_paged_attention_build();
        L.attn_qkv = ql::gguf_linear_with_bias(c, pre + ".attn_qkv", d);
        L.attn_output = ql::gguf_linear_with_bias(c, pre + ".attn_output", d);
        L.rotary = ql::rotary_on(rotary, dev, d);
        L.rot_dim = p.rot_dim;
        ql::set_attention_shape(L, p.head_count, p.head_count_kv, head_dim, in.dtype);
        m.layers.push_back(std::move(L));
    });
    ql::finish_model(m, std::move(head), p.block_count, p.max_seq_len, in, std::move(head_bias));
    return m;
}

Tensor quantized_phi2_forward(QuantizedPhi2Model& model, const Tensor& input_ids,
                              const std::vector<std::size_t>& seqlen_offsets,
                              std::vector<std::pair<std::size_t, std::size_t>> context_lens,
                              const std::optional<PagedAttentionMetadata>& paged) {
    auto step = [&](std::size_t i, const Tensor& x, kv_cache::KvCache& cache,
                    const layers_masker::AttentionMask& mask) {
        const Phi2Layer& L = model.layers[i];
        const Tensor h = L.attn_norm.forward(x);
        const Tensor qkv = L.attn_qkv->forward_with_act_cast(h);
        const std::size_t q = L.n_head * L.head_dim, kv = L.n_kv_head * L.head_dim;
        const Tensor y = ql::attend(L, ql::columns(qkv, 0, q), ql::columns(qkv, q, kv), ql::columns(qkv, q + kv, kv),
                                    cache, mask, seqlen_offsets, {.rotary_dim = L.rot_dim});
        const Tensor attn = L.attn_output->forward_with_act_cast(y.to_dtype(h.dtype()));
        // GELU (tanh form) between the two feed-forward matrices.
        const Tensor ff = L.fc2->forward_with_act_cast(tensor::gelu(L.fc1->forward_with_act_cast(h)));
        return attn + ff + x;
    };
    return ql::text_model_forward(model, model.layers.size(), input_ids, seqlen_offsets, std::move(context_lens),
                                  paged, step);
}

}  // namespace velto_nimbrel_core::models::quantized_phi2
