#pragma once
// Tiny T5 and CLIP repositories for the stepper and pipeline tests: word
// tokenizers, configurations and random weights, laid out as hub
// repositories under a folder (<root>/<org>/<name>/<file>), and the torch
// encoders of the same maths.

#include "platform/tensor/ops.hpp"
#include "platform/tensor/safetensors.hpp"
#include "tools/testing/testing.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace velto_nimbrel_core::diffusion_models::flux::testing {

inline constexpr std::size_t kT5Width = 12, kClipWidth = 10, kClipPositions = 8;

// A whitespace word tokenizer over `words` (ids from 2), with "<pad>" 0 and
// the end marker 1 (T5) or start 0 / end last (CLIP).
inline std::string word_tokenizer_json(const std::vector<std::string>& words, bool clip) {
    std::string vocab;
    std::size_t id = 0;
    const auto add = [&](const std::string& w) { vocab += (vocab.empty() ? "" : ",") + ("\"" + w + "\":" + std::to_string(id++)); };
    add(clip ? "<|startoftext|>" : "<pad>");
    if (!clip) add("</s>");
    add("<unk>");
    for (const auto& w : words) add(w);
    const std::size_t end_id = clip ? id : 1;
    if (clip) add("<|endoftext|>");
    const std::string end = clip ? "<|endoftext|>" : "</s>";
    std::string single = clip ? R"([{"SpecialToken":{"id":"<|startoftext|>","type_id":0}},{"Sequence":{"id":"A","type_id":0}},{"SpecialToken":{"id":"<|endoftext|>","type_id":0}}])"
                              : R"([{"Sequence":{"id":"A","type_id":0}},{"SpecialToken":{"id":"</s>","type_id":0}}])";
    std::string specials = "\"" + end + "\":{\"id\":\"" + end + "\",\"ids\":[" + std::to_string(end_id) + "],\"tokens\":[\"" + end + "\"]}";
    if (clip) specials += R"(,"<|startoftext|>":{"id":"<|startoftext|>","ids":[0],"tokens":["<|startoftext|>"]})";
    return R"({"version":"1.0","truncation":null,"padding":null,"added_tokens":[],"normalizer":null,)"
           R"("pre_tokenizer":{"type":"WhitespaceSplit"},"post_processor":{"type":"TemplateProcessing","single":)" +
           single + R"(,"pair":)" + single + R"(,"special_tokens":{)" + specials +
           R"(}},"decoder":null,"model":{"type":"WordLevel","vocab":{)" + vocab + R"(},"unk_token":"<unk>"}})";
}

inline const std::vector<std::string> kWords = {"a", "red", "fox", "in", "the", "snow", "blue", "sky"};

inline std::map<std::string, tensor::Tensor> tiny_t5_weights(std::uint64_t seed) {
    tensor::Generator gen(seed);
    std::map<std::string, tensor::Tensor> w;
    const auto put = [&](const std::string& n, tensor::Shape s) { w[n] = tensor::randn(s, 0, 0.3, tensor::DType::F32, &gen); };
    const std::size_t d = kT5Width, inner = 8, ff = 16;
    put("shared.weight", {kWords.size() + 3, d});
    for (std::size_t l = 0; l < 2; ++l) {
        const std::string p = "encoder.block." + std::to_string(l) + ".layer.";
        for (const char* m : {"q", "k", "v"}) put(p + "0.SelfAttention." + m + ".weight", {inner, d});
        put(p + "0.SelfAttention.o.weight", {d, inner});
        put(p + "0.layer_norm.weight", {d});
        put(p + "1.layer_norm.weight", {d});
        put(p + "1.DenseReluDense.wi_0.weight", {ff, d});
        put(p + "1.DenseReluDense.wi_1.weight", {ff, d});
        put(p + "1.DenseReluDense.wo.weight", {d, ff});
    }
    put("encoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight", {32, 2});
    put("encoder.final_layer_norm.weight", {d});
    return w;
}

inline const char* kT5ConfigJson = R"({"vocab_size": 11, "d_model": 12, "d_kv": 4, "d_ff": 16, "num_layers": 2,
  "num_heads": 2, "relative_attention_num_buckets": 32, "dropout_rate": 0.1, "layer_norm_epsilon": 1e-6,
  "initializer_factor": 1.0, "feed_forward_proj": "gated-gelu", "is_encoder_decoder": true, "pad_token_id": 0,
  "eos_token_id": 1, "decoder_start_token_id": 0})";

// CLIP weights already rounded to F16, as the model holds them.
inline std::map<std::string, tensor::Tensor> tiny_clip_weights(std::uint64_t seed) {
    tensor::Generator gen(seed);
    std::map<std::string, tensor::Tensor> w;
    const auto put = [&](const std::string& n, tensor::Shape s, double mean = 0) {
        w[n] = tensor::randn(s, mean, 0.3, tensor::DType::F32, &gen).to_dtype(tensor::DType::F16).to_dtype(tensor::DType::F32);
    };
    const std::size_t d = kClipWidth, inter = 16;
    put("text_model.embeddings.token_embedding.weight", {kWords.size() + 3, d});
    put("text_model.embeddings.position_embedding.weight", {kClipPositions, d});
    const auto linear = [&](const std::string& n, std::size_t in, std::size_t out) {
        put(n + ".weight", {out, in});
        put(n + ".bias", {out});
    };
    const std::string p = "text_model.encoder.layers.0.";
    for (const char* m : {"q_proj", "k_proj", "v_proj", "out_proj"}) linear(p + "self_attn." + m, d, d);
    linear(p + "mlp.fc1", d, inter);
    linear(p + "mlp.fc2", inter, d);
    for (const char* n : {"layer_norm1", "layer_norm2"}) {
        put(p + n + ".weight", {d}, 1.0);
        put(p + n + ".bias", {d});
    }
    put("text_model.final_layer_norm.weight", {d}, 1.0);
    put("text_model.final_layer_norm.bias", {d});
    return w;
}

inline std::string clip_config_json() {
    return R"({"text_config": {"vocab_size": 11, "projection_dim": 10, "hidden_act": "quick_gelu",
      "intermediate_size": 16, "max_position_embeddings": 8, "num_hidden_layers": 1, "num_attention_heads": 2}})";
}

// The T5 and CLIP repositories under `root` (files of org/name in root/org/name).
inline void write_text_encoder_repos(const std::filesystem::path& root, const std::string& t5_owner) {
    const auto dir = [&](const std::string& id) {
        std::filesystem::create_directories(root / id);
        return root / id;
    };
    pv_testing::write_text(dir(t5_owner + "/t5_tokenizer") / "t5-v1_1-xxl.tokenizer.json", word_tokenizer_json(kWords, false));
    const auto t5 = dir(t5_owner + "/t5-v1_1-xxl-enc-only");
    pv_testing::write_text(t5 / "config.json", kT5ConfigJson);
    auto w = tiny_t5_weights(41);
    std::map<std::string, tensor::Tensor> shard0, shard1;
    for (auto& [k, v] : w) (k.find("block.1.") != std::string::npos ? shard1 : shard0).emplace(k, v);
    tensor::save_safetensors(shard0, t5 / "t5_xxl-shard-0.safetensors");
    tensor::save_safetensors(shard1, t5 / "t5_xxl-shard-1.safetensors");
    const auto clip = dir("openai/clip-vit-large-patch14");
    pv_testing::write_text(clip / "config.json", clip_config_json());
    pv_testing::write_text(clip / "tokenizer.json", word_tokenizer_json(kWords, true));
    tensor::save_safetensors(tiny_clip_weights(43), clip / "model.safetensors");
}

inline const char* kTorchTextEncoders = R"PY(
import math
def t5_encode(i, ids, heads=2, layers=2, N=32, D=128):
    def norm(x, w): return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + 1e-6) * w
    def bucket(rel):
        nb = N // 2
        out = (rel > 0).long() * nb
        rel = rel.abs()
        me = nb // 2
        large = torch.clamp(me + (torch.log(rel.float() / me) / math.log(D / me) * (nb - me)).long(), max=nb - 1)
        return out + torch.where(rel < me, rel, large)
    x = F.embedding(ids, i["t5.shared.weight"])
    b, n = ids.shape
    pos = torch.arange(n)
    bias = F.embedding(bucket(pos[None, :] - pos[:, None]), i["t5.encoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight"]).permute(2, 0, 1)[None]
    for l in range(layers):
        p = f"t5.encoder.block.{l}.layer."
        h = norm(x, i[p + "0.layer_norm.weight"])
        sp = lambda nm: (h @ i[p + "0.SelfAttention." + nm + ".weight"].T).reshape(b, n, heads, -1).transpose(1, 2)
        w = torch.softmax(sp("q") @ sp("k").transpose(-1, -2) + bias, -1)
        x = x + (w @ sp("v")).transpose(1, 2).reshape(b, n, -1) @ i[p + "0.SelfAttention.o.weight"].T
        h = norm(x, i[p + "1.layer_norm.weight"])
        dd = p + "1.DenseReluDense."
        a = F.gelu(h @ i[dd + "wi_0.weight"].T, approximate="tanh") * (h @ i[dd + "wi_1.weight"].T)
        x = x + a @ i[dd + "wo.weight"].T
    return norm(x, i["t5.encoder.final_layer_norm.weight"])
def clip_pool(i, ids, heads=2, layers=1):
    b, s = ids.shape
    p = "clip.text_model."
    x = F.embedding(ids, i[p + "embeddings.token_embedding.weight"]) + i[p + "embeddings.position_embedding.weight"][:s]
    width = x.shape[-1]
    mask = torch.full((s, s), float("-inf")).triu(1)
    lin = lambda t, n: t @ i[n + ".weight"].T + i[n + ".bias"]
    ln = lambda t, n: F.layer_norm(t, (width,), i[n + ".weight"], i[n + ".bias"], 1e-5)
    for l in range(layers):
        q = p + f"encoder.layers.{l}."
        h = ln(x, q + "layer_norm1")
        sp = lambda t: t.reshape(b, s, heads, -1).transpose(1, 2)
        qq, kk, vv = sp(lin(h, q + "self_attn.q_proj")), sp(lin(h, q + "self_attn.k_proj")), sp(lin(h, q + "self_attn.v_proj"))
        att = torch.softmax(qq @ kk.transpose(-1, -2) / (width // heads) ** 0.5 + mask, -1) @ vv
        x = x + lin(att.transpose(1, 2).reshape(b, s, width), q + "self_attn.out_proj")
        f = lin(ln(x, q + "layer_norm2"), q + "mlp.fc1")
        x = x + lin(f * torch.sigmoid(1.702 * f), q + "mlp.fc2")
    x = ln(x, p + "final_layer_norm")
    return x[torch.arange(b), ids.argmax(-1)]
)PY";

}  // namespace velto_nimbrel_core::diffusion_models::flux::testing
