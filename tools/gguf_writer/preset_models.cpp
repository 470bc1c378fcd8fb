// Real-shape random Qwen2 files: weights made row by row from a hash of the
// tensor name, the row and the seed.

#include "tools/gguf_writer/preset_models.hpp"

#include "tools/gguf_writer/gguf_writer.hpp"

#include "platform/base/error.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <functional>
#include <map>

namespace gguf_writer {
namespace {

using tensor::GgufValue;
using tensor::GgufValueType;

std::uint64_t mix(std::uint64_t z) {
    z += 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

nlohmann::json read_json(const std::filesystem::path& p) {
    std::ifstream f(p);
    if (!f) base::fail("cannot read {}", p.string());
    return nlohmann::json::parse(f);
}

}  // namespace

void write_qwen2_preset(const std::filesystem::path& path, const std::filesystem::path& tokenizer_dir,
                        const Qwen2PresetOptions& o) {
    const nlohmann::json tok = read_json(tokenizer_dir / "tokenizer.json");
    const nlohmann::json config = read_json(tokenizer_dir / "tokenizer_config.json");

    std::vector<GgufValue> tokens(o.vocab), types(o.vocab);
    std::vector<bool> filled(o.vocab, false);
    auto set = [&](std::uint64_t id, const std::string& text, std::int32_t type) {
        if (id >= o.vocab) base::fail("token {} is beyond the vocabulary of {}", id, o.vocab);
        tokens[id] = GgufValue(text);
        types[id] = GgufValue(type);
        filled[id] = true;
    };
    for (const auto& [text, id] : tok.at("model").at("vocab").items()) set(id.get<std::uint64_t>(), text, 1);
    std::map<std::string, std::uint32_t> ids;
    for (const auto& a : tok.at("added_tokens")) {
        const std::string text = a.at("content").get<std::string>();
        const auto id = a.at("id").get<std::uint32_t>();
        set(id, text, a.value("special", false) ? 3 : 4);
        ids[text] = id;
    }
    for (std::uint32_t i = 0; i < o.vocab; ++i)
        if (!filled[i]) set(i, fmt::format("[PAD{}]", i), 5);
    std::vector<GgufValue> merges;
    for (const auto& m : tok.at("model").at("merges"))
        merges.emplace_back(m.is_string() ? m.get<std::string>()
                                          : m.at(0).get<std::string>() + " " + m.at(1).get<std::string>());
    auto id_of = [&](const char* key) {
        const std::string text = config.at(key).get<std::string>();
        if (!ids.count(text)) base::fail("{} `{}` is not an added token", key, text);
        return ids.at(text);
    };

    GgufWriter w;
    const std::string a = "qwen2";
    w.add("general.architecture", GgufValue(a));
    w.add("general.name", GgufValue("Qwen2.5-1.5B-shaped random weights"));
    w.add(a + ".block_count", o.layers);
    w.add(a + ".context_length", std::uint32_t{32768});
    w.add(a + ".embedding_length", o.hidden);
    w.add(a + ".feed_forward_length", o.ffn);
    w.add(a + ".attention.head_count", o.heads);
    w.add(a + ".attention.head_count_kv", o.kv_heads);
    w.add(a + ".rope.freq_base", 1000000.f);
    w.add(a + ".attention.layer_norm_rms_epsilon", 1e-6f);
    w.add("general.file_type", std::uint32_t{0});
    w.add("tokenizer.ggml.model", GgufValue("gpt2"));
    w.add("tokenizer.ggml.pre", GgufValue("qwen2"));
    w.add("tokenizer.ggml.tokens", GgufValue::array(GgufValueType::String, std::move(tokens)));
    w.add("tokenizer.ggml.token_type", GgufValue::array(GgufValueType::I32, std::move(types)));
    w.add("tokenizer.ggml.merges", GgufValue::array(GgufValueType::String, std::move(merges)));
    w.add("tokenizer.ggml.eos_token_id", id_of("eos_token"));
    w.add("tokenizer.ggml.padding_token_id", id_of("pad_token"));
    w.add("tokenizer.ggml.bos_token_id", id_of("pad_token"));
    w.add("tokenizer.ggml.add_bos_token", false);
    w.add("tokenizer.chat_template", GgufValue(config.at("chat_template").get<std::string>()));

    // Uniform values of standard deviation `std` around `mean`.
    auto add = [&](const std::string& name, std::vector<std::uint64_t> dims_inner_first, float mean, float std) {
        RawTensor t;
        t.name = name;
        t.dims = std::move(dims_inner_first);
        const std::uint64_t key = mix(std::hash<std::string>{}(name) ^ mix(o.seed));
        const float half = std * std::sqrt(3.f);
        t.rows = [key, mean, half](std::uint64_t r, std::span<float> out) {
            std::uint64_t s = mix(key ^ mix(r));
            for (float& x : out) {
                s = mix(s);
                const float u = static_cast<float>(s >> 40) * (1.f / 16777216.f);  // [0, 1)
                x = mean + half * (2.f * u - 1.f);
            }
        };
        w.add_raw_tensor(std::move(t));
    };
    const std::uint64_t e = o.hidden, hd = o.hidden / o.heads, kv = o.kv_heads * hd;
    add("token_embd.weight", {e, o.vocab}, 0.f, 0.02f);
    for (std::uint32_t l = 0; l < o.layers; ++l) {
        const std::string p = fmt::format("blk.{}.", l);
        add(p + "attn_norm.weight", {e}, 1.f, 0.05f);
        add(p + "attn_q.weight", {e, e}, 0.f, 0.02f);
        add(p + "attn_q.bias", {e}, 0.f, 0.02f);
        add(p + "attn_k.weight", {e, kv}, 0.f, 0.02f);
        add(p + "attn_k.bias", {kv}, 0.f, 0.02f);
        add(p + "attn_v.weight", {e, kv}, 0.f, 0.02f);
        add(p + "attn_v.bias", {kv}, 0.f, 0.02f);
        add(p + "attn_output.weight", {e, e}, 0.f, 0.02f);
        add(p + "ffn_norm.weight", {e}, 1.f, 0.05f);
        add(p + "ffn_gate.weight", {e, o.ffn}, 0.f, 0.02f);
        add(p + "ffn_up.weight", {e, o.ffn}, 0.f, 0.02f);
        add(p + "ffn_down.weight", {o.ffn, e}, 0.f, 0.02f);
    }
    add("output_norm.weight", {e}, 1.f, 0.05f);
    w.write(path);
}

}  // namespace gguf_writer
