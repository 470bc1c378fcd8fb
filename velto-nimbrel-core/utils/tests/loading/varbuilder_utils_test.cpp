#include "velto-nimbrel-core/utils/varbuilder_utils.hpp"
#include "velto-nimbrel-core/utils/tests/loading/env_guard.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/safetensors.hpp"
#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

namespace velto_nimbrel_core::utils {
namespace {

namespace fs = std::filesystem;
using tensor::Device;
using tensor::DType;
using tensor::Tensor;
using testing::EnvGuard;
using velto_nimbrel_quant::Pattern;

Tensor vec(std::vector<float> v) {
    const std::size_t n = v.size();
    return tensor::from_vector<float>(std::move(v), {n});
}

void write(const fs::path& path, const std::map<std::string, Tensor>& tensors) {
    tensor::save_safetensors(tensors, path);
}

std::vector<float> values(const Tensor& t) { return t.to_dtype(DType::F32).to_vec<float>(); }

TEST(WeightKey, Mappings) {
    const auto reject_gate = [](std::string n) { return n.find("gate") == std::string::npos; };
    struct Case {
        NameKeyMapping mapping;
        std::string name;
        std::optional<std::string> key;
    };
    const Case cases[] = {
        {{NameKeyMapping::Plain{}}, "base_model.model.model.layers.0.mlp.up_proj.weight",
         "model.layers.0.mlp.up_proj.weight"},
        {{NameKeyMapping::Plain{}}, "lm_head.weight", "lm_head.weight"},
        {{NameKeyMapping::Plain{}}, "base_model.model.model.x.base_model.model.model.y", "model.x.model.y"},
        {{NameKeyMapping::XLoraAdapter{0}}, "base_model.model.model.layers.0.self_attn.q_proj.lora_A.weight",
         "model.layers.0.self_attn.q_proj.lora_A.1.weight"},
        {{NameKeyMapping::XLoraAdapter{2}}, "base_model.model.model.layers.0.self_attn.q_proj.lora_A.weight",
         "model.layers.0.self_attn.q_proj.lora_A.3.weight"},
        {{NameKeyMapping::XLoraAdapter{0}}, "a.internal_xlora_classifier.b", std::nullopt},
        {{NameKeyMapping::XLoraAdapter{0}}, "layers.0.q_proj.lora_B", "layers.0.q_proj.lora_B.1"},
        {{NameKeyMapping::ExpertFilter{reject_gate}}, "base_model.model.model.gate.weight", std::nullopt},
        {{NameKeyMapping::ExpertFilter{reject_gate}}, "base_model.model.model.up.weight", "model.up.weight"},
    };
    for (const auto& c : cases) EXPECT_EQ(weight_key(c.mapping, c.name), c.key) << c.name;

    struct Bad {
        std::string name;
        std::string message;
    };
    const Bad bad[] = {
        {"base_model.model.model.layers.0.q_proj.weight", "tensor name `model.layers.0.q_proj.weight` should have substring `.lora`"},
        {"x.lora_", "adapter number"},
    };
    for (const auto& b : bad) {
        try {
            weight_key({NameKeyMapping::XLoraAdapter{0}}, b.name);
            ADD_FAILURE() << b.name;
        } catch (const base::Error& e) {
            EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
        }
    }
}

WeightFileJob job_for(const fs::path& path) {
    WeightFileJob job;
    job.path = path;
    job.silent = true;
    job.dtype = DType::F32;
    return job;
}

TEST(LoadWeightFile, ExtensionsPickTheReader) {
    pv_testing::TempDir dir;
    const std::map<std::string, Tensor> one{{"w", vec({1, 2})}};
    for (const char* name : {"model.safetensors", "x.SAFETENSORS", "dot.", "nodot", ".safetensors"})
        write(dir / name, one);
    for (const char* name : {"x.pth", "x.pt", "pytorch_model.bin"}) pv_testing::write_text(dir / name, "not a zip");

    struct Case {
        std::string file;
        std::string error;  // empty: loads; else a part of the message
    };
    const Case cases[] = {
        {"model.safetensors", ""},
        {"x.SAFETENSORS", "Unexpected extension `SAFETENSORS`, this should have been handled by `get_model_paths`."},
        {"dot.", "Unexpected extension ``"},
        {"nodot", "Expected extension"},
        {".safetensors", "Expected extension"},
        // Opened as checkpoints: the archive reader's own refusal, not the extension's.
        {"x.pth", "zip"},
        {"x.pt", "zip"},
        {"pytorch_model.bin", "zip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        try {
            const TensorMap map = load_weight_file_into_map(job_for(dir / c.file));
            EXPECT_TRUE(c.error.empty());
            EXPECT_EQ(values(map.at("w")), (std::vector<float>{1, 2}));
        } catch (const std::exception& e) {
            const std::string message = e.what();
            EXPECT_FALSE(c.error.empty()) << message;
            if (c.error == "zip") {
                EXPECT_EQ(message.find("Unexpected extension"), std::string::npos) << message;
                EXPECT_EQ(message.find("Expected extension"), std::string::npos) << message;
            } else {
                EXPECT_NE(message.find(c.error), std::string::npos) << message;
            }
        }
    }
}

TEST(LoadWeightFile, DummyPatternsDevicesAndDuplicateKeys) {
    pv_testing::TempDir dir;
    write(dir / "m.safetensors", {{"base_model.model.model.a", vec({1})},
                                  {"model.a", vec({2})},
                                  {"layers.0.q.weight", vec({3})},
                                  {"layers.1.q.weight", vec({4})},
                                  {"layers.5.q.weight", vec({5})},
                                  {"skip.me", vec({6})}});
    std::mutex mutex;
    std::set<std::string> asked;
    auto job = job_for(dir / "m.safetensors");
    job.silent = false;
    job.layer_devices = {std::nullopt, Device::cpu()};
    job.tensor_device_fn = std::make_shared<const std::function<TensorDeviceChoice(std::string)>>(
        [&](std::string name) {
            std::lock_guard lock(mutex);
            asked.insert(name);
            if (name.rfind("layers.", 0) == 0) return TensorDeviceChoice{TensorDeviceChoice::Layer{std::size_t(name[7] - '0')}};
            return TensorDeviceChoice{};
        });
    // "model.a" as a key exists, but patterns see only load names.
    job.dummy_tensor_patterns = std::make_shared<const std::vector<Pattern>>(
        std::vector<Pattern>{Pattern("^skip\\."), Pattern("^model\\.model")});
    const TensorMap map = load_weight_file_into_map(std::move(job));
    EXPECT_EQ(map.count("skip.me"), 0u);
    EXPECT_EQ(asked.count("skip.me"), 0u);
    ASSERT_EQ(map.count("model.a"), 1u);
    EXPECT_EQ(map.size(), 4u);  // model.a once, three layers
    for (const char* n : {"layers.0.q.weight", "layers.1.q.weight", "layers.5.q.weight"})
        EXPECT_TRUE(map.at(n).device().is_cpu()) << n;
}

TEST(LoadWeightFile, EmptyAndAllDroppedFilesGiveEmptyMaps) {
    pv_testing::TempDir dir;
    write(dir / "empty.safetensors", {});
    write(dir / "cls.safetensors", {{"internal_xlora_classifier.w", vec({1})}});
    EXPECT_TRUE(load_weight_file_into_map(job_for(dir / "empty.safetensors")).empty());
    auto job = job_for(dir / "cls.safetensors");
    job.mapping = {NameKeyMapping::XLoraAdapter{0}};
    EXPECT_TRUE(load_weight_file_into_map(std::move(job)).empty());
}

// torch.save of a small state dict: F16, BF16 and F32 tensors, values given
// by torch itself.
TEST(LoadWeightFile, TorchCheckpointConvertedToTheAskedType) {
    const std::string python = pv_testing::system_python();
    if (python.empty()) GTEST_SKIP() << "no system python";
    pv_testing::TempDir dir;
    const fs::path pt = dir / "pytorch_model.bin";
    const std::string script =
        "import torch,sys\n"
        "torch.manual_seed(0)\n"
        "sd={'base_model.model.model.h':torch.randn(2,3).half(),'b':torch.randn(4).bfloat16(),'f':torch.randn(3)}\n"
        "torch.save(sd,sys.argv[1])\n"
        "open(sys.argv[2],'w').write(' '.join(repr(float(v)) for k in ['base_model.model.model.h','b','f'] for v in sd[k].float().flatten()))\n";
    pv_testing::write_text(dir / "make.py", script);
    const std::string cmd = python + " " + (dir / "make.py").string() + " " + pt.string() + " " + (dir / "ref.txt").string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::istringstream ref(pv_testing::read_text(dir / "ref.txt"));
    std::vector<float> expected{std::istream_iterator<float>(ref), std::istream_iterator<float>()};
    ASSERT_EQ(expected.size(), 13u);

    const TensorMap map = load_weight_file_into_map(job_for(pt));
    std::vector<float> got;
    for (const char* key : {"model.h", "b", "f"}) {
        ASSERT_EQ(map.count(key), 1u) << key;
        EXPECT_EQ(map.at(key).dtype(), DType::F32) << key;
        for (float v : values(map.at(key))) got.push_back(v);
    }
    EXPECT_EQ(got, expected);
}

struct StrategyFixture : ::testing::Test {
    pv_testing::TempDir dir;
    fs::path a = dir / "a.safetensors", b = dir / "b.safetensors";
    void SetUp() override {
        write(a, {{"x", vec({1})}, {"only_a", vec({7})}});
        write(b, {{"x", vec({2})}});
    }
    velto_nimbrel_quant::ShardedWeights load(std::vector<fs::path> paths, std::vector<fs::path> adapters, bool silent,
                                             DummyPatterns patterns = nullptr) {
        return load_safetensors_on_thread(std::move(paths), std::move(adapters), DType::F32, Device::cpu(), {},
                                          silent, std::move(patterns), accept_all_names(), base_device_fn());
    }
};

TEST_F(StrategyFixture, SwitchValuesAndTheMmapLine) {
    pv_testing::write_text(dir / "c.bin", "not a checkpoint");
    struct Case {
        std::optional<std::string> value;
        bool threaded;
    };
    const Case cases[] = {{std::nullopt, false}, {"0", false}, {"true", false}, {"1 ", false},
                          {" 1", false},        {"", false},  {"11", false},   {"1", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        EnvGuard env;
        env.set("NIMBREL_NO_MMAP", c.value);
        for (const bool silent : {false, true}) {
            pv_testing::LogCapture log;
            const auto vb = load({a, b}, {}, silent);
            EXPECT_EQ(values(vb.get_unchecked_dtype("x", DType::F32)), std::vector<float>{2});  // later file wins
            EXPECT_EQ(log.contains("Loading model using mmap strategy."), !c.threaded && !silent);
        }
        // A checkpoint is readable only on threads: here it is no zip, so
        // the threaded path fails in the archive reader, the mapped one as safetensors.
        EXPECT_THROW(load({dir / "c.bin"}, {}, true), std::exception);
        const auto empty = load({}, {}, true);
        EXPECT_FALSE(empty.contains_tensor("x"));
    }
}

TEST_F(StrategyFixture, AdaptersForceThreadsAndComeLast) {
    EnvGuard env;
    env.set("NIMBREL_NO_MMAP", std::nullopt);
    const fs::path adapter = dir / "adapter.safetensors";
    write(adapter, {{"base_model.model.model.q.lora_A.weight", vec({9})}, {"internal_xlora_classifier.w", vec({0})}});
    const fs::path a2 = dir / "a2.safetensors";
    write(a2, {{"q.lora_A.1.weight", vec({5})}});
    pv_testing::LogCapture log;
    const auto vb = load({a2, a}, {adapter}, false,
                         std::make_shared<const std::vector<Pattern>>(std::vector<Pattern>{Pattern("only_")}));
    EXPECT_FALSE(log.contains("mmap"));
    EXPECT_EQ(values(vb.get_unchecked_dtype("model.q.lora_A.1.weight", DType::F32)), std::vector<float>{9});
    EXPECT_FALSE(vb.contains_tensor("internal_xlora_classifier.w"));
    EXPECT_FALSE(vb.contains_tensor("only_a"));
    EXPECT_TRUE(vb.contains_tensor("x"));
}

TEST_F(StrategyFixture, SecondOfThreeFailsAfterAllThreadsEnd) {
    EnvGuard env;
    env.set("NIMBREL_NO_MMAP", "1");
    const fs::path bad = dir / "bad.safetensors";
    pv_testing::write_text(bad, "garbage");
    const fs::path slow = dir / "slow.safetensors";
    write(slow, {{"s0", vec({1})}, {"s1", vec({1})}, {"s2", vec({1})}});
    std::atomic<int> slow_loaded{0};
    auto fn = std::make_shared<const std::function<TensorDeviceChoice(std::string)>>([&](std::string name) {
        if (name[0] == 's') {
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            ++slow_loaded;
        }
        return TensorDeviceChoice{};
    });
    std::string message;
    try {
        load_safetensors_on_thread({a, bad, slow}, {}, DType::F32, Device::cpu(), {}, true, nullptr,
                                   accept_all_names(), fn);
    } catch (const std::exception& e) {
        message = e.what();
    }
    EXPECT_NE(message.find("bad.safetensors"), std::string::npos) << message;
    EXPECT_EQ(slow_loaded.load(), 3);
}

TEST(WeightLoadingThreads, Bounded) {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    EXPECT_EQ(weight_loading_threads(0), 0u);
    EXPECT_EQ(weight_loading_threads(1), 1u);
    EXPECT_EQ(weight_loading_threads(1000), cores);
}

TEST(DiffusionWeightFiles, OneReaderPerFile) {
    pv_testing::TempDir dir;
    write(dir / "t.safetensors", {{"t", vec({1})}});
    write(dir / "ae.safetensors", {{"ae", vec({2})}});
    const auto handles = load_diffusion_weight_files({dir / "t.safetensors", dir / "ae.safetensors", dir / "extra"},
                                                     {true, false}, DType::F32, Device::cuda(0), true);
    ASSERT_EQ(handles.size(), 2u);
    EXPECT_TRUE(handles[0].device().is_cpu());
    EXPECT_TRUE(handles[1].device().is_cuda());
    EXPECT_TRUE(handles[0].contains_tensor("t"));
    EXPECT_FALSE(handles[0].contains_tensor("ae"));
    EXPECT_TRUE(handles[1].contains_tensor("ae"));

    try {
        load_diffusion_weight_files({dir / "missing1.safetensors", dir / "missing2.safetensors"}, {false, false},
                                    DType::F32, Device::cpu(), true);
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("missing1"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace velto_nimbrel_core::utils
