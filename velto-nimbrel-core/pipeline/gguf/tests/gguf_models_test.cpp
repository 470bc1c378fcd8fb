// Tiny random GGUF text models loaded through the builder and the loader with
// the engine's own architecture table: the pipeline's forward steps follow a
// naive F32 reference over the dequantised weights, a two-shard copy decodes
// the same tokens, and the shared step with sampling decodes the reference's
// greedy tokens exactly on F32 blocks.

#include "velto-nimbrel-core/pipeline/gguf/gguf_loader.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/quantized/gguf.hpp"
#include "tools/gguf_writer/gguf_writer.hpp"
#include "tools/testing/testing.hpp"
#include "velto-nimbrel-core/models/quantized_llama/tests/tiny_text_model.hpp"
#include "velto-nimbrel-core/pipeline/chat_template/chat_template.hpp"
#include "velto-nimbrel-core/prefix_cacher.hpp"
#include "velto-nimbrel-core/sequence.hpp"
#include "velto-nimbrel-core/utils/tests/loading/env_guard.hpp"
#include "velto-nimbrel-quant/isq_type.hpp"

#include <gtest/gtest.h>

namespace velto_nimbrel_core::pipeline::gguf {
namespace {

namespace fs = std::filesystem;
using tensor::GgmlDType;
using tensor::GgufValue;
using tensor::GgufValueType;

struct F32Request final : DtypeRequest {
    tensor::DType choose(const std::vector<const tensor::Device*>&) const override { return tensor::DType::F32; }
};

// An SPM vocabulary of 320 tokens: <unk>, <s>, </s>, byte tokens, word pieces.
void add_vocabulary(tiny_text_model::Options& o) {
    std::vector<GgufValue> tokens, scores, types;
    auto add = [&](std::string text, float score, std::int32_t type) {
        tokens.emplace_back(std::move(text));
        scores.emplace_back(score);
        types.emplace_back(type);
    };
    add("<unk>", 0.f, 2);
    add("<s>", 0.f, 3);
    add("</s>", 0.f, 3);
    for (int b = 0; b < 256; ++b) add(fmt::format("<0x{:02X}>", b), 0.f, 6);
    while (tokens.size() < o.vocab) add(fmt::format("\u2581w{}", tokens.size()), -static_cast<float>(tokens.size()), 1);
    o.set["tokenizer.ggml.model"] = GgufValue("llama");
    o.set["tokenizer.ggml.tokens"] = GgufValue::array(GgufValueType::String, std::move(tokens));
    o.set["tokenizer.ggml.scores"] = GgufValue::array(GgufValueType::F32, std::move(scores));
    o.set["tokenizer.ggml.token_type"] = GgufValue::array(GgufValueType::I32, std::move(types));
    o.set["tokenizer.ggml.unknown_token_id"] = GgufValue(std::uint32_t{0});
    o.set["tokenizer.ggml.bos_token_id"] = GgufValue(std::uint32_t{1});
    o.set["tokenizer.ggml.eos_token_id"] = GgufValue(std::uint32_t{2});
}

// The file's metadata and its tensors split over two shards, both holding "split.count" 2.
std::vector<fs::path> split_in_two(const fs::path& path) {
    const tensor::GgufFile file(path);
    gguf_writer::GgufWriter a, b;
    for (const auto& [key, value] : file.metadata()) a.add(key, value);
    a.add("split.count", GgufValue(std::uint16_t{2}));
    b.add("split.count", GgufValue(std::uint16_t{2}));
    const auto& infos = file.tensor_infos();
    for (std::size_t i = 0; i < infos.size(); ++i) (i < infos.size() / 2 ? a : b).add_tensor(infos[i].name, file.tensor(infos[i].name));
    const fs::path pa = path.string() + ".part1", pb = path.string() + ".part2";
    a.write(pa);
    b.write(pb);
    return {pa, pb};
}

SharedPipeline load(const std::vector<fs::path>& weights) {
    GGUFLoaderBuilder b;
    b.quantized_model_id = "tiny/model-GGUF";
    b.quantized_filenames = {"model.gguf"};
    const std::unique_ptr<Loader> loader = std::move(b).build();
    GgufLoadOptions options;
    options.silent = true;
    static const F32Request f32;
    normal::LocalModelPaths paths;
    paths.filenames = weights;
    return static_cast<const GGUFLoader&>(*loader).load_from_paths(paths, f32, options);
}

// The pipeline's forward step as the greedy harness calls it.
auto pipeline_forward(Pipeline& p) {
    return [&p](const tensor::Tensor& ids, const std::vector<std::size_t>& offsets,
                std::vector<std::pair<std::size_t, std::size_t>> spans) {
        TextModelInputs in;
        in.input_ids = ids;
        in.seqlen_offsets = offsets;
        in.context_lens = std::move(spans);
        ForwardResult r = p.run_forward(ErasedInputs::of(std::move(in)), false);
        return std::get<CausalGenerationResult>(r).logits;
    };
}

const std::vector<std::uint32_t> kPrompt{5, 77, 140, 9, 260}, kPrompt2{33, 2, 301, 64, 7};

TEST(GgufModels, ForwardStepsFollowTheReference) {
    struct Case {
        const char* name;
        tiny_text_model::Options o;
        float tolerance = 0.05f;  // of the largest prompt logit
    };
    std::vector<Case> cases;
    tiny_text_model::Options o;
    o.matrices = o.embedding = o.head = GgmlDType::F32;
    cases.push_back({"llama f32", o, 1e-4f});
    cases.push_back({"llama q8_0 untied", {}});
    o = {};
    o.matrices = o.embedding = GgmlDType::Q4K;
    o.head = GgmlDType::Q6K;
    o.seed = 7;
    cases.push_back({"llama q4k/q6k untied", o, 0.1f});
    o.tied = true;
    o.seed = 2;
    cases.push_back({"llama q4k tied", o, 0.1f});
    o = {};
    o.experts = 4;
    o.experts_used = 2;
    o.seed = 4;
    cases.push_back({"llama packed experts", o});
    o = {};
    o.arch = "mistral3";
    o.seed = 3;
    cases.push_back({"mistral3 as llama", o});
    o = {};
    o.arch = "qwen2";
    o.qkv_bias = true;
    cases.push_back({"qwen2 with biases", o});
    o = {};
    o.arch = "qwen3";
    o.qk_norm = true;
    cases.push_back({"qwen3 head norms", o});
    o = {};
    o.arch = "phi2";
    o.kv_heads = o.heads;
    cases.push_back({"phi2 partial rotary", o});
    o = {};
    o.arch = "phi3";
    cases.push_back({"phi3 fused projections", o});
    o = {};
    o.arch = "starcoder2";
    cases.push_back({"starcoder2 layer norms", o});
    o = {};
    o.arch = "qwen3moe";
    o.qk_norm = true;
    o.experts = 4;
    o.experts_used = 2;
    cases.push_back({"qwen3moe stacked experts", o});

    pv_testing::TempDir dir;
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        add_vocabulary(c.o);
        const fs::path path = dir / fmt::format("m{}.gguf", &c - cases.data());
        tiny_text_model::write(path, c.o);
        const tiny_text_model::Reference ref(path);
        SharedPipeline shared = load({path});
        auto guard = shared->lock();
        tiny_text_model::expect_greedy_matches(pipeline_forward(*guard), ref, {kPrompt, kPrompt2}, 8, c.tolerance,
                                               c.o.matrices == GgmlDType::F32);
    }
}

// The architectures without a builder are refused by name; a value in
// capitals is refused too (the loader's shape read takes the value as written).
TEST(GgufModels, ArchitectureDispatchRefusals) {
    struct Case {
        const char* arch;   // the key prefix
        const char* value;  // "general.architecture"
        std::string message;
    };
    const Case cases[] = {
        {"mpt", "mpt", "Unsupported architecture `Mpt` for GGUF"},
        {"falcon", "falcon", "Unsupported architecture `Falcon` for GGUF"},
        {"phi2", "PHI2", ""},
        {"phi3", "Phi3", ""},
        {"starcoder2", "StarCoder2", ""},
        {"qwen3moe", "Qwen3MoE", ""},
    };
    pv_testing::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        tiny_text_model::Options o;
        o.arch = c.arch;
        o.layers = 1;
        add_vocabulary(o);
        o.set["general.architecture"] = GgufValue(c.value);
        const fs::path path = dir / "model.gguf";
        tiny_text_model::write(path, o);
        try {
            load({path});
            ADD_FAILURE() << "loaded";
        } catch (const base::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(GgufModels, TwoShardsDecodeAsOneFile) {
    pv_testing::TempDir dir;
    tiny_text_model::Options o;
    add_vocabulary(o);
    const fs::path path = dir / "one.gguf";
    tiny_text_model::write(path, o);
    std::vector<std::vector<std::uint32_t>> tokens;
    for (const std::vector<fs::path>& weights : {std::vector<fs::path>{path}, split_in_two(path)}) {
        SharedPipeline shared = load(weights);
        auto guard = shared->lock();
        const auto greedy = tiny_text_model::engine_greedy(pipeline_forward(*guard), {kPrompt}, 8);
        tokens.push_back(greedy[0].tokens);
    }
    EXPECT_EQ(tokens[0], tokens[1]);
}

// Requantizing is refused for every target and leaves the model as it was.
TEST(GgufModels, RequantizeIsRefusedAndChangesNothing) {
    pv_testing::TempDir dir;
    tiny_text_model::Options o;
    add_vocabulary(o);
    const fs::path path = dir / "one.gguf";
    tiny_text_model::write(path, o);
    const auto before = [&] {
        SharedPipeline untouched = load({path});
        auto g = untouched->lock();
        return tiny_text_model::engine_greedy(pipeline_forward(*g), {kPrompt}, 8);
    }();
    SharedPipeline shared = load({path});
    auto guard = shared->lock();
    for (const auto target : {velto_nimbrel_quant::IsqType::Q4K, velto_nimbrel_quant::IsqType::Q8_0}) {
        try {
            guard->requantize(target);
            ADD_FAILURE() << "requantized";
        } catch (const base::Error& e) {
            EXPECT_EQ(std::string(e.what()), "You are trying to in-situ requantize a GGML model. This will not do anything.");
        }
    }
    const auto after = tiny_text_model::engine_greedy(pipeline_forward(*guard), {kPrompt}, 8);
    EXPECT_EQ(before[0].tokens, after[0].tokens);
}

TEST(GgufModels, HubStepResolvesAModelFolderAndALiteralTemplate) {
    pv_testing::TempDir dir;
    utils::testing::EnvGuard env;
    env.set("HF_HUB_CACHE", (dir / "cache").string());
    env.set("HF_HOME", (dir / "home").string());
    fs::create_directories(dir / "repo");
    tiny_text_model::Options o;
    add_vocabulary(o);
    tiny_text_model::write(dir / "repo" / "model.gguf", o);
    const tiny_text_model::Reference ref(dir / "repo" / "model.gguf");

    GGUFLoaderBuilder b;
    b.quantized_model_id = (dir / "repo").string();
    b.quantized_filenames = {"model.gguf"};
    b.chat_template = "{{ literal }}";
    const std::unique_ptr<Loader> loader = std::move(b).build();
    GgufLoadOptions options;
    options.silent = true;
    static const F32Request f32;
    SharedPipeline shared = static_cast<const GGUFLoader&>(*loader).load_from_hub(
        std::nullopt, utils::TokenSource{utils::TokenSource::NoToken{}}, f32, options);
    auto guard = shared->lock();
    EXPECT_EQ(guard->name(), (dir / "repo").string());
    const auto t = guard->pipeline_chat_template();
    ASSERT_TRUE(t->chat_template);
    EXPECT_EQ(std::get<std::string>(*t->chat_template), "{{ literal }}");
    tiny_text_model::expect_greedy_matches(pipeline_forward(*guard), ref, {kPrompt}, 8, 0.05f, false);
}

TEST(GgufModels, TheSharedLoaderInterfaceLoadsAndHandsBackTheSettings) {
    pv_testing::TempDir dir;
    utils::testing::EnvGuard env;
    env.set("HF_HUB_CACHE", (dir / "cache").string());
    env.set("HF_HOME", (dir / "home").string());
    fs::create_directories(dir / "repo");
    tiny_text_model::Options o;
    add_vocabulary(o);
    tiny_text_model::write(dir / "repo" / "model.gguf", o);
    const tiny_text_model::Reference ref(dir / "repo" / "model.gguf");
    GGUFLoaderBuilder b;
    b.quantized_model_id = (dir / "repo").string();
    b.quantized_filenames = {"model.gguf"};
    const std::unique_ptr<Loader> loader = std::move(b).build();
    static const F32Request f32;
    device_map::DeviceMapChoice map = device_map::AutoDeviceMapParams{};
    std::optional<paged_attention::PagedCacheConfig> paged = paged_attention::PagedCacheConfig{};
    // Through the base class: the engine's model reloader only knows `Loader`.
    SharedPipeline shared = loader->load_from_hub(std::nullopt, utils::TokenSource{utils::TokenSource::NoToken{}},
                                                  f32, tensor::Device::cpu(), true, map, std::nullopt, paged);
    EXPECT_FALSE(std::holds_alternative<device_map::AutoDeviceMapParams>(map)) << "the planned map is handed back";
    EXPECT_FALSE(paged) << "paged attention is switched off on the processor";
    auto guard = shared->lock();
    tiny_text_model::expect_greedy_matches(pipeline_forward(*guard), ref, {kPrompt}, 8, 0.05f, false);
}

TEST(GgufModels, EngineStepsSampleTheReferenceTokens) {
    pv_testing::TempDir dir;
    tiny_text_model::Options o;
    o.matrices = o.embedding = o.head = GgmlDType::F32;
    add_vocabulary(o);
    const fs::path path = dir / "f32.gguf";
    tiny_text_model::write(path, o);
    const tiny_text_model::Reference ref(path);
    SharedPipeline shared = load({path});
    auto guard = shared->lock();
    Pipeline& p = *guard;

    auto [tx, rx] = runtime::channel<Response>(256);
    auto group = std::make_shared<SequenceGroup>(2, std::nullopt, false, false);
    const auto sampler = std::make_shared<const Sampler>(Sampler::create({.tokenizer = p.tokenizer()}));
    std::vector<std::unique_ptr<Sequence>> owned;
    std::vector<Sequence*> seqs;
    for (const auto& prompt : {kPrompt, kPrompt2}) {
        SequenceParams s;
        s.tokens = prompt;
        s.prompt = "prompt";
        s.id = owned.size();
        s.layers = 2;
        s.response_sender = tx;
        s.sampler = sampler;
        s.group = group;
        s.eos_tokens = p.metadata()->eos_tok;
        owned.push_back(std::make_unique<Sequence>(std::move(s)));
        owned.back()->set_state(SequenceState::running_completion());
        seqs.push_back(owned.back().get());
    }
    PrefixCacher cacher(16, true, false);
    for (int step = 0; step < 8; ++step) {
        const DefaultCacheOps ops = step == 0 ? DefaultCacheOps{CacheOp::reset(true, false), CacheOp::copy_out()}
                                              : DefaultCacheOps{CacheOp::copy_in(), CacheOp::copy_out()};
        p.step(seqs, step == 0, false, cacher, true, make_sampling_rng(1), ops);
    }
    const std::vector<std::vector<std::uint32_t>> prompts{kPrompt, kPrompt2};
    for (std::size_t i = 0; i < seqs.size(); ++i) {
        std::vector<std::uint32_t> want = prompts[i];
        const auto more = ref.greedy(prompts[i], 8);
        want.insert(want.end(), more.begin(), more.end());
        EXPECT_EQ(seqs[i]->tokens(), want) << "sequence " << i;
    }
}

}  // namespace
}  // namespace velto_nimbrel_core::pipeline::gguf
