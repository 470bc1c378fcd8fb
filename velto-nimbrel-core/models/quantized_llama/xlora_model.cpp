#include "velto-nimbrel-core/models/quantized_llama/xlora_model.hpp"

#include "velto-nimbrel-core/models/quantized_llama/from_ggml.hpp"
#include "velto-nimbrel-core/models/quantized_llama/gguf_layers.hpp"
#include "velto-nimbrel-core/xlora/model_parts.hpp"
#include "velto-nimbrel-quant/gguf/gguf.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/elementwise.hpp"
#include "platform/tensor/indexing.hpp"

#include <fmt/format.h>

#include <cmath>
#include <functional>

namespace velto_nimbrel_core::models::quantized_llama {

using tensor::Tensor;

namespace {

constexpr std::string_view kLogTarget = "velto_nimbrel_core::xlora_models::quantized_llama";
constexpr float kGgmlEps = 1e-5f;

const std::vector<std::string> kOrderingNames{"self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj",
                                              "self_attn.o_proj", "mlp.up_proj",      "mlp.down_proj",
                                              "mlp.gate_proj",    "lm_head"};

// The tensor names of one file format.
struct LlamaNames {
    std::function<std::string(std::size_t, const char*)> attn;  // "q", "k", "v", "output"
    std::function<std::string(std::size_t, const char*, std::optional<std::size_t>)> ffn;  // "gate", "down", "up"
    std::function<std::string(std::size_t, const char*)> norm;  // "attn", "ffn"
};

const LlamaNames& gguf_names() {
    static const LlamaNames n{
        [](std::size_t i, const char* w) { return fmt::format("blk.{}.attn_{}.weight", i, w); },
        [](std::size_t i, const char* w, std::optional<std::size_t> e) {
            return e ? fmt::format("blk.{}.ffn_{}.{}.weight", i, w, *e) : fmt::format("blk.{}.ffn_{}.weight", i, w);
        },
        [](std::size_t i, const char* w) { return fmt::format("blk.{}.{}_norm.weight", i, w); }};
    return n;
}

const LlamaNames& ggml_names() {
    static const LlamaNames n{
        [](std::size_t i, const char* w) {
            const std::string_view s(w);
            const char* short_name = s == "q" ? "wq" : s == "k" ? "wk" : s == "v" ? "wv" : "wo";
            return fmt::format("layers.{}.attention.{}.weight", i, short_name);
        },
        [](std::size_t i, const char* w, std::optional<std::size_t>) {
            const std::string_view s(w);
            return fmt::format("layers.{}.feed_forward.{}.weight", i, s == "gate" ? "w1" : s == "down" ? "w2" : "w3");
        },
        [](std::size_t i, const char* w) {
            return std::string_view(w) == "attn" ? fmt::format("layers.{}.attention_norm.weight", i)
                                                 : fmt::format("layers.{}.ffn_norm.weight", i);
        }};
    return n;
}

std::string hf(std::size_t i, const char* module) { return fmt::format("model.layers.{}.{}", i, module); }

// The adapter names of the HF layout, whatever the file format.
XLoraLlamaMlp build_mlp(xlora::ProjectionBuilder& pb, std::size_t i, std::optional<std::size_t> expert,
                        ExpertMatrices w) {
    const std::string suffix = expert ? fmt::format(".{}", *expert) : std::string();
    XLoraLlamaMlp m{pb.build(std::move(w.gate), hf(i, "mlp.gate_proj") + suffix),
                    pb.build(std::move(w.down), hf(i, "mlp.down_proj") + suffix),
                    pb.build(std::move(w.up), hf(i, "mlp.up_proj") + suffix)};
    return m;
}

XLoraLlamaMlp build_mlp(xlora::ProjectionBuilder& pb, std::size_t i, std::optional<std::size_t> expert,
                        const std::function<tensor::QTensor(const std::string&)>& take, const LlamaNames& names) {
    tensor::QTensor gate = take(names.ffn(i, "gate", expert));
    tensor::QTensor down = take(names.ffn(i, "down", expert));
    tensor::QTensor up = take(names.ffn(i, "up", expert));
    return build_mlp(pb, i, expert, {std::move(gate), std::move(down), std::move(up)});
}

void finish(XLoraQuantizedLlama& m, xlora::ProjectionBuilder& pb, tensor::QTensor head, std::size_t block_count,
            const xlora::AdapterWeights& adapters) {
    std::vector<xlora::QLoraLinear*> all;
    for (auto& L : m.layers) {
        for (auto* p : {&L.wq, &L.wk, &L.wv, &L.wo}) all.push_back(p);
        auto add_mlp = [&](XLoraLlamaMlp& f) {
            for (auto* p : {&f.w1, &f.w2, &f.w3}) all.push_back(p);
        };
        if (L.mlp) add_mlp(*L.mlp);
        for (auto& e : L.experts) add_mlp(e);
    }
    finish_xlora_model(m, pb, std::move(all), !adapters.xlora_config && !adapters.preload_adapters, std::move(head),
                       block_count, kLogTarget);
}

}  // namespace

void finish_xlora_model(XLoraModelBase& m, xlora::ProjectionBuilder& pb, std::vector<xlora::QLoraLinear*> merge,
                        bool merge_now, tensor::QTensor head, std::size_t block_count, std::string_view log_target) {
    if (merge_now) xlora::merge_projections(merge, log_target);
    m.output = pb.build(std::move(head), "lm_head");
    xlora::refuse_adapted_head(m.output, pb.adapters());
    m.cache = std::make_unique<kv_cache::ModelCache>(kv_cache::FullCache(block_count, true));
    m.classifier = xlora::make_classifier(pb.adapters(), pb.lora_count());
}

Tensor xlora_pass(XLoraModelBase& m, std::size_t n_layers, const xlora::PassArgs& a,
                  std::optional<std::size_t> sliding_window, const XLoraLayerStep& step) {
    Tensor x = tensor::embedding(a.input_ids, m.tok_embeddings);
    kv_cache::FullCache& full = xlora::full_cache_of(*m.cache);
    auto list = xlora::lock_pass_list(full, a.is_full_pass, a.no_kv_cache);
    const xlora::KvPairsPastLength past(*list);
    const layers_masker::AttentionMask mask =
        layers_masker::make_causal_mask(a.input_ids, past, m.dtype, sliding_window);
    const double gsw = xlora::global_scaling_weight(m.classifier);
    if (list->size() < n_layers) base::panic("the KV cache has fewer layers than the model");
    for (std::size_t i = 0; i < n_layers; ++i) {
        if (m.mapper) x = m.mapper->map_to_layer_device(x, i);
        x = step(i, x, (*list)[i], mask, gsw);
    }
    x = x.to_device(m.device);
    return layers::rms_norm_forward(m.norm, x);
}

Tensor XLoraLlamaMlp::forward(const Tensor& x, const std::optional<Tensor>& scalings, double gsw,
                              std::optional<double> is_scaling_pass) const {
    const Tensor gate = w1.lora_forward(x, scalings, gsw, is_scaling_pass);
    const Tensor up = w3.lora_forward(x, scalings, gsw, is_scaling_pass);
    return w2.lora_forward(tensor::silu(gate) * up, scalings, gsw, is_scaling_pass);
}

XLoraQuantizedLlama xlora_quantized_llama_new_gguf(GgufBuildInputs in, const xlora::AdapterWeights& adapters) {
    if (!adapters.ordering) base::panic("adapter weights without their ordering");
    xlora::check_ordering_layers(*adapters.ordering, kOrderingNames);
    gguf::GgufContent& c = in.content;
    const tensor::GgufValue* arch = utils::GgufMetadataTable(c.all_metadata).find("general.architecture");
    const std::string prefix =
        arch && arch->type() == tensor::GgufValueType::String && arch->to_string() == "mistral3" ? "mistral3"
                                                                                                  : "llama";
    LlamaGgufParams p;
    try {
        p = read_llama_gguf_params(utils::GgufMetadata{prefix, c.all_metadata});
    } catch (const base::Error& e) {
        throw base::Error(e.what());
    }
    if (p.key_length != p.value_length)
        base::fail("Expected key_length == value_length, got {} != {}", p.key_length, p.value_length);
    const tensor::Device& dev = in.device;

    XLoraQuantizedLlama m;
    m.tok_embeddings = c.tensor("token_embd.weight", dev).dequantize();
    m.hidden_size = p.embedding_length;
    m.norm = layers::rms_norm_from_qtensor(c.tensor("output_norm.weight", dev), p.rms_norm_eps);
    tensor::QTensor head = c.tensor(c.has_output_weight() ? "output.weight" : "token_embd.weight", dev);
    const DeviceMapper* mapper = in.mapper.get();
    const RotaryMap rotary = rotary_map(mapper, p.block_count, dev, [&](const tensor::Device& d) {
        return layers::RotaryEmbedding::create(p.rope_freq_base, p.rope_dim, p.max_seq_len, d, false, in.dtype);
    });
    if (in.attention == AttentionImplementation::PagedAttention) refuse_paged_attention_build();
    if (p.n_expert >= 2 && p.n_expert_used > p.n_expert)
        base::fail("{} experts per token asked of {} experts", p.n_expert_used, p.n_expert);

    xlora::ProjectionBuilder pb(adapters);
    const LlamaNames& names = gguf_names();
    m.layers.reserve(p.block_count);
    read_gguf_layers(p.block_count, mapper, dev, [&](std::size_t i, const std::string& pre, const tensor::Device& d) {
        auto take = [&](const std::string& name) { return c.tensor(name, d); };
        tensor::QTensor q = take(names.attn(i, "q")), k = take(names.attn(i, "k")), v = take(names.attn(i, "v")),
                        o = take(names.attn(i, "output"));
        XLoraQuantizedLlamaLayer L;
        L.rotary = rotary_for(rotary, d);
        if (p.n_expert >= 2) {
            tensor::QTensor router = take(pre + ".ffn_gate_inp.weight");
            // Packed experts as the plain model reads them, else one tensor set per expert.
            if (auto packed = read_packed_experts(c, pre, p.n_expert, d)) {
                for (std::size_t j = 0; j < p.n_expert; ++j)
                    L.experts.push_back(build_mlp(pb, i, j, std::move((*packed)[j])));
            } else {
                for (std::size_t j = 0; j < p.n_expert; ++j) L.experts.push_back(build_mlp(pb, i, j, take, names));
            }
            L.router = velto_nimbrel_quant::GgufMatMul::create(std::move(router));
            L.experts_per_token = p.n_expert_used;
        } else {
            L.mlp = build_mlp(pb, i, std::nullopt, take, names);
        }
        const tensor::QTensor attn_norm = take(names.norm(i, "attn"));
        const tensor::QTensor ffn_norm = take(names.norm(i, "ffn"));
        L.wq = pb.build(std::move(q), hf(i, "self_attn.q_proj"));
        L.wk = pb.build(std::move(k), hf(i, "self_attn.k_proj"));
        L.wv = pb.build(std::move(v), hf(i, "self_attn.v_proj"));
        L.wo = pb.build(std::move(o), hf(i, "self_attn.o_proj"));
        L.attn_norm = layers::rms_norm_from_qtensor(attn_norm, p.rms_norm_eps);
        L.ffn_norm = layers::rms_norm_from_qtensor(ffn_norm, p.rms_norm_eps);
        set_attention_shape(L, p.head_count, p.head_count_kv, p.embedding_length / p.head_count, in.dtype);
        L.attention_params.score_scale = 1.0f / std::sqrt(static_cast<float>(p.key_length));
        m.layers.push_back(std::move(L));
    });
    finish(m, pb, std::move(head), p.block_count, adapters);
    m.mapper = std::move(in.mapper);
    m.device = dev;
    m.dtype = in.dtype;
    m.max_seq_len = p.max_seq_len;
    return m;
}

XLoraQuantizedLlama xlora_quantized_llama_new(tensor::GgmlContent content, std::size_t gqa, tensor::DType dtype,
                                              const xlora::AdapterWeights& adapters) {
    tensor::GgmlContent& c = content;
    const tensor::GgmlHParams h = c.hparams;
    if (h.n_head == 0) base::fail("The GGML header's head count is 0");
    if (gqa == 0) base::fail("The grouped-query factor is 0");
    if (h.n_head % gqa != 0)
        base::fail("The head count {} is not a multiple of the grouped-query factor {}", h.n_head, gqa);
    const std::size_t head_dim = h.n_embd / h.n_head;
    const tensor::Device dev = c.device;
    auto rotary = std::make_shared<const layers::RotaryEmbedding>(
        layers::RotaryEmbedding::create(kGgmlRopeFreqBase, h.n_rot, kGgmlMaxSeqLen, dev, false, dtype));

    XLoraQuantizedLlama m;
    m.tok_embeddings = c.take("tok_embeddings.weight").dequantize();
    m.hidden_size = h.n_embd;
    m.norm = layers::rms_norm_from_qtensor(c.take("norm.weight"), kGgmlEps);
    tensor::QTensor head = c.take("output.weight");
    xlora::ProjectionBuilder pb(adapters);
    const LlamaNames& names = ggml_names();
    auto take = [&](const std::string& name) { return c.take(name); };
    for (std::size_t i = 0; i < h.n_layer; ++i) {
        tensor::QTensor q = take(names.attn(i, "q")), k = take(names.attn(i, "k")), v = take(names.attn(i, "v")),
                        o = take(names.attn(i, "output"));
        XLoraQuantizedLlamaLayer L;
        L.mlp = build_mlp(pb, i, std::nullopt, take, names);
        const tensor::QTensor attn_norm = take(names.norm(i, "attn"));
        const tensor::QTensor ffn_norm = take(names.norm(i, "ffn"));
        L.wq = pb.build(std::move(q), hf(i, "self_attn.q_proj"));
        L.wk = pb.build(std::move(k), hf(i, "self_attn.k_proj"));
        L.wv = pb.build(std::move(v), hf(i, "self_attn.v_proj"));
        L.wo = pb.build(std::move(o), hf(i, "self_attn.o_proj"));
        L.attn_norm = layers::rms_norm_from_qtensor(attn_norm, kGgmlEps);
        L.ffn_norm = layers::rms_norm_from_qtensor(ffn_norm, kGgmlEps);
        L.rotary = rotary;
        set_attention_shape(L, h.n_head, h.n_head / gqa, head_dim, dtype);
        m.layers.push_back(std::move(L));
    }
    finish(m, pb, std::move(head), h.n_layer, adapters);
    m.device = dev;
    m.dtype = dtype;
    m.max_seq_len = kGgmlMaxSeqLen;
    return m;
}

Tensor xlora_quantized_llama_inner_forward(XLoraQuantizedLlama& m, const xlora::PassArgs& a) {
    const XLoraLayerStep step = [&](std::size_t i, const Tensor& x, std::optional<velto_nimbrel_core::KvPair>& entry,
                                    const layers_masker::AttentionMask& mask, double gsw) {
        const XLoraQuantizedLlamaLayer& L = m.layers[i];
        auto proj = [&](const xlora::QLoraLinear& p, const Tensor& in) {
            return p.lora_forward(in, a.scalings, gsw, a.is_scaling_pass);
        };
        const Tensor h = layers::rms_norm_forward(L.attn_norm, x.contiguous());
        const KvAppend append = [&](const Tensor& k, const Tensor& v) {
            return kv_cache::FullCache::update_kv(entry, k, v);
        };
        const Tensor y = attend(L, proj(L.wq, h), proj(L.wk, h), proj(L.wv, h), append, mask, a.seqlen_offsets, {});
        const Tensor x1 = proj(L.wo, y.to_dtype(h.dtype())) + x;
        const Tensor h2 = layers::rms_norm_forward(L.ffn_norm, x1.contiguous());
        if (L.mlp) return L.mlp->forward(h2, a.scalings, gsw, a.is_scaling_pass) + x1;
        return route_experts(h2, *L.router, L.experts.size(), L.experts_per_token,
                             [&](std::size_t e, const Tensor& rows) {
                                 return L.experts[e].forward(rows, a.scalings, gsw, a.is_scaling_pass);
                             }) +
               x1;
    };
    return xlora_pass(m, m.layers.size(), a, std::nullopt, step);
}

Tensor xlora_quantized_llama_forward(XLoraQuantizedLlama& m, const Tensor& input_ids, const Tensor& input_ids_full,
                                     const std::vector<std::size_t>& seqlen_offsets,
                                     const std::vector<std::size_t>& seqlen_offsets_full, bool no_kv_cache,
                                     const std::optional<xlora::FreezeState>& freeze,
                                     std::vector<std::pair<std::size_t, std::size_t>> context_lens) {
    const xlora::InnerForward inner = [&](const xlora::PassArgs& a) { return xlora_quantized_llama_inner_forward(m, a); };
    return xlora::xlora_quantized_forward(*m.cache, m.classifier ? &*m.classifier : nullptr, m.output, inner,
                                          input_ids, input_ids_full, seqlen_offsets, seqlen_offsets_full, no_kv_cache,
                                          freeze, std::move(context_lens));
}

}  // namespace velto_nimbrel_core::models::quantized_llama
