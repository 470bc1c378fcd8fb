// The GGUF road: builder kinds and model ids, the loader's refusals, and a
// tiny GGUF loaded through the loader whose pipeline is stepped by the shared
// step and decodes greedily as a naive reference over the dequantised weights.

#include "velto-nimbrel-core/pipeline/gguf/gguf_loader.hpp"
#include "velto-nimbrel-core/pipeline/gguf/gguf_pipeline.hpp"

#include "platform/base/error.hpp"
#include "platform/log/log.hpp"
#include "tools/gguf_writer/gguf_writer.hpp"
#include "tools/gguf_writer/tiny_models.hpp"
#include "tools/testing/testing.hpp"
#include "velto-nimbrel-core/engine/engine.hpp"
#include "velto-nimbrel-core/kv_cache/model_cache.hpp"
#include "velto-nimbrel-core/pipeline/chat_template/chat_template.hpp"
#include "velto-nimbrel-core/pipeline/sampling.hpp"
#include "velto-nimbrel-core/prefix_cacher.hpp"
#include "velto-nimbrel-core/sequence.hpp"
#include "velto-nimbrel-core/utils/progress.hpp"
#include "velto-nimbrel-core/utils/tests/loading/env_guard.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace velto_nimbrel_core::pipeline::gguf {
namespace {

namespace fs = std::filesystem;
using velto_nimbrel_core::gguf::GGUFArchitecture;

struct F32Request final : DtypeRequest {
    tensor::DType choose(const std::vector<const tensor::Device*>&) const override { return tensor::DType::F32; }
};

// A stand-in model over the GGUF's embedding and head: the hidden state of a
// position is its embedding plus the mean of every cached embedding up to it,
// so a decode is only right when the KV cache moves correctly between steps.
class StandInModel final : public QuantizedTextModel {
public:
    explicit StandInModel(GgufModelParams p)
        : mapper_(std::move(p.mapper)),
          cache_(kv_cache::NormalCache::new_(p.content.all_metadata.at("llama.block_count").to_u64(), 128)) {
        const auto& info = p.content.get_tensor_info("token_embd.weight");
        dim_ = info.dims[0];
        vocab_ = info.dims[1];
        embed_ = p.content.tensor("token_embd.weight", p.device).dequantize().to_vec<float>();
        const char* head = p.content.has_output_weight() ? "output.weight" : "token_embd.weight";
        head_ = p.content.tensor(head, p.device).dequantize().to_vec<float>();
    }
    tensor::Device device() const override { return tensor::Device::cpu(); }
    kv_cache::ModelCache& cache() override { return cache_; }
    std::size_t max_seq_len() const override { return 128; }
    tensor::Tensor forward(const tensor::Tensor& input_ids, const std::vector<std::size_t>&,
                           std::vector<std::pair<std::size_t, std::size_t>> context_lens,
                           const std::optional<PagedAttentionArg>&) override {
        const auto [b, w] = input_ids.dims2();
        const std::vector<std::uint32_t> ids = input_ids.to_vec<std::uint32_t>();
        std::vector<float> emb(b * w * dim_);
        for (std::size_t i = 0; i < b * w; ++i)
            std::copy_n(embed_.begin() + ids[i] * dim_, dim_, emb.begin() + i * dim_);
        const tensor::Tensor e = tensor::from_vector(emb, {b, 1, w, dim_});
        auto layers = cache_.normal();
        const tensor::Tensor k = layers->caches[0].append(e, e).first;
        const std::size_t total = k.dims()[2];
        const std::vector<float> kv = k.contiguous().to_vec<float>();
        std::vector<float> logits(b * w * vocab_);
        for (std::size_t r = 0; r < b; ++r)
            for (std::size_t t = 0; t < w; ++t) {
                const std::size_t upto = total - w + t;
                std::vector<float> h(emb.begin() + (r * w + t) * dim_, emb.begin() + (r * w + t + 1) * dim_);
                for (std::size_t d = 0; d < dim_; ++d) {
                    float s = 0;
                    for (std::size_t p = 0; p <= upto; ++p) s += kv[(r * total + p) * dim_ + d];
                    h[d] += s / static_cast<float>(upto + 1);
                }
                for (std::size_t o = 0; o < vocab_; ++o) {
                    float acc = 0;
                    for (std::size_t d = 0; d < dim_; ++d) acc += head_[o * dim_ + d] * h[d];
                    logits[(r * w + t) * vocab_ + o] = acc;
                }
            }
        return pipeline::select_context_logits(tensor::from_vector(logits, {b, w, vocab_}), std::move(context_lens));
    }

    // The same computation over one whole token list: the greedy next token.
    static std::uint32_t reference_next(const std::vector<float>& embed, const std::vector<float>& head,
                                        std::size_t dim, std::size_t vocab, const std::vector<std::uint32_t>& toks) {
        std::vector<float> h(dim, 0.f);
        for (std::uint32_t t : toks)
            for (std::size_t d = 0; d < dim; ++d) h[d] += embed[t * dim + d] / static_cast<float>(toks.size());
        for (std::size_t d = 0; d < dim; ++d) h[d] += embed[toks.back() * dim + d];
        std::uint32_t best = 0;
        float best_v = -1e30f;
        for (std::size_t o = 0; o < vocab; ++o) {
            float acc = 0;
            for (std::size_t d = 0; d < dim; ++d) acc += head[o * dim + d] * h[d];
            if (acc > best_v) best_v = acc, best = static_cast<std::uint32_t>(o);
        }
        return best;
    }

    std::unique_ptr<DeviceMapper> mapper_;
    kv_cache::ModelCache cache_;
    std::size_t dim_ = 0, vocab_ = 0;
    std::vector<float> embed_, head_;
};

// The silent-load depth seen by the last construction.
std::uint64_t depth_at_build = 0;

std::unique_ptr<QuantizedTextModel> build_stand_in(GgufModelParams p) {
    depth_at_build = utils::progress_suppression_depth();
    return std::make_unique<StandInModel>(std::move(p));
}

const std::vector<GgufModelEntry> kStandInTable{{GGUFArchitecture::Llama, build_stand_in, nullptr}};

normal::LocalModelPaths local(std::vector<fs::path> weights, std::optional<fs::path> template_file = std::nullopt) {
    normal::LocalModelPaths p;
    p.filenames = std::move(weights);
    p.template_filename = std::move(template_file);
    return p;
}

lora::Ordering ordering(std::string base) {
    lora::Ordering o;
    o.base_model_id = std::move(base);
    return o;
}

TEST(GgufLoaderBuilder, KindsAndModelIds) {
    struct Case {
        const char* name;
        std::optional<std::string> model_id;
        int adapter;  // 0 none, 1 LoRA, 2 X-LoRA
        std::string want_id;
        ModelKind::Tag want_tag;
    };
    const Case cases[] = {
        {"plain, quantised id", std::nullopt, 0, "q/repo", ModelKind::Tag::Quantized},
        {"plain, model id", "tok/repo", 0, "tok/repo", ModelKind::Tag::Quantized},
        {"lora keeps model id, reports adapter", "tok/repo", 1, "ad/repo", ModelKind::Tag::QuantizedAdapter},
        {"xlora takes base id", std::nullopt, 2, "ad/repo", ModelKind::Tag::QuantizedAdapter},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GGUFLoaderBuilder b;
        b.model_id = c.model_id;
        b.quantized_model_id = "q/repo";
        if (c.adapter == 1) b = std::move(b).with_lora("ad/repo", ordering("base/repo"));
        if (c.adapter == 2) b = std::move(b).with_xlora("ad/repo", ordering("base/repo"), true, 3);
        const std::unique_ptr<Loader> loader = std::move(b).build();
        const auto& gguf = static_cast<const GGUFLoader&>(*loader);
        EXPECT_EQ(loader->model_id(), c.want_id);
        EXPECT_EQ(loader->model_kind().tag, c.want_tag);
        EXPECT_EQ(gguf.settings.model_id, c.adapter == 0 ? c.model_id : std::optional<std::string>(c.model_id.value_or("base/repo")));
        EXPECT_FALSE(gguf.lora_adapter_ids);
        if (c.adapter) {
            EXPECT_EQ(loader->model_kind().adapter, c.adapter == 1 ? AdapterKind::Lora : AdapterKind::XLora);
        }
    }
}

TEST(GgufLoaderBuilder, LoraClearsXloraSettingsAndNoBaseIsRefused) {
    GGUFLoaderBuilder b;
    b.quantized_model_id = "q";
    b = std::move(b).with_xlora("x", ordering("base"), true, 2);
    b = std::move(b).with_lora("l", ordering("other"));
    EXPECT_FALSE(b.no_kv_cache);
    EXPECT_FALSE(b.tgt_non_granular_index);
    EXPECT_EQ(b.model_id, "base");
    EXPECT_EQ(b.xlora_model_id, "l");
    GGUFLoaderBuilder none;
    EXPECT_THROW(std::move(none).with_lora("l", ordering("")), base::Error);
}

class GgufLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        gguf_writer::TinyLlamaOptions o;
        o.embedding = tensor::GgmlDType::Q8_0;
        write_tiny_llama(dir_ / "tiny.gguf", o);
    }
    GGUFLoader loader(ModelKind kind = GgufLoaderSettings::quantized_gguf_kind()) const {
        GgufLoaderSettings s;
        s.quantized_model_id = "tiny/llama-GGUF";
        s.kind = kind;
        return GGUFLoader(std::move(s));
    }
    normal::LocalModelPaths paths() const { return local({dir_ / "tiny.gguf"}); }
    pv_testing::TempDir dir_;
    F32Request f32_;
};

TEST_F(GgufLoaderTest, RefusalsNameTheirCause) {
    ModelKind lora = GgufLoaderSettings::quantized_gguf_kind();
    lora.tag = ModelKind::Tag::QuantizedAdapter;
    struct Case {
        const char* name;
        ModelKind kind;
        normal::LocalModelPaths paths;
        GgufLoadOptions options;
        std::span<const GgufModelEntry> models;
        std::string message;
    };
    GgufLoadOptions isq;
    isq.isq_type = velto_nimbrel_quant::IsqType{};
    const Case cases[] = {
        {"in-situ quantisation", loader().settings.kind, local({dir_ / "missing.gguf"}), isq, kStandInTable,
         "You are trying to in-situ quantize a GGUF model. This will not do anything."},
        {"no weight files", loader().settings.kind, {}, {}, kStandInTable, "GGUF files must specify `general.architecture`"},
        {"no builder", loader().settings.kind, paths(), {}, {}, "Unsupported architecture `Llama` for GGUF"},
        {"no adapter builder", lora, paths(), {}, kStandInTable, "Unsupported architecture `Llama` for GGUF LoRA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            loader(c.kind).load_from_paths(c.paths, f32_, c.options, c.models);
            ADD_FAILURE() << "loaded";
        } catch (const base::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        EXPECT_EQ(utils::progress_suppression_depth(), 0u);
    }
}

TEST_F(GgufLoaderTest, AnAutomaticMapIsPlannedFromTheTensorSizes) {
    GgufLoadOptions automatic;
    automatic.silent = true;
    automatic.device_map = device_map::AutoDeviceMapParams{};
    logging::Capture capture;
    SharedPipeline shared = loader().load_from_paths(paths(), f32_, automatic, kStandInTable);
    EXPECT_TRUE(capture.contains("Using automatic device mapping parameters: text[max_seq_len: 4096, max_batch_size: 1]."));
    EXPECT_EQ(shared->lock()->metadata()->num_hidden_layers, 2u);
}

// A copy of `from` (its metadata, its tensors, or neither) with `extra` metadata added.
void rewrite(const fs::path& from, const fs::path& to, const std::vector<std::pair<std::string, tensor::GgufValue>>& extra,
             bool metadata = true, bool tensors = true) {
    const tensor::GgufFile file(from);
    gguf_writer::GgufWriter w;
    if (metadata)
        for (const auto& [key, value] : file.metadata()) w.add(key, value);
    for (const auto& [key, value] : extra) w.add(key, value);
    if (tensors)
        for (const auto& info : file.tensor_infos()) w.add_tensor(info.name, file.tensor(info.name));
    w.write(to);
}

TEST_F(GgufLoaderTest, MetadataListingIsSortedWithoutTokenizerKeysAndSilentLoadsPrintNothing) {
    using tensor::GgufValue;
    rewrite(dir_ / "tiny.gguf", dir_ / "a.gguf", {{"split.count", GgufValue(std::uint32_t{2})}}, true, true);
    rewrite(dir_ / "tiny.gguf", dir_ / "b.gguf",
            {{"split.count", GgufValue(std::uint32_t{2})}, {"general.name", GgufValue("second")}}, false, false);
    const normal::LocalModelPaths two = local({dir_ / "a.gguf", dir_ / "b.gguf"});
    for (bool silent : {false, true}) {
        SCOPED_TRACE(silent);
        GgufLoadOptions options;
        options.silent = silent;
        ::testing::internal::CaptureStdout();
        loader().load_from_paths(two, f32_, options, kStandInTable);
        const std::string out = ::testing::internal::GetCapturedStdout();
        if (silent) {
            EXPECT_EQ(out, "");
            continue;
        }
        EXPECT_EQ(out.find("tokenizer"), std::string::npos);
        EXPECT_NE(out.find("general.name: second\n"), std::string::npos);
        EXPECT_EQ(out.find("tiny-llama"), std::string::npos);
        std::vector<std::string> keys;
        for (std::size_t at = 0; at < out.size();) {
            const std::size_t end = out.find('\n', at);
            keys.push_back(out.substr(at, out.find(':', at) - at));
            at = end + 1;
        }
        EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
        EXPECT_EQ(keys.front(), "general.architecture");
        EXPECT_EQ(std::count(keys.begin(), keys.end(), "split.count"), 1);
    }
}

TEST_F(GgufLoaderTest, DebugTensorListIsWrittenForLoudLoadsOnlyAndNeverThroughALink) {
    const fs::path work = dir_ / "work";
    fs::create_directories(work);
    const fs::path before = fs::current_path();
    fs::current_path(work);
    engine::set_engine_debug(true);
    const fs::path list = work / "nimbrel_gguf_tensors.txt";
    struct Case {
        const char* name;
        bool silent;
        bool link;
        bool want_file;
        bool want_error;
    };
    const Case cases[] = {
        {"silent", true, false, false, false},
        {"loud", false, false, true, false},
        {"through a link", false, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(list);
        const fs::path target = work / "elsewhere.txt";
        fs::remove(target);
        if (c.link) fs::create_symlink(target, list);
        GgufLoadOptions options;
        options.silent = c.silent;
        ::testing::internal::CaptureStdout();
        bool failed = false;
        try {
            loader().load_from_paths(paths(), f32_, options, kStandInTable);
        } catch (const base::Error&) {
            failed = true;
        }
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(failed, c.want_error);
        EXPECT_FALSE(fs::exists(target));
        EXPECT_EQ(fs::is_regular_file(fs::symlink_status(list)), c.want_file);
        if (c.want_file) {
            const std::string text = pv_testing::read_text(list);
            EXPECT_NE(text.find("\"name = `output.weight`, shape = [320, 256], dtype = Q6K\""), std::string::npos) << text;
            EXPECT_EQ(text.rfind("[\n  \"", 0), 0u);
        }
    }
    engine::set_engine_debug(false);
    fs::current_path(before);
}

TEST_F(GgufLoaderTest, ChatTemplatePrecedenceAndGgufSpecialTokens) {
    using tensor::GgufValue;
    rewrite(dir_ / "tiny.gguf", dir_ / "t.gguf", {{"tokenizer.chat_template", GgufValue("{{ stored }}")}});
    const fs::path config = dir_ / "tokenizer_config.json";
    pv_testing::write_text(config, R"({"chat_template": "{{ file }}", "eos_token": "</s>"})");
    struct Case {
        const char* name;
        std::optional<fs::path> template_file;
        std::optional<std::string> setting;
        std::optional<std::string> want;
        std::optional<std::string> want_bos;
    };
    const Case cases[] = {
        {"stored in the GGUF", std::nullopt, std::nullopt, "{{ stored }}", "<s>"},
        {"a setting keeps the stored one out", std::nullopt, "other.jinja", std::nullopt, "<s>"},
        {"template file first", config, std::nullopt, "{{ file }}", "<s>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GGUFLoader l = loader();
        l.settings.chat_template = c.setting;
        GgufLoadOptions options;
        options.silent = true;
        SharedPipeline p = l.load_from_paths(local({dir_ / "t.gguf"}, c.template_file), f32_, options,
                                             kStandInTable);
        const auto t = p->lock()->pipeline_chat_template();
        ASSERT_EQ(t->chat_template.has_value(), c.want.has_value());
        if (c.want) {
            EXPECT_EQ(std::get<std::string>(*t->chat_template), *c.want);
        }
        ASSERT_TRUE(t->bos_token);
        EXPECT_EQ(pipeline::chat_template::token_text(*t->bos_token), *c.want_bos);
        EXPECT_EQ(pipeline::chat_template::token_text(*t->unk_token), "<unk>");
    }
}

TEST_F(GgufLoaderTest, WorkerProcessMessagesAreReadThenRefused) {
    std::string ids = "0";
    for (int i = 1; i < 128; ++i) ids += ",0";
    struct Case {
        const char* name;
        std::string message;
        std::string error;
    };
    const Case cases[] = {
        {"not json", "{", ""},
        {"a worker's message", "{\"Init\": {\"id\": [" + ids + "], \"worker_rank\": 1}}", "CUDA support not compiled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        utils::testing::EnvGuard env;
        env.set("__NIMBREL_DAEMON_INTERNAL", c.message);
        GgufLoadOptions options;
        options.silent = true;
        try {
            loader().load_from_paths(paths(), f32_, options, kStandInTable);
            ADD_FAILURE() << "loaded";
        } catch (const base::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
}

TEST_F(GgufLoaderTest, GenerationConfigurationGivesDefaultsOnlyWhenItSetsOne) {
    struct Case {
        const char* name;
        std::string text;
        bool want_defaults;
        bool want_error;
    };
    const Case cases[] = {
        {"ids only", R"({"eos_token_id": [2]})", false, false},
        {"a temperature", R"({"temperature": 0.5, "eos_token_id": 2})", true, false},
        {"no json", "{", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir_ / "generation_config.json";
        pv_testing::write_text(file, c.text);
        normal::LocalModelPaths p = paths();
        p.gen_conf = file;
        GgufLoadOptions options;
        options.silent = true;
        try {
            SharedPipeline shared = loader().load_from_paths(p, f32_, options, kStandInTable);
            EXPECT_FALSE(c.want_error);
            auto guard = shared->lock();
            const auto& defaults = static_cast<GGUFPipeline&>(*guard).generation_defaults();
            EXPECT_EQ(defaults.has_value(), c.want_defaults);
            if (defaults) {
                EXPECT_EQ(defaults->temperature, 0.5);
            }
        } catch (const base::Error& e) {
            EXPECT_TRUE(c.want_error) << e.what();
            EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
        }
    }
}

std::unique_ptr<Sequence> make_sequence(std::vector<std::uint32_t> prompt, const Pipeline& p, std::size_t id,
                                        ResponseSender tx, std::shared_ptr<SequenceGroup> group) {
    SequenceParams s;
    s.tokens = std::move(prompt);
    s.prompt = "prompt";
    s.id = id;
    s.layers = 2;
    s.response_sender = std::move(tx);
    s.sampler = std::make_shared<const Sampler>(Sampler::create({.tokenizer = p.tokenizer()}));
    s.group = std::move(group);
    s.eos_tokens = p.metadata()->eos_tok;
    s.max_len = 64;
    auto seq = std::make_unique<Sequence>(std::move(s));
    seq->set_state(SequenceState::running_completion());
    return seq;
}

TEST_F(GgufLoaderTest, PipelineStepsDecodeGreedilyAsTheReference) {
    GgufLoadOptions options;
    options.silent = true;
    SharedPipeline shared = loader().load_from_paths(paths(), f32_, options, kStandInTable);
    EXPECT_EQ(depth_at_build, 1u);
    EXPECT_EQ(utils::progress_suppression_depth(), 0u);
    auto guard = shared->lock();
    Pipeline& p = *guard;
    EXPECT_EQ(p.name(), "tiny/llama-GGUF");
    EXPECT_EQ(p.metadata()->eos_tok, (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(p.metadata()->num_hidden_layers, 2u);
    EXPECT_EQ(p.metadata()->max_seq_len, 128u);
    EXPECT_THROW(p.requantize(velto_nimbrel_quant::IsqType{}), base::Error);

    // The reference weights, read independently of the loader.
    tensor::GgufFile file(dir_ / "tiny.gguf");
    const auto read = [&](const char* name) {
        return file.tensor(name, tensor::Device::cpu()).dequantize().to_vec<float>();
    };
    const std::vector<float> embed = read("token_embd.weight"), head = read("output.weight");
    const std::size_t dim = 256, vocab = 320;

    auto [tx, rx] = runtime::channel<Response>(256);
    auto group = std::make_shared<SequenceGroup>(2, std::nullopt, false, false);
    const std::vector<std::vector<std::uint32_t>> prompts{{1, 300, 301, 77}, {1, 290, 5, 9}};
    std::vector<std::unique_ptr<Sequence>> owned;
    std::vector<Sequence*> seqs;
    for (std::size_t i = 0; i < prompts.size(); ++i) {
        owned.push_back(make_sequence(prompts[i], p, i, tx, group));
        seqs.push_back(owned.back().get());
    }
    std::vector<std::vector<std::uint32_t>> want = prompts;
    PrefixCacher cacher(16, true, false);
    for (int step = 0; step < 8; ++step) {
        for (auto& w : want) w.push_back(StandInModel::reference_next(embed, head, dim, vocab, w));
        if (step == 0)
            p.step(seqs, true, false, cacher, true, make_sampling_rng(1),
                   DefaultCacheOps{CacheOp::reset(true, false), CacheOp::copy_out()});
        else
            p.step(seqs, false, false, cacher, true, make_sampling_rng(1),
                   DefaultCacheOps{CacheOp::copy_in(), CacheOp::copy_out()});
        for (std::size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i]->tokens(), want[i]) << "step " << step;
    }
}

TEST_F(GgufLoaderTest, ForwardResultFormAndPagedMismatch) {
    GgufLoadOptions options;
    options.silent = true;
    SharedPipeline shared = loader().load_from_paths(paths(), f32_, options, kStandInTable);
    auto guard = shared->lock();
    auto inputs = [](bool paged) {
        TextModelInputs in;
        in.input_ids = tensor::from_vector<std::uint32_t>({1, 7}, {1, 2});
        in.seqlen_offsets = {0};
        in.context_lens = {{1, 1}};
        if (paged) in.paged_attn_meta = PagedAttentionInputMetadata{};
        return ErasedInputs::of(std::move(in));
    };
    EXPECT_TRUE(std::holds_alternative<RawLogitsResult>(guard->run_forward(inputs(false), true)));
    std::vector<Sequence*> none;
    guard->reset_model_cache(none, false, false, false);
    EXPECT_TRUE(std::holds_alternative<CausalGenerationResult>(guard->run_forward(inputs(false), false)));
    try {
        guard->run_forward(inputs(true), false);
        ADD_FAILURE() << "ran";
    } catch (const base::Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Forward step got a PagedAttention input metadata but there is no cache engine. Please raise an issue.");
    }
}

}  // namespace
}  // namespace velto_nimbrel_core::pipeline::gguf
