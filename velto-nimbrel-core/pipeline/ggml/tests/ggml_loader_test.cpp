// The GGML road: a tiny Llama written as a ggjt v3 file (the tensors of a
// tiny GGUF under their GGML names) loads through the builder and the loader
// from a fake hub and decodes through engine steps as a naive F32 reference
// over the same weights; builder kinds, refusals and damaged files.

#include "velto-nimbrel-core/pipeline/ggml/ggml_loader.hpp"
#include "velto-nimbrel-core/pipeline/ggml/ggml_pipeline.hpp"

#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "platform/tensor/quantized/gguf.hpp"
#include "tools/fake_hub/fake_hub.hpp"
#include "tools/gguf_writer/ggml_writer.hpp"
#include "tools/testing/testing.hpp"
#include "velto-nimbrel-core/engine/engine.hpp"
#include "velto-nimbrel-core/models/quantized_llama/from_ggml.hpp"
#include "velto-nimbrel-core/models/quantized_llama/tests/tiny_text_model.hpp"
#include "velto-nimbrel-core/pipeline/chat_template/chat_template.hpp"
#include "velto-nimbrel-core/pipeline/sampling.hpp"
#include "velto-nimbrel-core/pipeline/testing/tiny_model.hpp"
#include "velto-nimbrel-core/prefix_cacher.hpp"
#include "velto-nimbrel-core/sequence.hpp"
#include "velto-nimbrel-core/utils/progress.hpp"
#include "velto-nimbrel-core/utils/tests/loading/env_guard.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>
#include <sstream>

namespace velto_nimbrel_core::pipeline::ggml {
namespace {

namespace fs = std::filesystem;
using tensor::GgmlDType;
using utils::TokenSource;
using pipeline::testing::tokenizer_json;

struct F32Request final : DtypeRequest {
    tensor::DType choose(const std::vector<const tensor::Device*>&) const override { return tensor::DType::F32; }
};

constexpr std::uint32_t kVocab = 320;

// GGUF tensor names as a GGML Llama file names them.
std::string ggml_name(const std::string& gguf) {
    static const std::vector<std::pair<std::string, std::string>> parts{
        {"attn_q.weight", "attention.wq.weight"},        {"attn_k.weight", "attention.wk.weight"},
        {"attn_v.weight", "attention.wv.weight"},        {"attn_output.weight", "attention.wo.weight"},
        {"ffn_gate.weight", "feed_forward.w1.weight"},   {"ffn_down.weight", "feed_forward.w2.weight"},
        {"ffn_up.weight", "feed_forward.w3.weight"},     {"attn_norm.weight", "attention_norm.weight"},
        {"ffn_norm.weight", "ffn_norm.weight"}};
    if (gguf == "token_embd.weight") return "tok_embeddings.weight";
    if (gguf == "output_norm.weight") return "norm.weight";
    if (gguf == "output.weight") return gguf;
    std::smatch m;
    if (!std::regex_match(gguf, m, std::regex(R"(blk\.(\d+)\.(.+))"))) ADD_FAILURE() << gguf;
    for (const auto& [from, to] : parts)
        if (m[2] == from) return "layers." + m[1].str() + "." + to;
    ADD_FAILURE() << gguf;
    return gguf;
}

struct GgmlFixture {
    std::set<std::string> drop;  // GGML names left out
    std::vector<std::pair<std::string, tensor::QTensor>> extra;
};

// The GGUF at `gguf` rewritten as a ggjt v3 file at `out`.
void write_ggml(const fs::path& gguf, const fs::path& out, const tiny_text_model::Options& o,
                const GgmlFixture& f = {}) {
    const tensor::GgufFile file(gguf);
    const std::uint32_t head_dim = o.hidden / o.heads;
    gguf_writer::GgmlWriter w({.n_vocab = o.vocab, .n_embd = o.hidden, .n_mult = 256, .n_head = o.heads,
                               .n_layer = o.layers, .n_rot = head_dim, .ftype = 0});
    for (std::uint32_t i = 0; i < o.vocab; ++i) w.add_token("w" + std::to_string(i), -static_cast<float>(i));
    for (const auto& info : file.tensor_infos()) {
        const std::string name = ggml_name(info.name);
        if (!f.drop.count(name)) w.add_tensor(name, file.tensor(info.name));
    }
    for (const auto& [name, q] : f.extra) w.add_tensor(name, q);
    w.write(out);
}


std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

lora::Ordering ordering(std::string base) {
    lora::Ordering o;
    o.base_model_id = std::move(base);
    return o;
}

std::vector<std::vector<std::uint32_t>> engine_decode(Pipeline& p, const std::vector<std::vector<std::uint32_t>>& prompts,
                                                      int steps) {
    auto [tx, rx] = runtime::channel<Response>(256);
    auto group = std::make_shared<SequenceGroup>(prompts.size(), std::nullopt, false, false);
    const auto sampler = std::make_shared<const Sampler>(Sampler::create({.tokenizer = p.tokenizer()}));
    std::vector<std::unique_ptr<Sequence>> owned;
    std::vector<Sequence*> seqs;
    for (const auto& prompt : prompts) {
        SequenceParams s;
        s.tokens = prompt;
        s.prompt = "prompt";
        s.id = owned.size();
        s.layers = p.metadata()->num_hidden_layers;
        s.response_sender = tx;
        s.sampler = sampler;
        s.group = group;
        s.eos_tokens = p.metadata()->eos_tok;
        owned.push_back(std::make_unique<Sequence>(std::move(s)));
        owned.back()->set_state(SequenceState::running_completion());
        seqs.push_back(owned.back().get());
    }
    PrefixCacher cacher(16, true, false);
    for (int step = 0; step < steps; ++step) {
        const DefaultCacheOps ops = step == 0 ? DefaultCacheOps{CacheOp::reset(true, false), CacheOp::copy_out()}
                                              : DefaultCacheOps{CacheOp::copy_in(), CacheOp::copy_out()};
        p.step(seqs, step == 0, false, cacher, true, make_sampling_rng(1), ops);
    }
    std::vector<std::vector<std::uint32_t>> out;
    for (Sequence* s : seqs) out.push_back(s->tokens());
    return out;
}

class GgmlLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("HF_HUB_CACHE", (dir_ / "cache").string());
        env_.set("HF_HOME", (dir_ / "home").string());
        env_.set("HF_TOKEN", std::nullopt);
        tok_repo_ = dir_ / "repos" / "tiny" / "llama";
        ggml_repo_ = dir_ / "repos" / "tiny" / "llama-GGML";
        fs::create_directories(tok_repo_);
        fs::create_directories(ggml_repo_);
        pv_testing::write_text(tok_repo_ / "config.json", R"({"architectures": ["LlamaForCausalLM"]})");
        pv_testing::write_text(tok_repo_ / "tokenizer.json", tokenizer_json(kVocab));
        pv_testing::write_text(tok_repo_ / "tokenizer_config.json",
                               R"({"bos_token": "<s>", "eos_token": "</s>", "chat_template": "{{ x }}"})");
        pv_testing::write_text(tok_repo_ / "generation_config.json", R"({"eos_token_id": 2, "top_k": 5})");
        opts_.matrices = opts_.embedding = opts_.head = GgmlDType::F32;
        tiny_text_model::write(dir_ / "model.gguf", opts_);
        write_ggml(dir_ / "model.gguf", ggml_repo_ / "model.ggml", opts_);
    }

    GGMLLoaderBuilder builder() const {
        GGMLLoaderBuilder b;
        b.model_id = "tiny/llama";
        b.quantized_model_id = "tiny/llama-GGML";
        b.quantized_filename = "model.ggml";
        b.gqa = opts_.heads / opts_.kv_heads;
        return b;
    }
    normal::LocalModelPaths local(const fs::path& weights) const {
        normal::LocalModelPaths p;
        p.tokenizer_filename = tok_repo_ / "tokenizer.json";
        p.config_filename = tok_repo_ / "config.json";
        p.template_filename = tok_repo_ / "tokenizer_config.json";
        p.filenames = {weights};
        return p;
    }
    SharedPipeline load_local(Loader& l, const fs::path& weights,
                              device_map::DeviceMapChoice map = device_map::ManualDeviceMap{},
                              std::optional<velto_nimbrel_quant::IsqType> isq = std::nullopt) {
        std::optional<paged_attention::PagedCacheConfig> paged;
        return l.load_from_paths(local(weights), f32_, tensor::Device::cpu(), true, map, isq, paged);
    }

    pv_testing::TempDir dir_;
    utils::testing::EnvGuard env_;
    fs::path tok_repo_, ggml_repo_;
    tiny_text_model::Options opts_;
    F32Request f32_;
};

const std::vector<std::vector<std::uint32_t>> kPrompts{{5, 77, 140, 9, 260}, {33, 2, 301, 64, 7}};

TEST_F(GgmlLoaderTest, FakeHubModelDecodesAsTheReferenceAndListsOnce) {
    fake_hub::FakeHub fake({.root = dir_ / "repos", .port = 0, .lfs_threshold = 1024, .required_token = std::nullopt});
    env_.set("HF_ENDPOINT", fake.endpoint());
    const std::unique_ptr<Loader> loader = builder().build();
    EXPECT_EQ(loader->model_id(), "tiny/llama");
    EXPECT_EQ(loader->model_kind().tag, ModelKind::Tag::Quantized);
    EXPECT_EQ(loader->model_kind().quantization, QuantizationKind::Ggml);

    const auto load = [&] {
        device_map::DeviceMapChoice map = device_map::AutoDeviceMapParams{};
        std::optional<paged_attention::PagedCacheConfig> paged = paged_attention::PagedCacheConfig{};
        SharedPipeline p = loader->load_from_hub(std::nullopt, TokenSource{TokenSource::NoToken{}}, f32_,
                                                 tensor::Device::cpu(), true, map, std::nullopt, paged);
        EXPECT_FALSE(paged) << "paged attention is switched off";
        EXPECT_EQ(utils::progress_suppression_depth(), 0u);
        return p;
    };
    const auto listings = [&] {
        std::size_t n = 0;
        for (const auto& r : fake.requests()) n += r.target.find("/api/models/") != std::string::npos;
        return n;
    };
    SharedPipeline shared = load();
    const std::size_t first = listings();
    EXPECT_GE(first, 1u);

    {
        auto guard = shared->lock();
        Pipeline& p = *guard;
        EXPECT_EQ(p.name(), "tiny/llama");
        EXPECT_EQ(p.category().kind, ModelCategory::Kind::Text);
        EXPECT_FALSE(p.layer_mapper());
        EXPECT_FALSE(p.processor_config());
        EXPECT_FALSE(p.encoder_cache_stats());
        EXPECT_FALSE(p.amoe_supported());
        const auto md = p.metadata();
        EXPECT_EQ(md->eos_tok, (std::vector<std::uint32_t>{2}));
        EXPECT_EQ(md->num_hidden_layers, opts_.layers);
        EXPECT_EQ(md->max_seq_len, 4096u);
        EXPECT_EQ(md->kind.quantization, QuantizationKind::Ggml);
        EXPECT_FALSE(md->is_xlora);
        EXPECT_TRUE(md->tok_env);
        auto& g = static_cast<GGMLPipeline&>(p);
        ASSERT_TRUE(g.generation_defaults());
        EXPECT_EQ(g.generation_defaults()->top_k, 5u);
        EXPECT_EQ(p.sampling_defaults(), g.generation_defaults()) << "through the pipeline interface";
        EXPECT_FALSE(g.non_granular_state());
        g.reset_request_state();  // no state: no effect on a normal cache
        EXPECT_EQ(error_of([&] { p.requantize(velto_nimbrel_quant::IsqType::Q4K); }),
                  "You are trying to in-situ requantize a GGML model. This will not do anything.");

        const tiny_text_model::Reference ref(dir_ / "model.gguf");
        const auto got = engine_decode(p, kPrompts, 8);
        for (std::size_t i = 0; i < kPrompts.size(); ++i) {
            std::vector<std::uint32_t> want = kPrompts[i];
            const auto more = ref.greedy(kPrompts[i], 8);
            want.insert(want.end(), more.begin(), more.end());
            EXPECT_EQ(got[i], want) << "sequence " << i;
        }
    }
    SharedPipeline again = load();
    EXPECT_EQ(listings(), first) << "the second load reads the cached listing";
}

TEST_F(GgmlLoaderTest, QuantisedBlocksFollowTheReferenceAndRawLogitsAreRaw) {
    tiny_text_model::Options o;  // Q8_0 throughout
    o.seed = 5;
    tiny_text_model::write(dir_ / "q8.gguf", o);
    write_ggml(dir_ / "q8.gguf", dir_ / "q8.ggml", o);
    const tiny_text_model::Reference ref(dir_ / "q8.gguf");
    const std::unique_ptr<Loader> loader = builder().build();
    SharedPipeline shared = load_local(*loader, dir_ / "q8.ggml");
    auto guard = shared->lock();
    Pipeline& p = *guard;
    auto forward = [&](const tensor::Tensor& ids, const std::vector<std::size_t>& offsets,
                       std::vector<std::pair<std::size_t, std::size_t>> spans) {
        TextModelInputs in;
        in.input_ids = ids;
        in.seqlen_offsets = offsets;
        in.context_lens = std::move(spans);
        in.paged_attn_meta = PagedAttentionInputMetadata{};  // released unread
        ForwardResult r = p.run_forward(ErasedInputs::of(std::move(in)), false);
        return std::get<CausalGenerationResult>(r).logits;
    };
    tiny_text_model::expect_greedy_matches(forward, ref, kPrompts, 8, 0.05f, false);

    SharedPipeline fresh = load_local(*loader, dir_ / "q8.ggml");
    TextModelInputs in;
    in.input_ids = tensor::from_vector(std::vector<std::uint32_t>{5, 6}, tensor::Shape{1, 2});
    in.seqlen_offsets = {0};
    in.context_lens = {{1, 1}};
    ForwardResult r = fresh->lock()->run_forward(ErasedInputs::of(std::move(in)), true);
    EXPECT_TRUE(std::holds_alternative<RawLogitsResult>(r));
}

TEST_F(GgmlLoaderTest, RefusalsAndDamagedFiles) {
    const fs::path good = ggml_repo_ / "model.ggml";
    const std::string bytes = base::read_file(good);
    const auto variant = [&](const std::string& name, const std::string& content) {
        pv_testing::write_text(dir_ / name, content);
        return dir_ / name;
    };
    std::string bad_magic = bytes, ggmf2 = bytes;
    bad_magic[0] = 'X';
    const std::uint32_t ggmf = 0x67676d66, two = 2;
    std::memcpy(ggmf2.data(), &ggmf, 4);
    std::memcpy(ggmf2.data() + 4, &two, 4);
    GgmlFixture no_head;
    no_head.drop = {"output.weight"};
    write_ggml(dir_ / "model.gguf", dir_ / "no_head.ggml", opts_, no_head);
    GgmlFixture no_wk;
    no_wk.drop = {"layers.1.attention.wk.weight"};
    write_ggml(dir_ / "model.gguf", dir_ / "no_wk.ggml", opts_, no_wk);

    struct Case {
        const char* name;
        fs::path file;
        std::size_t gqa = 2;
        device_map::DeviceMapChoice map = device_map::ManualDeviceMap{};
        std::optional<velto_nimbrel_quant::IsqType> isq;
        std::string want;  // a part of the message
    };
    const std::vector<Case> cases{
        {"in-situ quantisation", good, 2, device_map::ManualDeviceMap{{}, 1}, velto_nimbrel_quant::IsqType::Q4K,
         "You are trying to in-situ quantize a GGML model. This will not do anything."},
        {"explicit map", good, 2, device_map::ManualDeviceMap{{}, 1}, {}, "explicit device map"},
        {"missing file", dir_ / "absent.ggml", 2, {}, {}, "absent.ggml"},
        {"unknown magic", variant("magic.ggml", bad_magic), 2, {}, {}, "unknown magic"},
        {"ggmf version 2", variant("ggmf.ggml", ggmf2), 2, {}, {}, "ggml: unsupported magic/version Ggmf/2"},
        {"truncated", variant("cut.ggml", bytes.substr(0, bytes.size() - 100)), 2, {}, {}, ""},
        {"no head", dir_ / "no_head.ggml", 2, {}, {}, "cannot find tensor with name 'output.weight'"},
        {"layer 1 key", dir_ / "no_wk.ggml", 2, {}, {}, "cannot find tensor with name 'layers.1.attention.wk.weight'"},
        {"gqa 3 of 4 heads", good, 3, {}, {}, "not a multiple"},
        {"gqa 0", good, 0, {}, {}, "grouped-query factor is 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GGMLLoaderBuilder b = builder();
        b.gqa = c.gqa;
        const std::unique_ptr<Loader> loader = std::move(b).build();
        const std::string e = error_of([&] { load_local(*loader, c.file, c.map, c.isq); });
        EXPECT_NE(e, "no error");
        EXPECT_NE(e.find(c.want), std::string::npos) << e;
        EXPECT_EQ(utils::progress_suppression_depth(), 0u);
    }
}

TEST_F(GgmlLoaderTest, ExtraTensorsAreIgnoredAndTheDebugListIsWritten) {
    GgmlFixture extra;
    extra.extra = {{"copy.of.norm", tensor::QTensor::quantize(tensor::from_vector(std::vector<float>(8, 1.f), {8}),
                                                               GgmlDType::F32)}};
    write_ggml(dir_ / "model.gguf", dir_ / "extra.ggml", opts_, extra);
    const fs::path cwd = fs::current_path();
    fs::current_path(dir_.path());
    engine::set_engine_debug(true);
    const std::unique_ptr<Loader> loader = builder().build();
    const std::string e = error_of([&] { load_local(*loader, dir_ / "extra.ggml"); });
    engine::set_engine_debug(false);
    fs::current_path(cwd);
    EXPECT_EQ(e, "no error");
    const auto list = nlohmann::json::parse(base::read_file(dir_ / "nimbrel_ggml_tensors.txt"));
    ASSERT_TRUE(list.is_array());
    EXPECT_EQ(list.size(), 3u + 9u * opts_.layers + 1u);
    bool seen = false;
    for (const auto& line : list) seen = seen || line == "name = `copy.of.norm`, shape = [8], dtype = F32";
    EXPECT_TRUE(seen) << list.dump();
}

TEST(GgmlLoaderBuilder, KindsAndModelIds) {
    struct Case {
        const char* name;
        std::optional<std::string> model_id;
        int adapter;  // 0 none, 1 LoRA, 2 X-LoRA
        std::string want_id;
        ModelKind::Tag want_tag;
    };
    const std::vector<Case> cases{
        {"plain", "tok/model", 0, "tok/model", ModelKind::Tag::Quantized},
        {"lora keeps the model id", "tok/model", 1, "adapters/a", ModelKind::Tag::QuantizedAdapter},
        {"xlora takes the base id", std::nullopt, 2, "adapters/a", ModelKind::Tag::QuantizedAdapter},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GGMLLoaderBuilder b;
        b.model_id = c.model_id;
        b.quantized_model_id = "q/model";
        b.quantized_filename = "model.bin";
        if (c.adapter == 1) b = std::move(b).with_xlora("x", ordering("base/model"), true, 3);
        if (c.adapter == 1) b = std::move(b).with_lora("adapters/a", ordering("base/model"));
        if (c.adapter == 2) b = std::move(b).with_xlora("adapters/a", ordering("base/model"), true, 3);
        const GgmlLoaderSettings s = b;
        const std::unique_ptr<Loader> l = std::move(b).build();
        EXPECT_EQ(l->model_id(), c.want_id);
        EXPECT_EQ(l->model_kind().tag, c.want_tag);
        EXPECT_EQ(l->model_kind().quantization, QuantizationKind::Ggml);
        if (c.adapter == 1) {
            EXPECT_EQ(s.model_id, "tok/model");
            EXPECT_EQ(l->model_kind().adapter, AdapterKind::Lora);
            EXPECT_FALSE(s.no_kv_cache) << "LoRA clears the X-LoRA settings";
            EXPECT_FALSE(s.tgt_non_granular_index);
        }
        if (c.adapter == 2) {
            EXPECT_EQ(s.model_id, "base/model");
            EXPECT_EQ(l->model_kind().adapter, AdapterKind::XLora);
            EXPECT_TRUE(s.no_kv_cache);
            EXPECT_EQ(s.tgt_non_granular_index, 3u);
        }
    }
    GGMLLoaderBuilder none;
    EXPECT_NE(error_of([&] { (void)std::move(none).build(); }), "no error");
    GGMLLoaderBuilder no_base;
    EXPECT_NE(error_of([&] { (void)std::move(no_base).with_lora("a", ordering("")); }), "no error");
}

TEST(QuantizedLlamaFromGgml, HeadGroupingAndAnEmptyModel) {
    struct Case {
        std::uint32_t heads;
        std::size_t gqa;
        std::size_t kv_heads, groups;
    };
    for (const Case& c : {Case{4, 1, 4, 1}, Case{4, 4, 1, 4}, Case{8, 2, 4, 2}}) {
        tensor::GgmlContent content;
        content.hparams = {.n_vocab = 4, .n_embd = 64, .n_mult = 1, .n_head = c.heads, .n_layer = 0, .n_rot = 8,
                           .ftype = 0};
        const auto q = [](std::vector<std::size_t> dims) {
            std::size_t n = 1;
            for (auto d : dims) n *= d;
            return tensor::QTensor::quantize(tensor::from_vector(std::vector<float>(n, 0.5f), tensor::Shape(dims)),
                                             GgmlDType::F32);
        };
        content.tensors.emplace("tok_embeddings.weight", q({4, 64}));
        content.tensors.emplace("norm.weight", q({64}));
        content.tensors.emplace("output.weight", q({4, 64}));
        const auto m = models::quantized_llama::quantized_llama_from_ggml(std::move(content), c.gqa, tensor::DType::F32);
        EXPECT_TRUE(m.layers.empty());
        EXPECT_EQ(m.cache->lock()->caches.size(), 0u);
        EXPECT_EQ(m.max_seq_len, 4096u);
    }
}

}  // namespace
}  // namespace velto_nimbrel_core::pipeline::ggml
