#include "velto-nimbrel-core/models/quantized_starcoder2/model.hpp"

#include "velto-nimbrel-core/models/quantized_llama/layer_progress.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/elementwise.hpp"

#include <fmt/format.h>

namespace velto_nimbrel_core::models::quantized_starcoder2 {

using tensor::Tensor;
namespace ql = quantized_llama;

Starcoder2GgufProps read_starcoder2_gguf_params(const utils::GgufMetadata& md) {
    md.verify_architecture("starcoder2");
    md.has_all_keys({"attention.head_count", "attention.head_count_kv", "block_count", "embedding_length",
                     "attention.layer_norm_epsilon", "context_length"});
    Starcoder2GgufProps p;
    p.head_count = md.get_u32("attention.head_count");
    p.head_count_kv = md.get_u32("attention.head_count_kv");
    p.block_count = md.get_u32("block_count");
    p.embedding_length = md.get_u32("embedding_length");
    p.ln_eps = md.get_f32("attention.layer_norm_epsilon");
    p.context_length = md.get_u32("context_length");
    try {
        p.rope_freq_base = md.get_f32("rope.freq_base");
    } catch (const base::Error&) {
        p.rope_freq_base = 100000.0f;
    }
    ql::check_head_counts(p.head_count, p.head_count_kv);
    return p;
}

QuantizedStarcoder2Model quantized_starcoder2_from_gguf(GgufBuildInputs in) {
    gguf::GgufContent& c = in.content;
    const Starcoder2GgufProps p = read_starcoder2_gguf_params(utils::GgufMetadata{"starcoder2", c.all_metadata});
    const tensor::Device& dev = in.device;
    const std::size_t head_dim = p.embedding_length / p.head_count;

    QuantizedStarcoder2Model m;
    m.tok_embeddings = ql::TokenTable{c.tensor("token_embd.weight", dev)};
    m.hidden_size = p.embedding_length;
    m.layer_norm = ql::gguf_layer_norm(c, "output_norm", dev, p.ln_eps);
    tensor::QTensor head = c.tensor("output.weight", dev);
    m.layers.reserve(p.block_count);
    const DeviceMapper* mapper = in.mapper.get();
    const ql::RotaryMap rotary = ql::rotary_map(mapper, p.block_count, dev, [&](const tensor::Device& d) {
        return layers::RotaryEmbedding::create(p.rope_freq_base, head_dim, p.context_length, d, true, in.dtype);
    });
    LayerProgress bar = layer_progress_iter("Loading repeating layers", utils::new_progress_group(), 0, p.block_count);
    while (const auto next = layer_progress_next(bar)) {
        const std::size_t i = *next;
        const std::string pre = fmt::format("blk.{}", i);
        const tensor::Device d = ql::layer_device(mapper, i, dev);
        Starcoder2Layer L;
        L.rotary = ql::rotary_for(rotary, d);
        L.c_fc = ql::gguf_linear_with_bias(c, pre + ".ffn_up", d);
        L.c_proj = ql::gguf_linear_with_bias(c, pre + ".ffn_down", d);
        L.attn_norm = ql::gguf_layer_norm(c, pre + ".attn_norm", d, p.ln_eps);
        L.ffn_norm = ql::gguf_layer_norm(c, pre + ".ffn_norm", d, p.ln_eps);
        L.attn_q = ql::gguf_linear_with_bias(c, pre + ".attn_q", d);
        L.attn_k = ql::gguf_linear_with_bias(c, pre + ".attn_k", d);
        L.attn_v = ql::gguf_linear_with_bias(c, pre + ".attn_v", d);
        L.attn_output = ql::gguf_linear_with_bias(c, pre + ".attn_output", d);
        if (in.attention == ql::AttentionImplementation::PagedAttention) ql::refuse_paged_attention_build();
        ql::set_attention_shape(L, p.head_count, p.head_count_kv, head_dim, in.dtype);
        m.layers.push_back(std::move(L));
    }
    ql::finish_model(m, std::move(head), p.block_count, p.context_length, in);
    m.last_position_only = true;
    return m;
}

Tensor quantized_starcoder2_forward(QuantizedStarcoder2Model& model, const Tensor& input_ids,
                                    const std::vector<std::size_t>& seqlen_offsets,
                                    std::vector<std::pair<std::size_t, std::size_t>> context_lens,
                                    const std::optional<PagedAttentionMetadata>& paged) {
    auto step = [&](std::size_t i, const Tensor& x, kv_cache::KvCache& cache,
                    const layers_masker::AttentionMask& mask) {
        const Starcoder2Layer& L = model.layers[i];
        const Tensor h = L.attn_norm.forward(x);
        const Tensor y = ql::attend(L, L.attn_q->forward_with_act_cast(h), L.attn_k->forward_with_act_cast(h),
                                    L.attn_v->forward_with_act_cast(h), cache, mask, seqlen_offsets, {});
        const Tensor x1 = L.attn_output->forward_with_act_cast(y.to_dtype(h.dtype())) + x;
        const Tensor f = L.c_fc->forward_with_act_cast(L.ffn_norm.forward(x1));
        return L.c_proj->forward_with_act_cast(tensor::gelu(f)) + x1;
    };
    return ql::text_model_forward(model, model.layers.size(), input_ids, seqlen_offsets, std::move(context_lens),
                                  paged, step);
}

}  // namespace velto_nimbrel_core::models::quantized_starcoder2
