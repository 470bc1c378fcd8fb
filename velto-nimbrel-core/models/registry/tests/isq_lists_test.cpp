// One harness for the quantisation lists of every text model in this build:
// a tiny random checkpoint (the tensors each constructor asks for), the
// loader's immediate list against the model's own list, stable positions and
// names, and the model rebuilt from its UQFF set alone decoding as the
// quantised one in memory. The same checkpoints show each constructor's
// layer bar on a terminal.

#include "velto-nimbrel-core/kv_cache/hybrid_cache.hpp"
#include "velto-nimbrel-core/kv_cache/model_cache.hpp"
#include "velto-nimbrel-core/models/qwen2/decoder_frame.hpp"
#include "velto-nimbrel-core/models/registry/builtin_text_models.hpp"
#include "velto-nimbrel-core/pipeline/isq/quantizable_model.hpp"
#include "velto-nimbrel-core/pipeline/loaders/normal_loaders.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/random.hpp"
#include "platform/tensor/reduce.hpp"
#include "platform/tensor/safetensors.hpp"
#include "platform/tokenizers/tokenizer.hpp"
#include "tools/testing/testing.hpp"
#include "velto-nimbrel-quant/immediate_isq.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace velto_nimbrel_core::models {
namespace {

using tensor::DType;
using tensor::Shape;
using tensor::Tensor;
using K = NormalLoaderKind;
namespace vq = velto_nimbrel_quant;
namespace isq = pipeline::isq;

constexpr std::size_t kVocab = 64;

// Random tensors of whatever shape the constructor asks for, kept by name
// (biases and norms included, so every optional part the record turns on).
class SynthesisingProvider final : public vq::WeightProvider {
public:
    explicit SynthesisingProvider(std::map<std::string, Tensor>* out) : out_(out) {}
    Tensor get(const Shape& shape, std::string_view name, double, DType dtype, const tensor::Device&) const override {
        std::lock_guard lock(mutex_);
        const std::string key(name);
        auto it = out_->find(key);
        if (it == out_->end()) {
            tensor::Generator g(out_->size() + 17);
            const bool norm = key.find("norm") != std::string::npos;
            it = out_->emplace(key, tensor::randn(shape, norm ? 1.0 : 0.0, norm ? 0.1 : 0.15, DType::F32, &g)).first;
        }
        return it->second.to_dtype(dtype);
    }
    Tensor get_unchecked(std::string_view name, DType, const tensor::Device&) const override {
        base::fail("the synthesised checkpoint cannot answer {} without a shape", name);
    }
    // Everything but the stacked-experts layout: these checkpoints number their experts.
    bool contains_tensor(std::string_view name) const override {
        return !name.ends_with("experts.gate_up_proj") && !name.ends_with("experts.down_proj");
    }

private:
    std::map<std::string, Tensor>* out_;
    mutable std::mutex mutex_;
};

struct Arch {
    K kind;
    std::string config;
    std::optional<std::size_t> entries;       // the Part's count for 2 layers, where fixed here
    std::optional<std::size_t> named;          // none: importance names refused
    std::optional<std::size_t> experts_only = std::nullopt;  // where it differs from the full list
};

const std::vector<Arch>& archs() {
    static const std::vector<Arch> a = {
        {K::Phi3, R"({"architectures": ["Phi3ForCausalLM"], "vocab_size": 64, "hidden_act": "silu", "hidden_size": 64,
            "intermediate_size": 64, "num_hidden_layers": 2, "num_attention_heads": 2, "num_key_value_heads": 1,
            "rms_norm_eps": 1e-05, "rope_theta": 10000.0, "max_position_embeddings": 64,
            "original_max_position_embeddings": 64, "tie_word_embeddings": false})", 9, 9},
        {K::Phi2, R"({"architectures": ["PhiForCausalLM"], "vocab_size": 64, "hidden_size": 64, "intermediate_size": 64,
            "num_hidden_layers": 2, "num_attention_heads": 2, "hidden_act": "gelu_new", "max_position_embeddings": 64,
            "layer_norm_eps": 1e-5, "rope_theta": 10000.0, "partial_rotary_factor": 0.5, "qk_layernorm": true})",
         13, std::nullopt},
        {K::Qwen2, R"({"architectures": ["Qwen2ForCausalLM"], "vocab_size": 64, "hidden_size": 64,
            "intermediate_size": 64, "num_hidden_layers": 2, "num_attention_heads": 2, "num_key_value_heads": 1,
            "max_position_embeddings": 64, "rope_theta": 10000.0, "rms_norm_eps": 1e-6, "hidden_act": "silu",
            "sliding_window": null, "use_sliding_window": false, "max_window_layers": 1, "tie_word_embeddings": true})",
         15, 15},
        {K::Qwen3, R"({"architectures": ["Qwen3ForCausalLM"], "vocab_size": 64, "hidden_size": 64,
            "intermediate_size": 64, "num_hidden_layers": 2, "num_attention_heads": 2, "num_key_value_heads": 1,
            "hidden_act": "silu", "max_position_embeddings": 64, "rms_norm_eps": 1e-6, "rope_theta": 1000000.0,
            "sliding_window": null, "head_dim": 32, "tie_word_embeddings": false, "max_window_layers": 2,
            "use_sliding_window": false, "attention_bias": false, "rope_scaling": null})", 15, 15},
        {K::Qwen3Moe, R"({"architectures": ["Qwen3MoeForCausalLM"], "vocab_size": 64, "hidden_size": 64,
            "intermediate_size": 64, "num_hidden_layers": 2, "num_attention_heads": 2, "num_key_value_heads": 1,
            "head_dim": 32, "hidden_act": "silu", "max_position_embeddings": 64, "rms_norm_eps": 1e-6,
            "rope_theta": 1000000.0, "sliding_window": null, "use_sliding_window": false, "max_window_layers": 2,
            "moe_intermediate_size": 32, "num_experts": 4, "num_experts_per_tok": 2, "norm_topk_prob": true,
            "decoder_sparse_step": 2, "mlp_only_layers": [], "tie_word_embeddings": false})", 1 + 7 + 16, std::nullopt},
        {K::Phi3_5MoE, R"({"architectures": ["PhiMoEForCausalLM"], "vocab_size": 64, "hidden_size": 64,
            "intermediate_size": 32, "num_hidden_layers": 2, "num_attention_heads": 2, "num_key_value_heads": 1,
            "hidden_act": "silu", "rms_norm_eps": 1e-5, "rope_theta": 10000.0, "max_position_embeddings": 64,
            "original_max_position_embeddings": 64, "rope_scaling": null, "sliding_window": null, "attention_bias": true, "lm_head_bias": true,
            "num_local_experts": 4, "num_experts_per_tok": 2, "router_jitter_noise": 0.01, "tie_word_embeddings": false})",
         1 + (4 + 12) * 2, std::nullopt, 1 + 12 * 2},
        {K::Qwen3Next, R"({"architectures": ["Qwen3NextForCausalLM"], "vocab_size": 64, "hidden_size": 64,
            "intermediate_size": 64, "num_hidden_layers": 2, "num_attention_heads": 2, "num_key_value_heads": 1,
            "hidden_act": "silu", "max_position_embeddings": 64, "rms_norm_eps": 1e-6, "rope_theta": 10000.0,
            "head_dim": 32, "partial_rotary_factor": 0.5, "linear_conv_kernel_dim": 4, "linear_key_head_dim": 32,
            "linear_value_head_dim": 32, "linear_num_key_heads": 1, "linear_num_value_heads": 2,
            "decoder_sparse_step": 1, "moe_intermediate_size": 32, "shared_expert_intermediate_size": 32,
            "num_experts_per_tok": 2, "num_experts": 4, "norm_topk_prob": true, "full_attention_interval": 2})",
         // A linear layer (out_proj), then a full one (four projections); experts and the shared expert on both.
         1 + (1 + 12 + 3) + (4 + 12 + 3), std::nullopt},
        {K::Starcoder2, R"({"architectures": ["Starcoder2ForCausalLM"], "vocab_size": 64, "hidden_size": 64,
            "intermediate_size": 64, "num_hidden_layers": 2, "num_attention_heads": 2, "num_key_value_heads": 1,
            "hidden_act": "gelu_pytorch_tanh", "max_position_embeddings": 64, "norm_epsilon": 1e-5,
            "rope_theta": 100000.0, "use_bias": true, "sliding_window": 4})", 1 + 6 * 2, std::nullopt},
    };
    return a;
}

class View final : public isq::QuantizableModel {
public:
    explicit View(DecoderModel& m) : m_(m) {}
    isq::QuantizableLayers quantizable_layers() override { return {m_.quantizable_layers(), m_.layer_mapper()}; }
    std::vector<std::optional<std::string>> imatrix_layer_names() const override { return m_.imatrix_layer_names(); }
    ResidualTensors residual_tensors() const override { return m_.residual_tensors(); }

private:
    DecoderModel& m_;
};

DecoderModel& decoder(const std::unique_ptr<TextModel>& m) { return dynamic_cast<DecoderModel&>(*m); }

std::vector<std::uint32_t> greedy(TextModel& m, std::vector<std::uint32_t> ids, std::size_t n) {
    auto& cache = kv_cache::concrete(m.cache());
    if (cache.kind() == kv_cache::ModelCache::Kind::Hybrid) {
        // One sequence in a recurrent-state slot of its own.
        auto c = cache.hybrid_cache();
        const auto slot = c->allocate_slot();
        if (!slot) base::fail("no free recurrent-state slot");
        c->set_state_indices(tensor::from_vector(std::vector<std::uint32_t>{static_cast<std::uint32_t>(*slot)}, Shape{1}));
    }
    const std::size_t prompt = ids.size();
    std::size_t pos = 0, step = prompt;
    for (std::size_t k = 0; k < n; ++k) {
        const std::vector<std::uint32_t> chunk(ids.begin() + pos, ids.begin() + pos + step);
        const Tensor logits = m.forward(tensor::from_vector(chunk, Shape{1, step}), {pos}, {{step - 1, 1}}, {pos + step},
                                        std::nullopt, {});
        const auto next = tensor::argmax(logits.to_dtype(DType::F32).reshape({kVocab}), 0).to_dtype(DType::I64);
        ids.push_back(static_cast<std::uint32_t>(next.to_vec<std::int64_t>()[0]));
        pos += step;
        step = 1;
    }
    return std::vector<std::uint32_t>(ids.begin() + static_cast<std::ptrdiff_t>(prompt), ids.end());
}

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const base::Error& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(TextModelIsqLists, EveryArchitectureRebuildsFromItsUqffSetAlone) {
    register_builtin_text_models();
    for (const Arch& a : archs()) {
        SCOPED_TRACE(std::string(normal_loader_kind_name(a.kind)));
        const auto loader = normal_arch_loader(a.kind);
        pv_testing::TempDir dir;
        std::map<std::string, Tensor> tensors;
        (void)loader->load_model(a.config,
                                 vq::ShardedWeights(std::make_unique<SynthesisingProvider>(&tensors), DType::F32,
                                                    tensor::Device::cpu()),
                                 LoadingMetadata{}, velto_nimbrel_core::AttentionImplementation::Eager);
        tensor::save_safetensors(tensors, dir / "model.safetensors");
        auto weights = [&] {
            return vq::safetensors_mmap_load_b({dir / "model.safetensors"}, DType::F32, tensor::Device::cpu());
        };
        auto model = loader->load_model(a.config, weights(), LoadingMetadata{}, velto_nimbrel_core::AttentionImplementation::Eager);

        // With the layer list as the reader's name filter exactly the listed tensors read as absent;
        // under "moqe" the same tensors are chosen while loading (Phi-3.5-MoE alone narrows to its experts).
        const auto layer_list = loader->isq_layer_patterns(a.config);
        const auto filtered = vq::safetensors_mmap_load_b({dir / "model.safetensors"}, DType::F32, tensor::Device::cpu(),
                                                          {}, layer_list);
        const auto immediate = loader->immediate_isq_patterns(a.config), moqe = loader->immediate_isq_patterns_moqe(a.config);
        auto any = [](const std::vector<vq::Pattern>& l, const std::string& n) {
            return std::any_of(l.begin(), l.end(), [&](const vq::Pattern& p) { return p.search(n); });
        };
        std::size_t listed = 0;
        for (const auto& [name, t] : tensors) {
            listed += any(layer_list, name) ? 1 : 0;
            EXPECT_EQ(filtered.contains_tensor(name), !any(layer_list, name)) << name;
            if (a.kind != K::Phi3_5MoE) EXPECT_EQ(any(moqe, name), any(immediate, name)) << name;
        }
        EXPECT_GT(listed, 0u);
        DecoderModel& m = decoder(model);

        // Positions are stable; names go position for position, or are refused.
        const auto list = m.quantizable_layers(), again = m.quantizable_layers();
        ASSERT_EQ(list.size(), again.size());
        for (std::size_t k = 0; k < list.size(); ++k) {
            EXPECT_EQ(list[k].slot, again[k].slot);
            EXPECT_EQ(list[k].layer, again[k].layer);
        }
        if (a.entries) EXPECT_EQ(list.size(), *a.entries);
        EXPECT_EQ(m.quantizable_layers_experts_only().size(), a.experts_only.value_or(list.size()));
        if (a.named) {
            EXPECT_EQ(m.imatrix_layer_names().size(), list.size());
        } else if (a.entries) {
            EXPECT_EQ(error_of([&] { (void)m.imatrix_layer_names(); }),
                      "This model does not support quantizing with an imatrix.");
        }

        // The loader's immediate list quantises every listed layer while loading.
        {
            vq::LoadScope scope(vq::IsqSettingsRequest{vq::IsqType::Q8_0, loader->immediate_isq_patterns(a.config), {}, nullptr});
            auto q = loader->load_model(a.config, weights(), LoadingMetadata{}, velto_nimbrel_core::AttentionImplementation::Eager);
            scope.finish();
            for (const auto& l : decoder(q).quantizable_layers()) EXPECT_EQ((*l.slot)->name(), "gguf") << (*l.slot)->debug_string();
        }

        // Quantised and written, then rebuilt from the residual file and the shards.
        const auto out = dir / "uqff" / "model.uqff";
        isq::QuantizeRequest r;
        r.dtype = vq::IsqType::Q8_0;
        r.silent = true;
        r.write_uqff = out;
        r.companion_files.config = a.config;
        r.companion_files.tokenizer = std::make_shared<const tokenizers::Tokenizer>(tokenizers::Tokenizer::from_json(
            R"({"version":"1.0","model":{"type":"WordLevel","vocab":{"a":0},"unk_token":"a"}})"));
        View(m).quantize(std::move(r));
        const std::vector<std::uint32_t> prompt{3, 8, 21, 4, 60};
        const auto want = greedy(m, prompt, 9);
        LoadingMetadata md;
        md.loading_isq = true;
        auto rebuilt = loader->load_model(
            a.config,
            vq::safetensors_mmap_load_b({out.parent_path() / "residual.safetensors"}, DType::F32, tensor::Device::cpu(),
                                        {}, loader->isq_layer_patterns(a.config)),
            std::move(md), velto_nimbrel_core::AttentionImplementation::Eager);
        View(decoder(rebuilt)).load_from_artifacts(tensor::Device::cpu(), nullptr, true, {out.parent_path() / "model-0.uqff"});
        EXPECT_EQ(greedy(*rebuilt, prompt, 9), want);
    }
}

// Standard error on a pseudo-terminal for the scope; `text()` is what was written.
class TerminalStderr {
public:
    TerminalStderr() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) base::fail("no pseudo-terminal");
        const int slave = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
        if (slave < 0) base::fail("no pseudo-terminal");
        std::fflush(stderr);
        saved_ = ::dup(2);
        ::dup2(slave, 2);
        ::close(slave);
        reader_ = std::thread([this] {
            char buf[4096];
            pollfd p{master_, POLLIN, 0};
            while (!stop_ || ::poll(&p, 1, 0) > 0) {
                if (::poll(&p, 1, 20) <= 0) continue;
                const ssize_t n = ::read(master_, buf, sizeof buf);
                if (n <= 0) break;
                std::lock_guard lock(mutex_);
                text_.append(buf, static_cast<std::size_t>(n));
            }
        });
    }
    ~TerminalStderr() { restore(); }
    std::string text() {
        restore();
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
        stop_ = true;
        reader_.join();
        ::close(master_);
    }
    int master_ = -1, saved_ = -1;
    std::atomic<bool> stop_{false};
    std::thread reader_;
    std::mutex mutex_;
    std::string text_;
};

TEST(TextModelConstructors, DrawTheLayerBarOnATerminal) {
    register_builtin_text_models();
    for (const Arch& a : archs()) {
        SCOPED_TRACE(std::string(normal_loader_kind_name(a.kind)));
        std::map<std::string, Tensor> tensors;
        std::string shown;
        {
            TerminalStderr terminal;
            (void)normal_arch_loader(a.kind)->load_model(
                a.config,
                vq::ShardedWeights(std::make_unique<SynthesisingProvider>(&tensors), DType::F32, tensor::Device::cpu()),
                LoadingMetadata{}, velto_nimbrel_core::AttentionImplementation::Eager);
            shown = terminal.text();
        }
        EXPECT_NE(shown.find("Loading repeating layers: "), std::string::npos) << shown;
        EXPECT_NE(shown.find("] 2/2 ("), std::string::npos) << shown;
    }
}

}  // namespace
}  // namespace velto_nimbrel_core::models
