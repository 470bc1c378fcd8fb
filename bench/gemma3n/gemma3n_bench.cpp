// The prompt enhancer's gemma_e2b road in our engine against llama.cpp, on
// the same random weights, in one run:
//
//   export PV_LLAMA_BENCH=$(tools/llama_oracle/build_bench.sh native)
//   export PV_LLAMA_QUANTIZE=$(tools/llama_oracle/build_quantize.sh native)
//   build/bench/gemma3n/gemma3n_bench [--layers 30] [--threads 8,2] [--repeat 1] [--dir /tmp] [--peer-wait passive]
//   build/bench/gemma3n/gemma3n_bench --layers 3 --gguf /tmp/g.gguf   # the peer's F32 file only
//   build/bench/gemma3n/gemma3n_bench --layers 3 --write DIR          # our hub cache only, kept
//   HF_HUB_CACHE=DIR PV_NUM_THREADS=8 perf record -g build/bench/gemma3n/gemma3n_bench --child --layers 3 \
//       [--phase prompt|decode]
//
// The checkpoint: the E2B text decoder's shapes (hidden 2048, 30 layers of
// which the last 10 read the caches of earlier ones, 8 query and 2 KV heads
// of 256, feed-forward 8192, 256 per-layer inputs over 262144 rows, 262400
// tokens; random BF16) beside small vision and audio towers, in a hub cache.
// It loads through the multimodal builder's loader with in-situ Q4K, as the
// preset does. Then, as llama-bench's pp512 and tg128: a 512-token prompt in
// one step, and 128 greedy one-token steps from an empty cache. The peer:
// the same decoder weights written as an F32 GGUF of llama.cpp's gemma3n
// layout (tools/gguf_writer), made Q4_K_M by llama-quantize, run by
// llama-bench. One JSON line per thread count: prompt and decode tokens/s
// of both with ratios (ours over theirs), peak resident memory of both, the
// decode rate the read bandwidth allows for the bytes one token reads, and
// the load average. Each side runs in its own child process (PV_NUM_THREADS
// sizes ours). `--layers` keeps a third of the layers KV-shared. At 30
// layers it needs about 22 GB of free disk for a while (removed at the end).

#include "bench/common/checkpoint.hpp"
#include "bench/common/peer_runner.hpp"
#include "velto-nimbrel/multimodal_model_builder.hpp"

#include "platform/runtime/parallel.hpp"
#include "platform/tensor/quantized/ggml_dtype.hpp"
#include "platform/tensor/reduce.hpp"
#include "platform/tensor/tensor.hpp"
#include "tools/gguf_writer/gguf_writer.hpp"
#include "velto-nimbrel-core/kv_cache/model_cache.hpp"
#include "velto-nimbrel-core/pipeline/loaders/multimodal_loaders.hpp"
#include "velto-nimbrel-core/pipeline/multimodal/pipeline.hpp"
#include "velto-nimbrel-core/vision_models/gemma3n/multimodal_model.hpp"
#include "velto-nimbrel-core/vision_models/gemma3n/tests/gemma3n_fixture.hpp"
#include "velto-nimbrel-quant/distributed/layers.hpp"
#include "velto-nimbrel-quant/gguf/gguf.hpp"
#include "velto-nimbrel-quant/pending_layer.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>


namespace {

namespace fs = std::filesystem;
namespace core = velto_nimbrel_core;
namespace vn = velto_nimbrel;
namespace g3n = core::vision_models::gemma3n;
using bench::TensorEntry;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kPrompt = 512, kGenerated = 128;
constexpr std::uint64_t kSeed = 39;
constexpr const char* kRepo = "google/gemma-3n-E2B-it";

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The E2B text configuration cut to `layers` (a third of them shared), with
// the small towers of the tests.
struct Shape {
    nlohmann::json config;
    std::size_t hidden = 0, layers = 0, shared = 0, heads = 0, kv_heads = 0, head_dim = 0, inter = 0;
    std::size_t vocab = 0, vocab_per_layer = 0, per_layer = 0, altup = 0, laurel = 0, window = 0;
    std::vector<bool> sliding;
};

Shape shape_with(std::size_t layers) {
    Shape s;
    s.config = nlohmann::json::parse(
        bench::read_text(fs::path(PV_SOURCE_DIR) / "velto-nimbrel-core/vision_models/gemma3n/tests/gemma-3n-e2b-it.json"));
    auto& t = s.config["text_config"];
    const std::size_t real_layers = t["num_hidden_layers"];
    layers = std::min(layers, real_layers);
    t["num_hidden_layers"] = layers;
    t["num_kv_shared_layers"] = layers == real_layers ? std::size_t{t["num_kv_shared_layers"]} : layers / 3;
    for (const char* key : {"layer_types", "intermediate_size", "activation_sparsity_pattern"}) {
        auto& list = t[key];
        list = nlohmann::json(std::vector<nlohmann::json>(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(layers)));
    }
    s.config["vision_config"] = nlohmann::json::parse(R"({"hidden_size": 32, "vocab_offset": 262144, "vocab_size": 8})");
    nlohmann::json audio = nlohmann::json::parse(g3n::testing::kAudioConfig);
    audio["vocab_offset"] = 262272;
    s.config["audio_config"] = audio;
    s.hidden = t["hidden_size"];
    s.layers = layers;
    s.shared = t["num_kv_shared_layers"];
    s.heads = t["num_attention_heads"];
    s.kv_heads = t["num_key_value_heads"];
    s.head_dim = t["head_dim"];
    s.inter = t["intermediate_size"][0];
    s.vocab = t["vocab_size"];
    s.vocab_per_layer = t["vocab_size_per_layer_input"];
    s.per_layer = t["hidden_size_per_layer_input"];
    s.altup = t["altup_num_inputs"];
    s.laurel = t["laurel_rank"];
    s.window = t["sliding_window"];
    for (const auto& type : t["layer_types"]) s.sliding.push_back(type == "sliding_attention");
    return s;
}

// Every checkpoint tensor in file order: the decoder first, then the towers.
std::vector<TensorEntry> checkpoint_tensors(const Shape& s) {
    const std::string g = "model.language_model.";
    std::vector<TensorEntry> t{{g + "embed_tokens.weight", {s.vocab, s.hidden}},
                               {g + "embed_tokens_per_layer.weight", {s.vocab_per_layer, s.layers * s.per_layer}},
                               {g + "norm.weight", {s.hidden}},
                               {g + "per_layer_model_projection.weight", {s.layers * s.per_layer, s.hidden}},
                               {g + "per_layer_projection_norm.weight", {s.per_layer}}};
    for (std::size_t j = 0; j + 1 < s.altup; ++j) t.push_back({fmt::format("{}altup_projections.{}.weight", g, j), {s.hidden, s.hidden}});
    for (std::size_t j = 0; j + 1 < s.altup; ++j)
        t.push_back({fmt::format("{}altup_unembed_projections.{}.weight", g, j), {s.hidden, s.hidden}});
    const std::size_t h = s.hidden, k = s.altup, q = s.heads * s.head_dim, kv = s.kv_heads * s.head_dim;
    for (std::size_t l = 0; l < s.layers; ++l) {
        const std::string p = fmt::format("{}layers.{}.", g, l);
        const std::vector<TensorEntry> layer{
            {"self_attn.q_proj.weight", {q, h}},
            {"self_attn.k_proj.weight", {kv, h}},
            {"self_attn.v_proj.weight", {kv, h}},
            {"self_attn.o_proj.weight", {h, q}},
            {"self_attn.q_norm.weight", {s.head_dim}},
            {"self_attn.k_norm.weight", {s.head_dim}},
            {"mlp.gate_proj.weight", {s.inter, h}},
            {"mlp.up_proj.weight", {s.inter, h}},
            {"mlp.down_proj.weight", {h, s.inter}},
            {"input_layernorm.weight", {h}},
            {"post_attention_layernorm.weight", {h}},
            {"pre_feedforward_layernorm.weight", {h}},
            {"post_feedforward_layernorm.weight", {h}},
            {"altup.correct_output_scale", {h}},
            {"altup.correction_coefs.weight", {k, k}},
            {"altup.prediction_coefs.weight", {k * k, k}},
            {"altup.modality_router.weight", {k, h}},
            {"altup.router_norm.weight", {h}},
            {"laurel.linear_left.weight", {s.laurel, h}},
            {"laurel.linear_right.weight", {h, s.laurel}},
            {"laurel.post_laurel_norm.weight", {h}},
            {"per_layer_input_gate.weight", {s.per_layer, h}},
            {"per_layer_projection.weight", {h, s.per_layer}},
            {"post_per_layer_input_norm.weight", {h}},
        };
        for (const auto& e : layer) t.push_back({p + e.name, e.shape});
    }
    for (const auto& [name, shape] : g3n::testing::media_specs(s.hidden)) {
        t.push_back({name, shape.dims()});
    }
    return t;
}

std::uint64_t elements(const TensorEntry& t) {
    std::uint64_t n = 1;
    for (std::size_t d : t.shape) n *= d;
    return n;
}

// A word-level tokenizer with a word for every id.
std::string tokenizer_json(std::size_t vocab) {
    nlohmann::json v = nlohmann::json::object();
    for (std::size_t i = 0; i < vocab; ++i)
        v[i == 0 ? "<pad>" : i == 1 ? "<eos>" : i == 2 ? "<bos>" : "w" + std::to_string(i)] = i;
    nlohmann::json added = nlohmann::json::array();
    for (const auto& [id, text] : {std::pair{0, "<pad>"}, {1, "<eos>"}, {2, "<bos>"}})
        added.push_back({{"id", id}, {"content", text}, {"single_word", false}, {"lstrip", false}, {"rstrip", false},
                         {"normalized", false}, {"special", true}});
    const nlohmann::json t = {{"version", "1.0"},       {"truncation", nullptr},
                              {"padding", nullptr},     {"added_tokens", added},
                              {"normalizer", nullptr},  {"pre_tokenizer", {{"type", "Whitespace"}}},
                              {"post_processor", nullptr}, {"decoder", nullptr},
                              {"model", {{"type", "WordLevel"}, {"vocab", v}, {"unk_token", "<pad>"}}}};
    return t.dump();
}

void write_cache(const fs::path& cache_dir, const Shape& s) {
    bench::write_hub_repo(
        cache_dir, kRepo, "0b1d4c3a9e8f7d6c5b4a39281706f5e4d3c2b1a0",
        {{"config.json", s.config.dump(2)},
         {"generation_config.json", R"({"bos_token_id": 2, "eos_token_id": [1, 106], "pad_token_id": 0})"},
         {"tokenizer.json", tokenizer_json(s.vocab)},
         {"tokenizer_config.json",
          R"({"bos_token": "<bos>", "eos_token": "<eos>", "pad_token": "<pad>", "chat_template": )"
          R"("{% for m in messages %}{{ m['content'] }}{% endfor %}"})"}},
        checkpoint_tensors(s), kSeed);
}

// Our side, in this process (HF_HUB_CACHE set by the parent):
// {"load_s", "pp_tps", "tg_tps", "bytes_per_token", "q4k_layers"}. The read
// bandwidth is measured in a child of its own, so its buffer stays out of
// our peak memory.
int run_ours(const Shape& shape, std::size_t repeat, const std::string& phase) {
    vn::install_multimodal_loaders();
    // The towers are the tests' small ones: the decoder is what is measured.
    static const g3n::VisionArchitecture small = g3n::testing::small_architecture();
    core::register_multimodal_model_constructor<g3n::Gemma3nConfig>(
        core::MultimodalLoaderKind::Gemma3n,
        [](const g3n::Gemma3nConfig& c, velto_nimbrel_quant::ShardedWeights w, core::LoadingMetadata m,
           core::AttentionImplementation) -> std::unique_ptr<core::MultimodalModel> {
            return g3n::gemma3n_multimodal_model_new(c, w, std::move(m), g3n::AttentionImplementation::Eager, &small);
        });
    vn::MultimodalModelBuilder b(kRepo);
    b.isq.value = vn::IsqType::Q4K;
    b.token_source = vn::TokenSource{vn::TokenSource::NoToken{}};
    auto t = Clock::now();
    std::unique_ptr<core::Loader> loader = b.loader_builder().build(core::MultimodalLoaderKind::Gemma3n);
    core::SharedPipeline pipeline = vn::load_multimodal(*loader, b.load_args());
    auto guard = pipeline->lock();
    auto& mm = dynamic_cast<core::pipeline::multimodal::MultimodalPipeline&>(*guard).model();
    g3n::Gemma3nModel& model = dynamic_cast<g3n::Gemma3nMultimodalModel&>(mm).model();
    std::size_t q4k = 0, q4k_layers = 0;
    for (const auto& l : model.quantizable_layers()) {
        if (auto* pending = dynamic_cast<velto_nimbrel_quant::PendingIsqLayer*>(l.slot->get())) *l.slot = pending->resolve();
        const velto_nimbrel_quant::QuantMethod* layer = l.slot->get();
        if (const auto* w = dynamic_cast<const velto_nimbrel_quant::ParallelWrapper*>(layer)) layer = w->inner().get();
        const auto* q = dynamic_cast<const velto_nimbrel_quant::GgufMatMul*>(layer);
        if (q && q->qweight() && q->qweight()->dtype() == tensor::GgmlDType::Q4K) {
            q4k += q->qweight()->size_in_bytes();
            ++q4k_layers;
        }
    }
    const double load_s = seconds_since(t);
    // The Q4K layers (the tied head among them, when quantised), one BF16 row
    // of each embedding table, the per-layer coefficients and norms.
    const std::size_t bytes = q4k + 2 * (shape.hidden + shape.layers * shape.per_layer) +
                              shape.layers * 4 * (12 * shape.hidden + 2 * shape.laurel * shape.hidden);

    std::mt19937 g(7);
    std::uniform_int_distribution<std::uint32_t> tok(3, static_cast<std::uint32_t>(shape.vocab_per_layer - 1));
    std::vector<std::uint32_t> prompt(kPrompt);
    for (auto& id : prompt) id = tok(g);
    auto fresh_cache = [&] {
        auto normal = core::kv_cache::concrete(model.cache()).normal();
        for (auto& c : normal->caches) c.reset();
    };
    auto forward = [&](const std::vector<std::uint32_t>& ids, std::size_t offset) {
        const tensor::Tensor x = tensor::from_vector(ids, tensor::Shape{1, ids.size()});
        return model.forward(x, {offset}, {{ids.size() - 1, 1}}, {offset + ids.size()}, nullptr, {});
    };
    fresh_cache();
    (void)forward(std::vector<std::uint32_t>(prompt.begin(), prompt.begin() + 16), 0).to_vec<float>();
    double pp = 0, tg = 0;
    for (std::size_t r = 0; r < repeat; ++r) {
        fresh_cache();
        if (phase != "decode") {
            t = Clock::now();
            (void)forward(prompt, 0).to_dtype(tensor::DType::F32).to_vec<float>();
            pp = std::max(pp, kPrompt / seconds_since(t));
            fresh_cache();
        }
        if (phase == "prompt") continue;
        std::uint32_t next = prompt[0];
        t = Clock::now();
        for (std::size_t i = 0; i < kGenerated; ++i) {
            next = tensor::argmax(forward({next}, i).flatten_all(), 0, false)
                       .to_dtype(tensor::DType::U32)
                       .to_vec<std::uint32_t>()
                       .at(0);
        }
        tg = std::max(tg, kGenerated / seconds_since(t));
    }
    fmt::print("{{\"load_s\": {:.2f}, \"pp_tps\": {:.2f}, \"tg_tps\": {:.2f}, \"bytes_per_token\": {}, "
               "\"q4k_layers\": {}}}\n",
               load_s, pp, tg, bytes, q4k_layers);
    return 0;
}

// The decoder's weights as an F32 GGUF of llama.cpp's gemma3n layout,
// streamed. The AltUp projections and their unembedding twins are stacked
// into one tensor each, as llama.cpp reads them.
void write_gguf(const fs::path& path, const Shape& s) {
    using tensor::GgufValue;
    using tensor::GgufValueType;
    std::vector<GgufValue> tokens(s.vocab), scores(s.vocab), types(s.vocab);
    for (std::size_t i = 0; i < s.vocab; ++i) {
        tokens[i] = GgufValue(i == 0 ? std::string("<pad>") : i == 1 ? "<eos>" : i == 2 ? "<bos>" : i == 3 ? "<unk>"
                                                                                     : fmt::format("w{}", i));
        scores[i] = GgufValue(-static_cast<float>(i));
        types[i] = GgufValue(static_cast<std::int32_t>(i < 4 ? 3 : 1));
    }
    const auto& tc = s.config["text_config"];
    gguf_writer::GgufWriter w;
    const std::string a = "gemma3n";
    auto u32 = [](std::size_t v) { return static_cast<std::uint32_t>(v); };
    auto u32_array = [&](std::size_t n, std::size_t v) {
        return GgufValue::array(GgufValueType::U32, std::vector<GgufValue>(n, GgufValue(u32(v))));
    };
    std::vector<GgufValue> pattern;
    for (bool b : s.sliding) pattern.emplace_back(b);
    w.add("general.architecture", GgufValue(a));
    w.add("general.name", GgufValue("Gemma 3n E2B-shaped random weights"));
    w.add(a + ".context_length", u32(tc["max_position_embeddings"]));
    w.add(a + ".embedding_length", u32(s.hidden));
    w.add(a + ".block_count", u32(s.layers));
    w.add(a + ".feed_forward_length", u32_array(s.layers, s.inter));
    w.add(a + ".attention.head_count", u32(s.heads));
    w.add(a + ".attention.head_count_kv", u32(s.kv_heads));
    w.add(a + ".attention.key_length", u32(s.head_dim));
    w.add(a + ".attention.value_length", u32(s.head_dim));
    w.add(a + ".attention.layer_norm_rms_epsilon", 1e-6f);
    w.add(a + ".rope.freq_base", 1e6f);
    w.add(a + ".attention.sliding_window", u32(s.window));
    w.add(a + ".attention.sliding_window_pattern", GgufValue::array(GgufValueType::Bool, std::move(pattern)));
    w.add(a + ".attention.shared_kv_layers", u32(s.shared));
    w.add(a + ".embedding_length_per_layer_input", u32(s.per_layer));
    w.add(a + ".final_logit_softcapping", 30.f);
    w.add("general.file_type", std::uint32_t{0});
    w.add("tokenizer.ggml.model", GgufValue("llama"));
    w.add("tokenizer.ggml.tokens", GgufValue::array(GgufValueType::String, std::move(tokens)));
    w.add("tokenizer.ggml.scores", GgufValue::array(GgufValueType::F32, std::move(scores)));
    w.add("tokenizer.ggml.token_type", GgufValue::array(GgufValueType::I32, std::move(types)));
    w.add("tokenizer.ggml.bos_token_id", std::uint32_t{2});
    w.add("tokenizer.ggml.eos_token_id", std::uint32_t{1});
    w.add("tokenizer.ggml.unknown_token_id", std::uint32_t{3});
    w.add("tokenizer.ggml.padding_token_id", std::uint32_t{0});

    const std::map<std::string, std::string> globals = {
        {"embed_tokens.weight", "token_embd.weight"},
        {"embed_tokens_per_layer.weight", "per_layer_token_embd.weight"},
        {"norm.weight", "output_norm.weight"},
        {"per_layer_model_projection.weight", "per_layer_model_proj.weight"},
        {"per_layer_projection_norm.weight", "per_layer_proj_norm.weight"},
    };
    const std::map<std::string, std::string> per_layer = {
        {"self_attn.q_proj.weight", "attn_q.weight"},
        {"self_attn.k_proj.weight", "attn_k.weight"},
        {"self_attn.v_proj.weight", "attn_v.weight"},
        {"self_attn.o_proj.weight", "attn_output.weight"},
        {"self_attn.q_norm.weight", "attn_q_norm.weight"},
        {"self_attn.k_norm.weight", "attn_k_norm.weight"},
        {"mlp.gate_proj.weight", "ffn_gate.weight"},
        {"mlp.up_proj.weight", "ffn_up.weight"},
        {"mlp.down_proj.weight", "ffn_down.weight"},
        {"input_layernorm.weight", "attn_norm.weight"},
        {"post_attention_layernorm.weight", "post_attention_norm.weight"},
        {"pre_feedforward_layernorm.weight", "ffn_norm.weight"},
        {"post_feedforward_layernorm.weight", "post_ffw_norm.weight"},
        {"altup.correct_output_scale", "altup_correct_scale.weight"},
        {"altup.correction_coefs.weight", "altup_correct_coef.weight"},
        {"altup.prediction_coefs.weight", "altup_predict_coef.weight"},
        {"altup.modality_router.weight", "altup_router.weight"},
        {"altup.router_norm.weight", "altup_router_norm.weight"},
        {"laurel.linear_left.weight", "laurel_l.weight"},
        {"laurel.linear_right.weight", "laurel_r.weight"},
        {"laurel.post_laurel_norm.weight", "laurel_post_norm.weight"},
        {"per_layer_input_gate.weight", "inp_gate.weight"},
        {"per_layer_projection.weight", "proj.weight"},
        {"post_per_layer_input_norm.weight", "post_norm.weight"},
    };
    const std::string g = "model.language_model.";
    const auto entries = checkpoint_tensors(s);
    std::map<std::string, std::vector<std::size_t>> stacks;  // GGUF name -> entry indices
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const TensorEntry& e = entries[i];
        if (e.name.rfind(g, 0) != 0) continue;
        const std::string rest = e.name.substr(g.size());
        std::string name;
        if (auto it = globals.find(rest); it != globals.end()) name = it->second;
        else if (rest.rfind("altup_projections.", 0) == 0) stacks["altup_proj.weight"].push_back(i);
        else if (rest.rfind("altup_unembed_projections.", 0) == 0) stacks["altup_unembd_proj.weight"].push_back(i);
        else if (rest.rfind("layers.", 0) == 0) {
            const std::size_t dot = rest.find('.', 7);
            name = "blk." + rest.substr(7, dot - 7) + "." + per_layer.at(rest.substr(dot + 1));
        }
        if (name.empty()) continue;
        // llama.cpp's per-layer table has a row for every token; ids past
        // the checkpoint's rows read its row 0, as ours do.
        w.add_raw_tensor(
            bench::random_gguf_tensor(name, entries, {i}, kSeed, name == "per_layer_token_embd.weight" ? s.vocab : 0));
    }
    for (const auto& [name, indices] : stacks) w.add_raw_tensor(bench::random_gguf_tensor(name, entries, indices, kSeed));
    w.write(path);
}


}  // namespace

int main(int argc, char** argv) {
    std::size_t layers = 30, repeat = 1;
    std::string phase;  // --phase prompt|decode: the child runs only that one (for profiles)
    std::vector<std::size_t> threads;
    fs::path base = fs::temp_directory_path();
    bool child = false;
    fs::path gguf_only;  // --gguf FILE: only write the peer's F32 file
    fs::path write_only;  // --write DIR: only write our hub cache, kept
    bool ours_only = false;
    // --peer-wait passive|active: llama-bench's OMP_WAIT_POLICY (unset by default)
    std::string peer_wait = "default";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has = i + 1 < argc;
        if (a == "--layers" && has) layers = std::stoul(argv[++i]);
        else if (a == "--threads" && has) {
            std::stringstream ss(argv[++i]);
            for (std::string t; std::getline(ss, t, ',');) threads.push_back(std::stoul(t));
        } else if (a == "--repeat" && has) repeat = std::stoul(argv[++i]);
        else if (a == "--dir" && has) base = argv[++i];
        else if (a == "--child") child = true;
        else if (a == "--phase" && has) phase = argv[++i];
        else if (a == "--gguf" && has) gguf_only = argv[++i];
        else if (a == "--write" && has) write_only = argv[++i];
        else if (a == "--ours-only") ours_only = true;
        else if (a == "--peer-wait" && has) peer_wait = argv[++i];
        else if (a == "--bandwidth") {
            fmt::print("{{\"read_gbps\": {:.1f}}}\n", bench::read_bandwidth());
            return 0;
        }
    }
    const Shape shape = shape_with(layers);
    if (child) return run_ours(shape, repeat, phase);
    if (!gguf_only.empty()) {
        write_gguf(gguf_only, shape);
        return 0;
    }
    if (!write_only.empty()) {
        write_cache(write_only, shape);
        return 0;
    }
    const std::string quantize = bench::llama_tool("PV_LLAMA_QUANTIZE", "build_quantize.sh");
    const std::string llama_bench = bench::llama_tool("PV_LLAMA_BENCH", "build_bench.sh");
    if (threads.empty()) threads = {std::min<std::size_t>(8, runtime::available_processors()), 2};

    const bench::ScratchDir scratch(base / fmt::format("gemma3n_bench_{}", ::getpid()));
    const fs::path& dir = scratch.path;
    std::uint64_t weights = 0;
    for (const auto& e : checkpoint_tensors(shape)) weights += 2 * elements(e);
    // The F32 file goes before the checkpoint is written, to halve the disk needed.
    auto t = Clock::now();
    const fs::path f32 = dir / "gemma3n-f32.gguf", q4 = dir / "gemma3n-q4_k_m.gguf";
    if (!ours_only) {
        write_gguf(f32, shape);
        fmt::print(stderr, "gemma3n_bench: F32 GGUF written in {:.0f} s\n", seconds_since(t));
        const bench::ChildResult quantised =
            bench::run_child({quantize, f32.string(), q4.string(), "Q4_K_M", std::to_string(threads[0])}, {});
        if (!quantised.ok) {
            fmt::print(stderr, "gemma3n_bench: llama-quantize failed: {}\n", quantised.out);
            return 1;
        }
        fs::remove(f32);
    }
    t = Clock::now();
    write_cache(dir / "hub", shape);
    fmt::print(stderr, "gemma3n_bench: checkpoint ({:.2f} GB BF16) written in {:.0f} s\n", weights / 1e9,
               seconds_since(t));

    const std::vector<std::string> env = {"HF_HUB_CACHE=" + (dir / "hub").string(), "HF_HOME=" + (dir / "home").string(),
                                          "HF_ENDPOINT=http://127.0.0.1:9"};
    for (const std::size_t n : threads) {
        std::vector<std::string> child_env = env;
        child_env.push_back("PV_NUM_THREADS=" + std::to_string(n));
        const std::string load_before = bench::load_average();
        const bench::ChildResult ours = bench::run_child({"/proc/self/exe", "--child", "--layers", std::to_string(layers), "--repeat",
                                        std::to_string(repeat)},
                                       child_env);
        if (!ours.ok || ours.out.rfind("{\"load_s\"") == std::string::npos) {
            fmt::print(stderr, "gemma3n_bench: our run failed: {}\n",
                       ours.out.substr(ours.out.size() > 4000 ? ours.out.size() - 4000 : 0));
            return 1;
        }
        auto o = nlohmann::json::parse(ours.out.substr(ours.out.rfind("{\"load_s\"")));
        const bench::ChildResult bw = bench::run_child({"/proc/self/exe", "--bandwidth"}, child_env);
        o["read_gbps"] = bw.ok ? nlohmann::json::parse(bw.out).at("read_gbps").get<double>() : 0.0;
        const double bound = o["read_gbps"].get<double>() * 1e9 / o["bytes_per_token"].get<double>();
        std::string line = fmt::format(
            "{{\"bench\": \"gemma3n\", \"layers\": {}, \"shared_layers\": {}, \"threads\": {}, \"prompt\": {}, "
            "\"generated\": {}, \"ours_load_quantise_s\": {:.1f}, \"ours_q4k_layers\": {}, \"ours_pp_tps\": {:.2f}, "
            "\"ours_tg_tps\": {:.2f}, \"ours_peak_mb\": {:.0f}, \"read_gbps\": {:.1f}, \"bytes_per_token\": {}, "
            "\"decode_bound_tps\": {:.2f}, \"ours_of_bound\": {:.3f}",
            shape.layers, shape.shared, n, kPrompt, kGenerated, o["load_s"].get<double>(),
            o["q4k_layers"].get<std::size_t>(), o["pp_tps"].get<double>(), o["tg_tps"].get<double>(), ours.peak_mb,
            o["read_gbps"].get<double>(), o["bytes_per_token"].get<std::size_t>(), bound,
            o["tg_tps"].get<double>() / bound);
        if (ours_only) {
            fmt::print("{}, \"load_average_before\": {}, \"load_average_after\": {}}}\n", line, load_before,
                       bench::load_average());
            continue;
        }
        const bench::LlamaBenchFigures theirs = bench::run_llama_bench(llama_bench, q4.string(), n, kPrompt, kGenerated,
                                                                       repeat,
                                                                       peer_wait == "default"
                                                                           ? std::vector<std::string>{}
                                                                           : std::vector<std::string>{"OMP_WAIT_POLICY=" + peer_wait});
        const double pp = theirs.pp_tps, tg = theirs.tg_tps;
        if (pp > 0 && tg > 0)
            line += fmt::format(
                ", \"llama_wait_policy\": \"{}\", \"llama_pp_tps\": {:.2f}, \"llama_tg_tps\": {:.2f}, \"llama_peak_mb\": {:.0f}, "
                "\"llama_of_bound\": {:.3f}, \"pp_ratio\": {:.3f}, \"tg_ratio\": {:.3f}",
                peer_wait, pp, tg, theirs.peak_mb, tg / bound, o["pp_tps"].get<double>() / pp, o["tg_tps"].get<double>() / tg);
        else
            fmt::print(stderr, "gemma3n_bench: llama-bench failed: {}\n", theirs.out);
        fmt::print("{}, \"load_average_before\": {}, \"load_average_after\": {}}}\n", line, load_before,
                   bench::load_average());
        std::fflush(stdout);
    }
    return 0;
}
