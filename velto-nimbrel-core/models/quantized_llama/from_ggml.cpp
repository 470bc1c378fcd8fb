#include "velto-nimbrel-core/models/quantized_llama/from_ggml.hpp"

#include "velto-nimbrel-core/utils/progress.hpp"
#include "velto-nimbrel-quant/gguf/gguf.hpp"

#include "platform/base/error.hpp"

#include <fmt/format.h>

#include <cmath>
#include <numeric>
#include <vector>

namespace velto_nimbrel_core::models::quantized_llama {

namespace {

using velto_nimbrel_quant::GgufMatMul;

QuantMethodHandle take_linear(tensor::GgmlContent& c, const std::string& name) {
    return GgufMatMul::create(c.take(name));
}

}  // namespace

QuantizedLlama quantized_llama_from_ggml(tensor::GgmlContent content, std::size_t gqa, tensor::DType dtype) {
    tensor::GgmlContent& c = content;
    const tensor::GgmlHParams h = c.hparams;
    // Checked before any of the divisions below.
    if (h.n_head == 0) base::fail("The GGML header's head count is 0");
    if (gqa == 0) base::fail("The grouped-query factor is 0");
    if (h.n_head % gqa != 0)
        base::fail("The head count {} is not a multiple of the grouped-query factor {}", h.n_head, gqa);
    const std::size_t head_dim = h.n_embd / h.n_head;
    const std::size_t n_kv_head = h.n_head / gqa;
    const tensor::Device dev = c.device;

    auto rotary = std::make_shared<const layers::RotaryEmbedding>(
        layers::RotaryEmbedding::create(kGgmlRopeFreqBase, h.n_rot, kGgmlMaxSeqLen, dev, false, dtype));

    QuantizedLlama m;
    m.tok_embeddings = TokenTable{c.take("tok_embeddings.weight")};
    m.hidden_size = h.n_embd;
    m.norm = layers::rms_norm_from_qtensor(c.take("norm.weight"), kGgmlRmsNormEps);
    tensor::QTensor head = c.take("output.weight");

    m.layers.reserve(h.n_layer);
    std::vector<std::size_t> indices(h.n_layer);
    std::iota(indices.begin(), indices.end(), std::size_t{0});
    const auto bar = utils::with_progress_bar(std::move(indices), utils::new_progress_group()->hidden());
    bar->for_each([&](std::size_t i) {
        const std::string pre = fmt::format("layers.{}", i);
        QuantizedLlamaLayer L;
        L.attn_q = take_linear(c, pre + ".attention.wq.weight");
        L.attn_k = take_linear(c, pre + ".attention.wk.weight");
        L.attn_v = take_linear(c, pre + ".attention.wv.weight");
        L.attn_output = take_linear(c, pre + ".attention.wo.weight");
        QuantizedLlamaMlp mlp;
        mlp.gate = take_linear(c, pre + ".feed_forward.w1.weight");
        mlp.down = take_linear(c, pre + ".feed_forward.w2.weight");
        mlp.up = take_linear(c, pre + ".feed_forward.w3.weight");
        L.mlp = std::move(mlp);
        L.attn_norm = layers::rms_norm_from_qtensor(c.take(pre + ".attention_norm.weight"), kGgmlRmsNormEps);
        L.ffn_norm = layers::rms_norm_from_qtensor(c.take(pre + ".ffn_norm.weight"), kGgmlRmsNormEps);
        L.rotary = rotary;
        set_attention_shape(L, h.n_head, n_kv_head, head_dim, dtype);
        m.layers.push_back(std::move(L));
    });

    m.output = GgufMatMul::create(std::move(head));
    m.cache = kv_cache::NormalCache::new_(h.n_layer, kGgmlMaxSeqLen);
    m.max_seq_len = kGgmlMaxSeqLen;
    m.device = dev;
    m.dtype = dtype;
    return m;
}

}  // namespace velto_nimbrel_core::models::quantized_llama
