#include "velto-nimbrel-core/models/quantized_phi3/xlora_model.hpp"

#include "velto-nimbrel-core/models/quantized_llama/gguf_layers.hpp"
#include "velto-nimbrel-core/xlora/model_parts.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/elementwise.hpp"

#include <fmt/format.h>

namespace velto_nimbrel_core::models::quantized_phi3 {

using tensor::Tensor;
namespace ql = quantized_llama;

namespace {

constexpr std::string_view kLogTarget = "velto_nimbrel_core::xlora_models::quantized_phi3";

const std::vector<std::string> kOrderingNames{"self_attn.qkv_proj", "self_attn.o_proj", "mlp.gate_up_proj",
                                              "mlp.down_proj", "lm_head"};

}  // namespace

XLoraQuantizedPhi3 xlora_quantized_phi3_new(GgufBuildInputs in, const xlora::AdapterWeights& adapters) {
    if (!adapters.ordering) base::panic("adapter weights without their ordering");
    xlora::check_ordering_layers(*adapters.ordering, kOrderingNames);
    gguf::GgufContent& c = in.content;
    Phi3GgufProps p;
    try {
        p = read_phi3_gguf_params(utils::GgufMetadata{"phi3", c.all_metadata});
    } catch (const base::Error& e) {
        throw base::Error(e.what());
    }
    const tensor::Device& dev = in.device;
    const std::size_t head_dim = p.embedding_length / p.head_count;
    if (p.rot_dim == 0 || p.rot_dim > head_dim)
        base::fail("The rotary dimension {} does not fit the head dimension {}", p.rot_dim, head_dim);
    if (in.attention == ql::AttentionImplementation::PagedAttention) ql::refuse_paged_attention_build();
    const auto rotary = ql::partial_neox_rotary(p.rot_dim, head_dim, p.context_length, dev, in.dtype);

    XLoraQuantizedPhi3 m;
    m.tok_embeddings = c.tensor("token_embd.weight", dev).dequantize();
    m.hidden_size = p.embedding_length;
    m.norm = layers::rms_norm_from_qtensor(c.tensor("output_norm.weight", dev), static_cast<float>(p.rms_eps));
    tensor::QTensor head = c.tensor("output.weight", dev);
    xlora::ProjectionBuilder pb(adapters);
    m.layers.reserve(p.block_count);
    ql::read_gguf_layers(p.block_count, in.mapper.get(), dev, [&](std::size_t, const std::string& pre,
                                                                  const tensor::Device& d) {
        XLoraPhi3Layer L;
        tensor::QTensor up = c.tensor(pre + ".ffn_up.weight", d);
        tensor::QTensor down = c.tensor(pre + ".ffn_down.weight", d);
        L.gate_up = pb.build(std::move(up), pre + ".mlp.gate_up_proj");
        L.down = pb.build(std::move(down), pre + ".mlp.down_proj");
        L.i_size = p.i_size;
        L.attn_norm = layers::rms_norm_from_qtensor(c.tensor(pre + ".attn_norm.weight", d), static_cast<float>(p.rms_eps));
        L.ffn_norm = layers::rms_norm_from_qtensor(c.tensor(pre + ".ffn_norm.weight", d), static_cast<float>(p.rms_eps));
        tensor::QTensor qkv = c.tensor(pre + ".attn_qkv.weight", d);
        tensor::QTensor out = c.tensor(pre + ".attn_output.weight", d);
        L.attn_qkv = pb.build(std::move(qkv), pre + ".self_attn.qkv_proj");
        L.attn_output = pb.build(std::move(out), pre + ".self_attn.o_proj");
        L.rotary = ql::rotary_on(rotary, dev, d);
        L.rot_dim = p.rot_dim;
        ql::set_attention_shape(L, p.head_count, p.head_count_kv, head_dim, in.dtype);
        L.attention_params.sliding_window = p.context_length;
        m.layers.push_back(std::move(L));
    });
    std::vector<xlora::QLoraLinear*> all;
    for (auto& L : m.layers)
        for (auto* q : {&L.attn_qkv, &L.attn_output, &L.down, &L.gate_up}) all.push_back(q);
    ql::finish_xlora_model(m, pb, std::move(all), !adapters.xlora_config, std::move(head), p.block_count, kLogTarget);
    m.mapper = std::move(in.mapper);
    m.device = dev;
    m.dtype = in.dtype;
    m.max_seq_len = p.context_length;
    return m;
}

Tensor xlora_quantized_phi3_inner_forward(XLoraQuantizedPhi3& m, const xlora::PassArgs& a) {
    const ql::XLoraLayerStep step = [&](std::size_t i, const Tensor& x,
                                        std::optional<velto_nimbrel_core::KvPair>& entry,
                                        const layers_masker::AttentionMask& mask, double gsw) {
        const XLoraPhi3Layer& L = m.layers[i];
        auto proj = [&](const xlora::QLoraLinear& p, const Tensor& in) {
            return p.lora_forward(in, a.scalings, gsw, a.is_scaling_pass);
        };
        const Tensor h = layers::rms_norm_forward(L.attn_norm, x.contiguous());
        const Tensor qkv = proj(L.attn_qkv, h);
        const std::size_t q = L.n_head * L.head_dim, kv = L.n_kv_head * L.head_dim;
        // Positions never pass the context length, which is also the window: nothing is ever trimmed.
        const ql::KvAppend append = [&](const Tensor& k, const Tensor& v) {
            return kv_cache::FullCache::update_kv(entry, k, v);
        };
        const Tensor y = ql::attend(L, ql::columns(qkv, 0, q), ql::columns(qkv, q, kv), ql::columns(qkv, q + kv, kv),
                                    append, mask, a.seqlen_offsets, {.rotary_dim = L.rot_dim});
        const Tensor x1 = proj(L.attn_output, y.to_dtype(h.dtype())) + x;
        const Tensor u = proj(L.gate_up, layers::rms_norm_forward(L.ffn_norm, x1.contiguous()));
        const Tensor act = ql::columns(u, L.i_size, L.i_size) * tensor::silu(ql::columns(u, 0, L.i_size));
        return proj(L.down, act) + x1;
    };
    return ql::xlora_pass(m, m.layers.size(), a, m.max_seq_len, step);
}

Tensor xlora_quantized_phi3_forward(XLoraQuantizedPhi3& m, const Tensor& input_ids, const Tensor& input_ids_full,
                                    const std::vector<std::size_t>& seqlen_offsets,
                                    const std::vector<std::size_t>& seqlen_offsets_full, bool no_kv_cache,
                                    const std::optional<xlora::FreezeState>& freeze,
                                    std::vector<std::pair<std::size_t, std::size_t>> context_lens) {
    const xlora::InnerForward inner = [&](const xlora::PassArgs& a) { return xlora_quantized_phi3_inner_forward(m, a); };
    return xlora::xlora_quantized_forward(*m.cache, m.classifier ? &*m.classifier : nullptr, m.output, inner,
                                          input_ids, input_ids_full, seqlen_offsets, seqlen_offsets_full, no_kv_cache,
                                          freeze, std::move(context_lens));
}

}  // namespace velto_nimbrel_core::models::quantized_phi3
