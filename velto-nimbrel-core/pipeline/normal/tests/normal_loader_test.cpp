// The plain text road: a tiny Llama-named checkpoint (safetensors, and the
// same tensors as a torch.save checkpoint) in a fake hub repository loads
// through the normal loader, and its pipeline, stepped by the shared step,
// decodes greedily as python3-torch does over the same file; the loader's
// settings, refusals and metadata; the pipeline's forward-step checks.

#include "velto-nimbrel-core/pipeline/normal/normal_loader.hpp"
#include "velto-nimbrel-core/pipeline/normal/amoe_experts.hpp"
#include "velto-nimbrel-core/pipeline/normal/normal_pipeline.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/safetensors.hpp"
#include "tools/fake_hub/fake_hub.hpp"
#include "tools/testing/testing.hpp"
#include "velto-nimbrel-core/kv_cache/model_cache.hpp"
#include "velto-nimbrel-core/paged_attention/cache_engine.hpp"
#include "velto-nimbrel-core/pipeline/loaders/arch_loader.hpp"
#include "velto-nimbrel-core/pipeline/testing/tiny_model.hpp"
#include "velto-nimbrel-core/utils/progress.hpp"
#include "velto-nimbrel-quant/immediate_isq.hpp"
#include "velto-nimbrel-quant/lora/static_lora.hpp"
#include "velto-nimbrel-quant/pending_layer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>

namespace velto_nimbrel_core::pipeline::normal {
namespace {

namespace fs = std::filesystem;
using namespace pipeline::testing;
using utils::TokenSource;

// A Llama-named model of the shared tiny mixing step.
class TinyLlama final : public TextModel {
public:
    explicit TinyLlama(const velto_nimbrel_quant::ShardedWeights& vb)
        : cache_(kv_cache::NormalCache::new_(kLayers, 2048)), mixer_(vb) {}
    tensor::Device device() const override { return tensor::Device::cpu(); }
    kv_cache::ModelCache& cache() override { return cache_; }
    std::size_t max_seq_len() const override { return 64; }
    const paged_attention::ShapeSummary& shape_summary() const override { return *shape_; }
    std::shared_ptr<const paged_attention::ShapeSummary> shared_shape_summary() const override { return shape_; }

    tensor::Tensor forward(const tensor::Tensor& input_ids, const std::vector<std::size_t>&,
                           std::vector<std::pair<std::size_t, std::size_t>> context_lens, std::vector<std::size_t>,
                           const std::optional<PagedForwardArgs>&, const FlashParams&) override {
        ++forwards;
        forward_widths.push_back(input_ids.dims2()[1]);
        auto layers = cache_.normal();
        return pipeline::select_context_logits(mixer_.logits(input_ids, layers->caches[0]), std::move(context_lens));
    }

    void start_imatrix_tracking() override { events.push_back("track"); }
    void stop_imatrix_tracking() override { events.push_back("stop"); }
    void quantize(const QuantizeRequest& q) override {
        events.push_back(fmt::format("quantize apply={} source={}", q.apply, static_cast<int>(q.imatrix.kind)));
    }

    int forwards = 0;
    std::vector<std::size_t> forward_widths;
    std::vector<std::string> events;

private:
    kv_cache::ModelCache cache_;
    TinyMixer mixer_;
    std::shared_ptr<const TinyShape> shape_ = std::make_shared<TinyShape>();
};

struct ConfigText final : ConfigRepr {
    std::string debug() const override { return "TinyConfig"; }
};

// The architecture loader of the tiny model; records what the load asked.
class TinyArch final : public NormalArchLoader {
public:
    IsqPatterns immediate_isq_patterns(std::string_view) const override { return {}; }
    IsqPatterns immediate_isq_patterns_moqe(std::string_view) const override { return {}; }
    IsqPatterns isq_layer_patterns(std::string_view) const override { return {}; }
    IsqPatterns isq_layer_patterns_moqe(std::string_view) const override { return {}; }
    std::size_t unmapped_peak_activation_elems(std::string_view, const device_map::AutoDeviceMapParams&) const override {
        return 0;
    }
    std::size_t mapped_peak_activation_elems(std::string_view, const device_map::AutoDeviceMapParams&) const override {
        return 0;
    }
    std::size_t unmapped_weight_bytes(std::string_view, tensor::DType, std::size_t,
                                      const std::optional<MatformerChoice>&) const override {
        return 2 * kVocab * kDim * 4;
    }
    std::vector<std::size_t> layer_weight_bytes(std::string_view, tensor::DType, std::size_t,
                                                const std::optional<MatformerChoice>&) const override {
        return std::vector<std::size_t>(kLayers, 4);
    }
    std::optional<std::vector<SubModelKind>> unmapped_sub_models() const override { return std::nullopt; }
    std::size_t repeating_layer_count(std::string_view) const override { return kLayers; }
    std::unique_ptr<paged_attention::ShapeSummary> model_shape(std::string_view) const override {
        return std::make_unique<TinyShape>();
    }
    std::unique_ptr<TextModel> load_model(std::string_view, velto_nimbrel_quant::ShardedWeights weights,
                                          LoadingMetadata metadata, AttentionImplementation attention) const override {
        depth_at_build = utils::progress_suppression_depth();
        loading_isq = metadata.loading_isq;
        last_attention = attention;
        if (!velto_nimbrel_quant::current_static_loras().empty()) {
            const tensor::Tensor head = weights.get_unchecked_dtype("lm_head.weight", tensor::DType::F32);
            merged_head = velto_nimbrel_quant::merge_static_loras({"lm_head"}, head, kDim, kVocab, {})
                              .contiguous()
                              .to_vec<float>();
        }
        if (plant_failing_isq_job) {
            // A layer its quantiser cannot take: the job fails on the pool.
            quantized = velto_nimbrel_quant::apply_immediate_isq(tensor::zeros({8, 256}, tensor::DType::U32),
                                                                 std::nullopt);
        }
        auto model = std::make_unique<TinyLlama>(weights);
        last_model = model.get();
        return model;
    }
    std::unique_ptr<TextModel> load_xlora_model(std::string_view, velto_nimbrel_quant::ShardedWeights, XLoraInputs,
                                                LoadingMetadata) const override {
        throw base::Error("not yet implemented");
    }
    bool paged_attention_supported(std::string_view) const override { return paged; }
    TensorPlacementFn tensor_device_fn(std::string_view config, const DeviceMapper&, bool for_isq) const override {
        return layer_tensor_device_fn(*this, config, for_isq);
    }
    std::unique_ptr<ConfigRepr> config_repr(std::string_view) const override {
        ++config_reprs;
        return std::make_unique<ConfigText>();
    }

    bool paged = true;
    mutable std::uint64_t depth_at_build = 0;
    mutable bool loading_isq = false;
    mutable AttentionImplementation last_attention = AttentionImplementation::Eager;
    mutable int config_reprs = 0;
    mutable TinyLlama* last_model = nullptr;
    mutable std::vector<float> merged_head;  // lm_head with the LoRA adapters folded in
    bool plant_failing_isq_job = false;
    mutable velto_nimbrel_quant::QuantMethodHandle quantized;
};

class NormalLoaderTest : public TinyRepoTest {
protected:
    void SetUp() override {
        make_repo("tiny/llama", R"({"architectures": ["LlamaForCausalLM"], "num_hidden_layers": 2})", 7);
    }

    std::unique_ptr<Loader> loader(NormalLoaderSettings settings = {}, std::string model_id = "tiny/llama") {
        NormalLoaderBuilder b(std::move(settings), std::nullopt, std::nullopt, std::move(model_id), false, std::nullopt);
        return std::move(b).build(arch_);
    }
    SharedPipeline load_local(Loader& l, LocalModelPaths p, bool silent = true) {
        device_map::DeviceMapChoice map = device_map::ManualDeviceMap{};
        std::optional<paged_attention::PagedCacheConfig> paged;
        return l.load_from_paths(p, f32_, tensor::Device::cpu(), silent, map, std::nullopt, paged);
    }

    std::shared_ptr<TinyArch> arch_ = std::make_shared<TinyArch>();
};

TEST_F(NormalLoaderTest, FakeHubModelDecodesAsTorchAndCarriesItsMetadata) {
    fake_hub::FakeHub fake({.root = dir_ / "repos", .port = 0, .lfs_threshold = 1024, .required_token = std::nullopt});
    env_.set("HF_ENDPOINT", fake.endpoint());
    std::unique_ptr<Loader> l = loader();
    device_map::DeviceMapChoice map = device_map::ManualDeviceMap{};
    std::optional<paged_attention::PagedCacheConfig> paged = paged_attention::PagedCacheConfig{};
    SharedPipeline shared = l->load_from_hub(std::nullopt, TokenSource{TokenSource::NoToken{}}, f32_,
                                             tensor::Device::cpu(), true, map, std::nullopt, paged);
    EXPECT_FALSE(paged) << "paged attention is dropped on the processor";
    EXPECT_EQ(arch_->last_attention, AttentionImplementation::Eager);
    EXPECT_EQ(arch_->depth_at_build, 2u) << "the hub load and its path load each count a silent load";
    EXPECT_EQ(utils::progress_suppression_depth(), 0u);
    auto guard = shared->lock();
    Pipeline& p = *guard;
    EXPECT_EQ(p.name(), "tiny/llama");
    EXPECT_EQ(p.category().kind, ModelCategory::Kind::Text);
    const auto metadata = p.metadata();
    EXPECT_EQ(metadata->eos_tok, (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(metadata->num_hidden_layers, kLayers);
    EXPECT_EQ(metadata->max_seq_len, 64u);
    EXPECT_EQ(metadata->activation_dtype, tensor::DType::F32);
    EXPECT_FALSE(metadata->cache_config);
    EXPECT_FALSE(metadata->cache_engine);
    EXPECT_TRUE(metadata->tok_env);
    EXPECT_EQ(metadata->kind.tag, ModelKind::Tag::Normal);
    EXPECT_FALSE(p.processor_config());
    EXPECT_TRUE(p.layer_mapper());
    EXPECT_FALSE(p.encoder_cache_stats());
    const auto& defaults = static_cast<NormalPipeline&>(p).sampling_defaults();
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->temperature, 0.7);
    EXPECT_FALSE(defaults->top_k);

    const auto want = torch_greedy(repo_ / "model.safetensors", kPrompts, 8);
    if (!want) GTEST_SKIP() << "python3-torch is not available";
    EXPECT_EQ(decode(p, kPrompts), *want);
}

TEST_F(NormalLoaderTest, LoraAdaptersFromTheHubAreFoldedIntoTheirLayer) {
    fake_hub::FakeHub fake({.root = dir_ / "repos", .port = 0, .lfs_threshold = 1024, .required_token = std::nullopt});
    env_.set("HF_ENDPOINT", fake.endpoint());
    constexpr std::size_t kRank = 2;
    std::mt19937 rng(11);
    std::normal_distribution<float> n(0.f, 1.f);
    std::vector<float> a(kRank * kDim), b(kVocab * kRank);
    for (float& x : a) x = n(rng);
    for (float& x : b) x = n(rng);
    const fs::path adapter = dir_ / "repos" / "tiny" / "lora";
    fs::create_directories(adapter);
    pv_testing::write_text(adapter / "adapter_config.json",
                           R"({"r": 2, "lora_alpha": 6, "lora_dropout": 0.1, "target_modules": ["lm_head"]})");
    tensor::save_safetensors({{"base_model.model.lm_head.lora_A.weight", tensor::from_vector(a, {kRank, kDim})},
                              {"base_model.model.lm_head.lora_B.weight", tensor::from_vector(b, {kVocab, kRank})}},
                             adapter / "adapter_model.safetensors");

    NormalLoaderBuilder builder({}, std::nullopt, std::nullopt, "tiny/llama", false, std::nullopt);
    std::unique_ptr<Loader> l = std::move(builder).with_lora({"tiny/lora"}).build(arch_);
    EXPECT_EQ(l->model_kind().tag, ModelKind::Tag::Adapter);
    device_map::DeviceMapChoice map = device_map::ManualDeviceMap{};
    std::optional<paged_attention::PagedCacheConfig> paged;
    SharedPipeline p = l->load_from_hub(std::nullopt, TokenSource{TokenSource::NoToken{}}, f32_, tensor::Device::cpu(),
                                        true, map, std::nullopt, paged);
    EXPECT_TRUE(velto_nimbrel_quant::current_static_loras().empty()) << "the adapters are dropped after the load";

    // W + alpha / r * B A, by hand.
    const std::vector<float> w = tiny_weights(seed_).at("lm_head.weight").contiguous().to_vec<float>();
    ASSERT_EQ(arch_->merged_head.size(), w.size());
    for (std::size_t o = 0; o < kVocab; ++o)
        for (std::size_t i = 0; i < kDim; ++i) {
            double delta = 0;
            for (std::size_t k = 0; k < kRank; ++k) delta += double(b[o * kRank + k]) * a[k * kDim + i];
            EXPECT_NEAR(arch_->merged_head[o * kDim + i], w[o * kDim + i] + 3.0 * delta, 1e-4) << o << "," << i;
        }
}

TEST_F(NormalLoaderTest, TorchSaveCheckpointLoadsAlike) {
    const std::string python = pv_testing::system_python();
    if (python.empty() || std::system((python + " -c 'import torch' >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "python3-torch is not available";
    // The same tensors, written by torch itself (as F16, read back as F32).
    const fs::path pt = repo_ / "pytorch_model-00001-of-00001.bin";
    pv_testing::write_text(dir_ / "save.py", R"PY(
import json, struct, sys, torch
raw = open(sys.argv[1], "rb").read()
n = struct.unpack("<Q", raw[:8])[0]
h = json.loads(raw[8:8 + n])
w = {}
for k, v in h.items():
    if k == "__metadata__": continue
    b, e = v["data_offsets"]
    w[k] = torch.frombuffer(bytearray(raw[8 + n + b:8 + n + e]), dtype=torch.float32).reshape(v["shape"]).half().float()
torch.save({k: t.half() for k, t in w.items()}, sys.argv[2])
torch.save(w, sys.argv[3])
)PY");
    const fs::path rounded = dir_ / "rounded.pt";
    ASSERT_EQ(std::system((python + " " + (dir_ / "save.py").string() + " " + (repo_ / "model.safetensors").string() +
                           " " + pt.string() + " " + rounded.string())
                              .c_str()),
              0);
    fs::remove(repo_ / "model.safetensors");
    const auto load = [&] {
        std::unique_ptr<Loader> l = loader({}, repo_.string());
        device_map::DeviceMapChoice map = device_map::ManualDeviceMap{};
        std::optional<paged_attention::PagedCacheConfig> paged;
        return l->load_from_hub(std::nullopt, TokenSource{TokenSource::NoToken{}}, f32_, tensor::Device::cpu(), true,
                                map, std::nullopt, paged);
    };
    // Memory-mapped loading reads every file as safetensors.
    env_.set("NIMBREL_NO_MMAP", std::nullopt);
    try {
        load();
        ADD_FAILURE() << "a checkpoint was memory-mapped";
    } catch (const base::Error& e) {
        EXPECT_NE(std::string(e.what()).find(pt.string()), std::string::npos) << e.what();
    }
    env_.set("NIMBREL_NO_MMAP", "1");
    SharedPipeline shared = load();
    const auto want = torch_greedy(rounded, kPrompts, 8);
    ASSERT_TRUE(want);
    auto guard = shared->lock();
    EXPECT_EQ(decode(*guard, kPrompts), *want);
}

TEST_F(NormalLoaderTest, SettingsRefusalsAndLoggingRules) {
    struct Case {
        const char* name;
        NormalLoaderSettings settings;
        std::string error;
    };
    NormalLoaderSettings both;
    both.imatrix = dir_ / "m.imatrix";
    both.calibration_file = dir_ / "c.txt";
    const Case cases[] = {
        {"imatrix with calibration", both, "`imatrix` and `calibration_file` were both specified, this is not allowed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            load_local(*loader(c.settings), local());
            ADD_FAILURE() << "loaded";
        } catch (const base::Error& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        EXPECT_EQ(utils::progress_suppression_depth(), 0u);
    }

    // Without Info logging the configuration is not parsed for its log line.
    {
        arch_->config_reprs = 0;
        pv_testing::LogCapture log;
        load_local(*loader(), local());
        EXPECT_EQ(arch_->config_reprs, 1);
        EXPECT_TRUE(log.contains("Model config: TinyConfig")) << log.text();
        EXPECT_TRUE(log.contains("Prompt chunk size is 1024.")) << log.text();
    }
    // An automatic map is planned from the size estimates and handed back.
    {
        std::unique_ptr<Loader> l = loader();
        device_map::DeviceMapChoice map = device_map::AutoDeviceMapParams{};
        std::optional<paged_attention::PagedCacheConfig> paged;
        SharedPipeline p = l->load_from_paths(local(), f32_, tensor::Device::cpu(), true, map, std::nullopt, paged);
        EXPECT_TRUE(std::holds_alternative<device_map::ManualDeviceMap>(map));
        EXPECT_EQ(p->lock()->metadata()->num_hidden_layers, kLayers);
    }
    // An architecture without paged attention drops it without a word.
    arch_->paged = false;
    pv_testing::LogCapture log;
    std::unique_ptr<Loader> l = loader();
    device_map::DeviceMapChoice map = device_map::ManualDeviceMap{};
    std::optional<paged_attention::PagedCacheConfig> paged = paged_attention::PagedCacheConfig{};
    l->load_from_paths(local(), f32_, tensor::Device::cpu(), true, map, std::nullopt, paged);
    EXPECT_FALSE(paged);
    EXPECT_FALSE(log.contains("PagedAttention")) << log.text();
}

TEST_F(NormalLoaderTest, GenerationConfigurationDecidesDefaultsAndStopTokens) {
    struct Case {
        const char* name;
        std::optional<std::string> text;
        bool want_defaults;
        std::vector<std::uint32_t> want_eos;
        bool want_warning;
    };
    const Case cases[] = {
        {"ids only", R"({"eos_token_id": [2, 3]})", false, {2, 3}, false},
        {"a temperature", R"({"temperature": 0.5, "eos_token_id": 2})", true, {2}, false},
        {"not a configuration", R"({"temperature": "hot"})", false, {}, true},
        {"none", std::nullopt, false, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalModelPaths p = local();
        if (c.text) {
            pv_testing::write_text(repo_ / "generation_config.json", *c.text);
        } else {
            p.gen_conf.reset();
        }
        pv_testing::LogCapture log;
        SharedPipeline shared = load_local(*loader(), p);
        auto guard = shared->lock();
        EXPECT_EQ(static_cast<NormalPipeline&>(*guard).sampling_defaults().has_value(), c.want_defaults);
        if (!c.want_eos.empty()) {
            EXPECT_EQ(guard->metadata()->eos_tok, c.want_eos);
        }
        EXPECT_EQ(log.contains("Failed to parse generation_config.json: "), c.want_warning) << log.text();
    }
}

TEST_F(NormalLoaderTest, ForwardStepChecksPagedInputsAndGivesTheAskedForm) {
    SharedPipeline shared = load_local(*loader(), local());
    auto guard = shared->lock();
    auto inputs = [](bool paged) {
        TextModelInputs in;
        in.input_ids = tensor::from_vector<std::uint32_t>({1, 7}, {1, 2});
        in.seqlen_offsets = {0};
        in.context_lens = {{1, 1}};
        if (paged) in.paged_attn_meta = PagedAttentionInputMetadata{};
        return ErasedInputs::of(std::move(in));
    };
    const ForwardResult raw = guard->run_forward(inputs(false), true);
    ASSERT_TRUE(std::holds_alternative<RawLogitsResult>(raw));
    EXPECT_EQ(std::get<RawLogitsResult>(raw).logits.dims().back(), kVocab);
    std::vector<Sequence*> none;
    guard->reset_model_cache(none, false, false, false);
    EXPECT_TRUE(std::holds_alternative<CausalGenerationResult>(guard->run_forward(inputs(false), false)));
    auto& model = static_cast<TinyLlama&>(static_cast<NormalPipeline&>(*guard).model());
    const int before = model.forwards;
    try {
        guard->run_forward(inputs(true), false);
        ADD_FAILURE() << "ran";
    } catch (const base::Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Forward step got a PagedAttention input metadata but there is no cache engine. Please raise an issue.");
    }
    EXPECT_EQ(model.forwards, before) << "the model is not called";
    // Without X-LoRA state the reset touches nothing.
    guard->reset_request_state();
    EXPECT_THROW(guard->amoe_trainable_params(), base::Error);
    EXPECT_THROW(guard->amoe_cached_gate_outputs(), base::Error);
    AnyMoeExpertSources no_experts;
    no_experts.match_regex = "mlp";
    try {
        guard->amoe_create_layers(no_experts);
        ADD_FAILURE() << "built expert layers";
    } catch (const base::Error& e) {
        EXPECT_EQ(std::string(e.what()), "Model does not support AnyMoE layers");
    }
    EXPECT_FALSE(guard->amoe_supported());
}

// Calibration runs the text in chunks of 1024 tokens (each after the
// template's beginning token) on an emptied cache; an ISQ type asked for with
// a calibration file quantises afterwards with the collected statistics.
TEST_F(NormalLoaderTest, CalibrationChunksThenQuantisesWithTheStatistics) {
    std::string text;
    for (int i = 0; i < 2500; ++i) text += "w" + std::to_string(3 + i % 29) + " ";
    pv_testing::write_text(dir_ / "calibration.txt", text);
    struct Case {
        const char* name;
        std::optional<velto_nimbrel_quant::IsqType> isq;
        std::vector<std::string> events;
        bool loading_isq;
    };
    const Case cases[] = {
        {"statistics only", std::nullopt, {"track"}, false},
        {"with an ISQ type", velto_nimbrel_quant::IsqType::Q8_0, {"track", "quantize apply=true source=2", "stop"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NormalLoaderSettings s;
        s.calibration_file = dir_ / "calibration.txt";
        pv_testing::LogCapture log;
        std::unique_ptr<Loader> l = loader(s);
        device_map::DeviceMapChoice map = device_map::ManualDeviceMap{};
        std::optional<paged_attention::PagedCacheConfig> paged;
        const SharedPipeline kept = l->load_from_paths(local(), f32_, tensor::Device::cpu(), true, map, c.isq, paged);
        TinyLlama& model = *arch_->last_model;
        EXPECT_EQ(model.forward_widths, (std::vector<std::size_t>{1025, 1025, 453}));
        EXPECT_EQ(model.events, c.events);
        EXPECT_EQ(arch_->loading_isq, c.loading_isq);
        EXPECT_EQ(model.cache().normal()->caches[0].current_seq_len(), 0u) << "the cache is emptied";
        EXPECT_TRUE(log.contains("Collecting imatrix from calibration file `" + (dir_ / "calibration.txt").string() +
                                 "` of 2500 tokens."))
            << log.text();
        EXPECT_TRUE(log.contains("Processed chunk 3/3 (453 tokens), ")) << log.text();
        EXPECT_EQ(log.contains("Applying ISQ to all ranks."), c.isq.has_value());
    }
}

// In-situ quantisation jobs queued while the model is built have all ended
// when the load returns, and a failed one fails the load with its error.
TEST_F(NormalLoaderTest, TheLoadAwaitsItsQuantisationJobs) {
    arch_->plant_failing_isq_job = true;
    std::unique_ptr<Loader> l = loader();
    device_map::DeviceMapChoice map = device_map::ManualDeviceMap{};
    std::optional<paged_attention::PagedCacheConfig> paged;
    try {
        l->load_from_paths(local(), f32_, tensor::Device::cpu(), true, map, velto_nimbrel_quant::IsqType::Q4K, paged);
        ADD_FAILURE() << "the load succeeded";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "cannot quantize a tensor of dtype U32 to Q4K: expected a float tensor");
    }
    const auto* pending = dynamic_cast<const velto_nimbrel_quant::PendingIsqLayer*>(arch_->quantized.get());
    ASSERT_NE(pending, nullptr);
    EXPECT_EQ(pending->state_name(), "Taken") << "the job had ended before the load returned";
}

TEST_F(NormalLoaderTest, ProgressBarIsShownOnlyForLoudLoads) {
    for (bool silent : {true, false}) {
        SCOPED_TRACE(silent);
        ::testing::internal::CaptureStderr();
        env_.set("NIMBREL_NO_MMAP", "1");
        load_local(*loader(), local(), silent);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("3/3") != std::string::npos, !silent) << err;
        EXPECT_EQ(err.find("it/s") != std::string::npos, !silent) << err;
    }
}

}  // namespace
}  // namespace velto_nimbrel_core::pipeline::normal
