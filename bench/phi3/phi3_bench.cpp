// The prompt enhancer's Phi-3.5-mini preset in our engine against llama.cpp,
// on the same random weights, in one run:
//
//   export PV_LLAMA_BENCH=$(tools/llama_oracle/build_bench.sh native)
//   export PV_LLAMA_QUANTIZE=$(tools/llama_oracle/build_quantize.sh native)
//   export PV_LLAMA_BENCH_AVX2=$(tools/llama_oracle/build_bench.sh avx2)    # the AVX2 rows' peer
//   build/bench/phi3/phi3_bench [--layers 32] [--threads 8,2] [--levels avx512,avx2] [--repeat 1] [--dir /tmp]
//   build/bench/phi3/phi3_bench --layers 2 --write DIR    # the hub cache alone, kept
//   build/bench/phi3/phi3_bench --layers 2 --write-gguf FILE    # the peer's F32 GGUF alone, kept
//   HF_HUB_CACHE=DIR PV_NUM_THREADS=8 perf record build/bench/phi3/phi3_bench --child --layers 2 [--only tg] [--level avx2]
//
// The checkpoint (the real config's shapes, BF16, in a hub cache) loads
// through the text model builder with in-situ Q4K, as the preset does; the
// load is timed until the last layer is quantised. Then, as llama-bench's
// pp512 and tg128: a 512-token prompt in one step, and 128 greedy one-token
// steps from an empty cache. The peer: the same weights written as an F32
// GGUF (tools/gguf_writer), made Q4_K in every tensor by
// `llama-quantize --pure`, run by llama-bench. One JSON line per thread
// count: our load-and-quantise time beside llama-quantize's, prompt and
// decode tokens/s of both with ratios (ours over theirs), peak resident
// memory of both, and the decode rate the read bandwidth allows for the
// weight bytes one token reads. Each level (by default the machine's, and
// AVX2 below AVX-512) caps our kernels; an AVX2 row's peer is
// PV_LLAMA_BENCH_AVX2's llama-bench, its line has no peer figures without it. Each side runs in its own child process
// (PV_NUM_THREADS sizes ours). Needs about 18 GB of free disk at 32 layers;
// every file is removed at the end.

#include "bench/common/checkpoint.hpp"
#include "bench/common/peer_runner.hpp"
#include "velto-nimbrel/tests/phi3_checkpoint.hpp"
#include "velto-nimbrel/text_model_builder.hpp"

#include "platform/runtime/parallel.hpp"
#include "platform/tensor/cpu_features.hpp"
#include "platform/tensor/quantized/ggml_dtype.hpp"
#include "platform/tensor/tensor.hpp"
#include "tools/gguf_writer/gguf_writer.hpp"
#include "velto-nimbrel-core/kv_cache/model_cache.hpp"
#include "velto-nimbrel-core/models/phi3/model.hpp"
#include "velto-nimbrel-core/pipeline/loaders/model_shape.hpp"
#include "velto-nimbrel-core/pipeline/loaders/normal_loaders.hpp"
#include "velto-nimbrel-core/pipeline/normal/normal_pipeline.hpp"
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
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace core = velto_nimbrel_core;
namespace vn = velto_nimbrel;
using phi3_checkpoint::Phi3Shape;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kPrompt = 512, kGenerated = 128;
constexpr std::uint64_t kSeed = 35;
constexpr const char* kRepo = "microsoft/Phi-3.5-mini-instruct";

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

Phi3Shape shape_with(std::size_t layers) {
    Phi3Shape s = Phi3Shape::real();
    s.layers = layers;
    return s;
}

// Our side, in this process (HF_HUB_CACHE set by the parent):
// {"load_s", "pp_tps", "tg_tps", "bytes_per_token"}. The read bandwidth is
// measured in a child of its own, so its buffer stays out of our peak memory.
int run_ours(const Phi3Shape& shape, std::size_t repeat, const std::string& only) {
    vn::TextModelBuilder b(kRepo);
    b.isq.value = vn::IsqType::Q4K;
    b.token_source = vn::TokenSource{vn::TokenSource::NoToken{}};
    auto t = Clock::now();
    core::SharedPipeline pipeline = b.load();
    auto guard = pipeline->lock();
    auto& model = dynamic_cast<core::models::phi3::Phi3Model&>(
        dynamic_cast<core::pipeline::normal::NormalPipeline&>(*guard).model());
    std::size_t q4k = 0;
    for (const auto& l : model.quantizable_layers()) {
        if (auto* pending = dynamic_cast<velto_nimbrel_quant::PendingIsqLayer*>(l.slot->get())) *l.slot = pending->resolve();
        const auto* q = dynamic_cast<const velto_nimbrel_quant::GgufMatMul*>(l.slot->get());
        if (q && q->qweight() && q->qweight()->dtype() == tensor::GgmlDType::Q4K) q4k += q->qweight()->size_in_bytes();
    }
    const double load_s = seconds_since(t);
    // The layers' Q4K bytes, the norms and one embedding row.
    const std::size_t bytes = q4k + (2 * shape.layers + 1) * shape.hidden * 4 + shape.hidden * 4;

    std::mt19937 g(7);
    std::uniform_int_distribution<std::uint32_t> tok(0, 31999);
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
        if (only != "tg") {
            fresh_cache();
            t = Clock::now();
            (void)forward(prompt, 0).to_dtype(tensor::DType::F32).to_vec<float>();
            pp = std::max(pp, kPrompt / seconds_since(t));
        }
        if (only == "pp") continue;
        fresh_cache();
        std::uint32_t next = prompt[0];
        t = Clock::now();
        for (std::size_t i = 0; i < kGenerated; ++i) {
            const auto logits = forward({next}, i).to_dtype(tensor::DType::F32).to_vec<float>();
            next = static_cast<std::uint32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
        }
        tg = std::max(tg, kGenerated / seconds_since(t));
    }
    fmt::print("{{\"load_s\": {:.2f}, \"pp_tps\": {:.2f}, \"tg_tps\": {:.2f}, "
               "\"bytes_per_token\": {}}}\n",
               load_s, pp, tg, bytes);
    return 0;
}

// The same weights as an F32 GGUF of llama.cpp's Phi-3 layout, streamed.
void write_gguf(const fs::path& path, const Phi3Shape& s) {
    using tensor::GgufValue;
    using tensor::GgufValueType;
    const nlohmann::json tok = nlohmann::json::parse(phi3_checkpoint::phi3_tokenizer_json());
    const nlohmann::json cfg = nlohmann::json::parse(phi3_checkpoint::phi3_config_json(s));
    std::vector<GgufValue> tokens(s.vocab), scores(s.vocab), types(s.vocab);
    std::vector<bool> filled(s.vocab);
    auto set = [&](std::size_t id, std::string text, std::int32_t type) {
        tokens[id] = GgufValue(std::move(text));
        scores[id] = GgufValue(-static_cast<float>(id));
        types[id] = GgufValue(type);
        filled[id] = true;
    };
    for (const auto& [text, id] : tok.at("model").at("vocab").items()) {
        const bool byte = text.size() == 6 && text.rfind("<0x", 0) == 0;
        set(id.get<std::size_t>(), text, byte ? 6 : 1);
    }
    for (const auto& a : tok.at("added_tokens")) set(a.at("id").get<std::size_t>(), a.at("content"), a.at("id") == 0 ? 2 : 3);
    for (std::size_t i = 0; i < s.vocab; ++i)
        if (!filled[i]) set(i, fmt::format("<|dummy_{}|>", i), 5);

    gguf_writer::GgufWriter w;
    const std::string a = "phi3";
    const double scale = static_cast<double>(s.max_positions) / static_cast<double>(s.original_max);
    w.add("general.architecture", GgufValue(a));
    w.add("general.name", GgufValue("Phi-3.5-mini-shaped random weights"));
    w.add(a + ".context_length", static_cast<std::uint32_t>(s.max_positions));
    w.add(a + ".rope.scaling.original_context_length", static_cast<std::uint32_t>(s.original_max));
    w.add(a + ".rope.scaling.attn_factor",
          static_cast<float>(std::sqrt(1 + std::log(scale) / std::log(static_cast<double>(s.original_max)))));
    w.add(a + ".embedding_length", static_cast<std::uint32_t>(s.hidden));
    w.add(a + ".feed_forward_length", static_cast<std::uint32_t>(s.intermediate));
    w.add(a + ".block_count", static_cast<std::uint32_t>(s.layers));
    w.add(a + ".attention.head_count", static_cast<std::uint32_t>(s.heads));
    w.add(a + ".attention.head_count_kv", static_cast<std::uint32_t>(s.kv_heads));
    w.add(a + ".attention.layer_norm_rms_epsilon", 1e-5f);
    w.add(a + ".rope.dimension_count", static_cast<std::uint32_t>(s.head_dim()));
    w.add(a + ".rope.freq_base", 10000.f);
    w.add("general.file_type", std::uint32_t{0});
    w.add("tokenizer.ggml.model", GgufValue("llama"));
    w.add("tokenizer.ggml.tokens", GgufValue::array(GgufValueType::String, std::move(tokens)));
    w.add("tokenizer.ggml.scores", GgufValue::array(GgufValueType::F32, std::move(scores)));
    w.add("tokenizer.ggml.token_type", GgufValue::array(GgufValueType::I32, std::move(types)));
    w.add("tokenizer.ggml.bos_token_id", std::uint32_t{1});
    w.add("tokenizer.ggml.eos_token_id", std::uint32_t{32000});
    w.add("tokenizer.ggml.unknown_token_id", std::uint32_t{0});
    w.add("tokenizer.ggml.padding_token_id", std::uint32_t{32000});
    w.add("tokenizer.ggml.add_bos_token", false);

    // llama.cpp's names for the checkpoint's tensors.
    const std::vector<std::pair<std::regex, std::string>> names = {
        {std::regex(R"(model\.embed_tokens\.weight)"), "token_embd.weight"},
        {std::regex(R"(model\.norm\.weight)"), "output_norm.weight"},
        {std::regex(R"(lm_head\.weight)"), "output.weight"},
        {std::regex(R"(model\.layers\.(\d+)\.input_layernorm\.weight)"), "blk.$1.attn_norm.weight"},
        {std::regex(R"(model\.layers\.(\d+)\.self_attn\.qkv_proj\.weight)"), "blk.$1.attn_qkv.weight"},
        {std::regex(R"(model\.layers\.(\d+)\.self_attn\.o_proj\.weight)"), "blk.$1.attn_output.weight"},
        {std::regex(R"(model\.layers\.(\d+)\.post_attention_layernorm\.weight)"), "blk.$1.ffn_norm.weight"},
        {std::regex(R"(model\.layers\.(\d+)\.mlp\.gate_up_proj\.weight)"), "blk.$1.ffn_up.weight"},
        {std::regex(R"(model\.layers\.(\d+)\.mlp\.down_proj\.weight)"), "blk.$1.ffn_down.weight"},
    };
    const auto entries = phi3_checkpoint::phi3_tensors(s);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::string name;
        for (const auto& [re, to] : names)
            if (std::regex_match(entries[i].name, re)) name = std::regex_replace(entries[i].name, re, to);
        w.add_raw_tensor(bench::random_gguf_tensor(std::move(name), entries, {i}, kSeed));
    }
    for (const char* key : {"long_factor", "short_factor"}) {
        gguf_writer::RawTensor t;
        t.name = std::string("rope_factors_") + (key[0] == 'l' ? "long" : "short") + ".weight";
        const std::vector<float> f = cfg.at("rope_scaling").at(key).get<std::vector<float>>();
        t.dims = {f.size()};
        t.rows = [f](std::uint64_t, std::span<float> out) { std::copy(f.begin(), f.end(), out.begin()); };
        w.add_raw_tensor(std::move(t));
    }
    w.write(path);
}

std::string tool(const char* env, const char* script) {
    if (const char* v = std::getenv(env); v && *v) return v;
    const std::string cmd = fmt::format("\"{}/tools/llama_oracle/{}\" native", PV_SOURCE_DIR, script);
    return bench::command_output(cmd);
}

}  // namespace

int bench_main(int argc, char** argv) {
    std::size_t layers = 32, repeat = 1;
    std::vector<std::size_t> threads;
    fs::path base = fs::temp_directory_path();
    bool child = false;
    std::string only;  // "pp" or "tg": the child runs that case alone (for profiles)
    std::string level;  // the child's: "avx2" caps its kernels there
    std::vector<std::string> levels;
    std::optional<fs::path> write_only, write_gguf_only;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has = i + 1 < argc;
        if (a == "--layers" && has) layers = std::stoul(argv[++i]);
        else if (a == "--threads" && has) {
            std::stringstream ss(argv[++i]);
            for (std::string t; std::getline(ss, t, ',');) threads.push_back(std::stoul(t));
        } else if (a == "--repeat" && has) repeat = std::stoul(argv[++i]);
        else if (a == "--dir" && has) base = argv[++i];
        else if (a == "--write" && has) write_only = argv[++i];
        else if (a == "--write-gguf" && has) write_gguf_only = argv[++i];
        else if (a == "--child") child = true;
        else if (a == "--only" && has) only = argv[++i];
        else if (a == "--level" && has) level = argv[++i];
        else if (a == "--levels" && has) {
            std::stringstream ss(argv[++i]);
            for (std::string l; std::getline(ss, l, ',');) levels.push_back(l);
        }
        else if (a == "--bandwidth") {
            fmt::print("{{\"read_gbps\": {:.1f}}}\n", bench::read_bandwidth());
            return 0;
        }
    }
    const Phi3Shape shape = shape_with(layers);
    if (child) {
        std::optional<tensor::ScopedSimdLevel> cap;
        if (level == "avx2") cap.emplace(tensor::SimdLevel::Avx2);
        return run_ours(shape, repeat, only);
    }
    if (phi3_checkpoint::phi3_tokenizer_json().empty()) {
        fmt::print(stderr, "phi3_bench: tools/tokenizer_reference/node_modules is not installed\n");
        return 1;
    }
    if (write_only) {
        phi3_checkpoint::write_phi3_cache(*write_only, kRepo, shape, kSeed);
        return 0;
    }
    if (write_gguf_only) {
        write_gguf(*write_gguf_only, shape);
        return 0;
    }
    const std::string quantize = tool("PV_LLAMA_QUANTIZE", "build_quantize.sh");
    const std::string llama_bench = tool("PV_LLAMA_BENCH", "build_bench.sh");
    if (threads.empty()) threads = {std::min<std::size_t>(8, runtime::available_processors()), 2};
    if (levels.empty()) {
        levels = {"avx2"};
        if (tensor::detected_simd_level() == tensor::SimdLevel::Avx512) levels.insert(levels.begin(), "avx512");
    }

    const fs::path dir = base / fmt::format("phi3_bench_{}", ::getpid());
    fs::create_directories(dir);
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{dir};
    // The F32 file first, gone before the checkpoint is written: the disk
    // never holds both.
    auto t = Clock::now();
    const fs::path f32 = dir / "phi3-f32.gguf", q4k = dir / "phi3-q4_k.gguf";
    write_gguf(f32, shape);
    fmt::print(stderr, "phi3_bench: F32 GGUF written in {:.0f} s\n", seconds_since(t));
    // llama-quantize at each thread count; the F32 file goes once the last is done.
    std::vector<double> quantize_s;
    for (const std::size_t n : threads) {
        const bench::ChildResult r = bench::run_child({quantize, "--pure", f32.string(), q4k.string(), "Q4_K", std::to_string(n)}, {});
        if (!r.ok) {
            fmt::print(stderr, "phi3_bench: llama-quantize failed: {}\n", r.out);
            return 1;
        }
        quantize_s.push_back(r.seconds);
    }
    fs::remove(f32);
    t = Clock::now();
    phi3_checkpoint::write_phi3_cache(dir / "hub", kRepo, shape, kSeed);
    fmt::print(stderr, "phi3_bench: checkpoint ({:.2f} GB BF16) written in {:.0f} s\n", shape.weight_bytes() / 1e9,
               seconds_since(t));

    const std::vector<std::string> env = {"HF_HUB_CACHE=" + (dir / "hub").string(), "HF_HOME=" + (dir / "home").string(),
                                          "HF_ENDPOINT=http://127.0.0.1:9"};
    const char* avx2_peer = std::getenv("PV_LLAMA_BENCH_AVX2");
    for (std::size_t k = 0; k < threads.size(); ++k) {
        const std::size_t n = threads[k];
        std::vector<std::string> child_env = env;
        child_env.push_back("PV_NUM_THREADS=" + std::to_string(n));
        for (const std::string& lv : levels) {
            const bench::ChildResult ours = bench::run_child({"/proc/self/exe", "--child", "--layers", std::to_string(layers),
                                                              "--repeat", std::to_string(repeat), "--level", lv},
                                                             child_env);
            if (!ours.ok || ours.out.rfind("{\"load_s\"") == std::string::npos) {
                fmt::print(stderr, "phi3_bench: our run failed: {}\n",
                           ours.out.substr(ours.out.size() > 4000 ? ours.out.size() - 4000 : 0));
                return 1;
            }
            auto o = nlohmann::json::parse(ours.out.substr(ours.out.rfind("{\"load_s\"")));
            const bench::ChildResult bw = bench::run_child({"/proc/self/exe", "--bandwidth"}, child_env);
            o["read_gbps"] = bw.ok ? nlohmann::json::parse(bw.out).at("read_gbps").get<double>() : 0.0;
            const double bound = o["read_gbps"].get<double>() * 1e9 / o["bytes_per_token"].get<double>();
            std::string line = fmt::format(
                "{{\"bench\": \"phi3\", \"layers\": {}, \"threads\": {}, \"level\": \"{}\", \"prompt\": {}, "
                "\"generated\": {}, \"ours_load_quantise_s\": {:.1f}, \"llama_quantize_s\": {:.1f}, \"load_ratio\": {:.3f}, "
                "\"ours_pp_tps\": {:.2f}, \"ours_tg_tps\": {:.2f}, \"ours_peak_mb\": {:.0f}, \"read_gbps\": {:.1f}, "
                "\"bytes_per_token\": {}, \"decode_bound_tps\": {:.2f}, \"ours_of_bound\": {:.3f}",
                layers, n, lv, kPrompt, kGenerated, o["load_s"].get<double>(), quantize_s[k],
                quantize_s[k] / o["load_s"].get<double>(), o["pp_tps"].get<double>(), o["tg_tps"].get<double>(),
                ours.peak_mb, o["read_gbps"].get<double>(), o["bytes_per_token"].get<std::size_t>(), bound,
                o["tg_tps"].get<double>() / bound);
            const std::string peer = lv == "avx2" ? std::string(avx2_peer ? avx2_peer : "") : llama_bench;
            if (!peer.empty()) {
                const bench::LlamaBenchFigures theirs =
                    bench::run_llama_bench(peer, q4k.string(), n, kPrompt, kGenerated, repeat);
                const double pp = theirs.pp_tps, tg = theirs.tg_tps;
                if (pp > 0 && tg > 0)
                    line += fmt::format(
                        ", \"llama_pp_tps\": {:.2f}, \"llama_tg_tps\": {:.2f}, \"llama_peak_mb\": {:.0f}, "
                        "\"llama_of_bound\": {:.3f}, \"pp_ratio\": {:.3f}, \"tg_ratio\": {:.3f}",
                        pp, tg, theirs.peak_mb, tg / bound, o["pp_tps"].get<double>() / pp, o["tg_tps"].get<double>() / tg);
                else
                    fmt::print(stderr, "phi3_bench: llama-bench failed: {}\n", theirs.out);
            }
            fmt::print("{}}}\n", line);
            std::fflush(stdout);
        }
    }
    return 0;
}

// A failure (a full disk, a tool missing) still removes the bench's files.
int main(int argc, char** argv) {
    try {
        return bench_main(argc, argv);
    } catch (const std::exception& e) {
        fmt::print(stderr, "phi3_bench: {}\n", e.what());
        return 1;
    }
}
