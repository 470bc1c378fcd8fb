// UQFF artefact sets: shard files, refused outputs, companion files, loading.

#include "velto-nimbrel-core/pipeline/isq/blob_file.hpp"
#include "velto-nimbrel-core/pipeline/isq/companion_files.hpp"
#include "velto-nimbrel-core/pipeline/isq/tests/tiny_model.hpp"
#include "velto-nimbrel-core/pipeline/isq/uqff.hpp"
#include "velto-nimbrel-quant/unquantized/unquantized.hpp"
#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "platform/tensor/safetensors.hpp"
#include "platform/tokenizers/tokenizer.hpp"
#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>

namespace velto_nimbrel_core::pipeline::isq {
namespace {

namespace fs = std::filesystem;
using isq_test::ListModel;
using tensor::Device;
using velto_nimbrel_quant::DummyLayer;
using velto_nimbrel_quant::UnquantLinear;

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const base::Error& e) {
        return e.what();
    }
    return "";
}

std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::shared_ptr<const tokenizers::Tokenizer> tiny_tokenizer() {
    return std::make_shared<const tokenizers::Tokenizer>(tokenizers::Tokenizer::from_json(
        R"({"version":"1.0","model":{"type":"WordLevel","vocab":{"a":0,"[UNK]":1},"unk_token":"[UNK]"}})"));
}

TEST(BlobFile, ByteExactShardInNameOrder) {
    pv_testing::TempDir dir;
    const std::vector<std::uint8_t> a{0xAA}, b{0xBB, 0xCC}, c{0xDD};
    serialize_tensors_to_file({{"2", c}, {"10", b}, {"0", a}}, std::nullopt, dir / "s.uqff");
    const std::string header =
        R"({"0":{"dtype":"U8","shape":[1],"data_offsets":[0,1]},"10":{"dtype":"U8","shape":[2],"data_offsets":[1,3]},)"
        R"("2":{"dtype":"U8","shape":[1],"data_offsets":[3,4]}})";
    std::string padded = header + std::string((8 - header.size() % 8) % 8, ' ');
    std::string want(8, '\0');
    const std::uint64_t n = padded.size();
    std::memcpy(want.data(), &n, 8);
    want += padded + "\xAA\xBB\xCC\xDD";
    EXPECT_EQ(base::read_file(dir / "s.uqff"), want);
    const tensor::MmapedSafetensors st(dir / "s.uqff");
    EXPECT_EQ(st.names(), (std::vector<std::string>{"0", "10", "2"}));
    EXPECT_EQ(st.view("10").bytes, 2u);

    serialize_tensors_to_file({}, std::nullopt, dir / "empty.uqff");
    EXPECT_EQ(base::read_file(dir / "empty.uqff").substr(8), "{}      ");
    // A failed write leaves nothing behind.
    fs::create_directory(dir / "taken.uqff");
    fs::create_directory(dir / "taken.uqff" / "x");
    EXPECT_NE(error_of([&] { serialize_tensors_to_file({{"0", a}}, std::nullopt, dir / "taken.uqff"); }), "");
    EXPECT_NE(error_of([&] { serialize_tensors_to_file({{"0", a}}, std::nullopt, dir / "no" / "s.uqff"); }), "");
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"empty.uqff", "s.uqff", "taken.uqff"}));
}

TEST(UqffShards, GroupedUnderTheLimit) {
    pv_testing::TempDir dir;
    std::vector<UqffItem> items;
    for (int k = 0; k < 25; ++k) items.push_back({std::to_string(k), velto_nimbrel_quant::UqffBytes(10, std::uint8_t(k))});
    pv_testing::LogCapture logs;
    write_uqff_shards(items, dir.path(), "model", 100);
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"model-0.uqff", "model-1.uqff", "model-2.uqff"}));
    const std::size_t counts[] = {10, 10, 5};
    for (int s = 0; s < 3; ++s)
        EXPECT_EQ(tensor::MmapedSafetensors(dir / ("model-" + std::to_string(s) + ".uqff")).names().size(), counts[s]);
    EXPECT_TRUE(logs.contains("Writing shard 0 to `" + (dir / "model-0.uqff").string() + "`"));
    EXPECT_TRUE(logs.contains("Writing shard 1 to `" + (dir / "model-1.uqff").string() + "`"));
    EXPECT_TRUE(logs.contains("Writing final shard 2 to `" + (dir / "model-2.uqff").string() + "`"));
    EXPECT_FALSE(logs.contains("Writing shard 2"));

    struct Case {
        std::vector<std::size_t> sizes;
        std::vector<std::size_t> per_shard;
    };
    const Case cases[] = {{{50, 50}, {2}}, {{50, 51}, {1, 1}}, {{150, 10}, {1, 1}}, {{10, 150, 10}, {1, 1, 1}}, {{}, {}}};
    for (const Case& c : cases) {
        pv_testing::TempDir d;
        std::vector<UqffItem> its;
        for (std::size_t k = 0; k < c.sizes.size(); ++k) its.push_back({std::to_string(k), velto_nimbrel_quant::UqffBytes(c.sizes[k])});
        write_uqff_shards(its, d.path(), "m", 100);
        ASSERT_EQ(listing(d.path()).size(), c.per_shard.size());
        for (std::size_t s = 0; s < c.per_shard.size(); ++s)
            EXPECT_EQ(tensor::MmapedSafetensors(d / ("m-" + std::to_string(s) + ".uqff")).names().size(), c.per_shard[s]);
    }
}

ListModel three_layers() {
    ListModel m;
    for (int i = 0; i < 3; ++i) m.slots.push_back(UnquantLinear::create(tensor::ones({2, 32})));
    return m;
}

QuantizeRequest writing(const fs::path& out) {
    QuantizeRequest r;
    r.dtype = IsqType::Q8_0;
    r.silent = true;
    r.write_uqff = out;
    r.companion_files.config = "{}";
    r.companion_files.tokenizer = tiny_tokenizer();
    return r;
}

TEST(UqffWriting, RefusedOutputsLeaveNoFile) {
    pv_testing::TempDir dir;
    for (const char* name : {"model.UQFF", "model.uqf", ".uqff", "model", ".."}) {
        ListModel m = three_layers();
        EXPECT_EQ(error_of([&] { m.quantize(writing(dir / "out" / name)); }), "UQFF output path extension must be `.uqff`")
            << name;
        EXPECT_EQ(m.slots[0]->name(), "gguf");  // the pass ran first
    }
    ListModel holed = three_layers();
    holed.slots[1] = std::make_shared<DummyLayer>();
    QuantizeRequest r = writing(dir / "out" / "m.uqff");
    r.apply_quantization = false;
    EXPECT_EQ(error_of([&] { holed.quantize(std::move(r)); }),
              "Layer 1 (dummy) has no UQFF form; the artefacts could not be loaded back");
    ListModel moe = three_layers();
    moe.experts = {0, 2};
    QuantizeRequest rm = writing(dir / "out" / "m.uqff");
    rm.organization = IsqOrganization::Moqe;
    EXPECT_EQ(error_of([&] { moe.quantize(std::move(rm)); }),
              "UQFF artefacts of the `moqe` organization are numbered by the experts-only layer list, which differs "
              "from this model's full layer list; they could not be loaded back");
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(UqffWriting, ABareFileNameWritesIntoTheCurrentFolder) {
    pv_testing::TempDir dir;
    const fs::path cwd = fs::current_path();
    fs::current_path(dir.path());
    ListModel m = three_layers();
    pv_testing::LogCapture logs;
    m.quantize(writing("model.uqff"));
    fs::current_path(cwd);
    EXPECT_EQ(listing(dir.path()),
              (std::vector<std::string>{"config.json", "model-0.uqff", "residual.safetensors", "tokenizer.json"}));
    EXPECT_TRUE(logs.contains("Serializing 3 ISQ tensors to `model.uqff`."));
    EXPECT_TRUE(logs.contains("Writing final shard 0 to `model-0.uqff`"));
    EXPECT_TRUE(logs.contains("Serializing 0 residual tensors to `residual.safetensors`."));
    EXPECT_EQ(base::read_file(dir / "tokenizer.json"), tiny_tokenizer()->to_json(true));

    // Already quantised layers written again without a pass.
    pv_testing::TempDir again;
    QuantizeRequest r = writing(again / "m.uqff");
    r.apply_quantization = false;
    pv_testing::LogCapture logs2;
    m.quantize(std::move(r));
    EXPECT_TRUE(logs2.contains("Skipping additional quantization; serializing 3 existing tensors."));
    EXPECT_FALSE(logs2.contains("Applying"));
    EXPECT_EQ(tensor::MmapedSafetensors(again / "m-0.uqff").names(), (std::vector<std::string>{"0", "1", "2"}));
}

TEST(CompanionFiles, WhatIsWrittenFromWhichInput) {
    pv_testing::TempDir src;
    pv_testing::write_text(src / "chat_template.jinja", "{{ x }}");
    pv_testing::write_text(src / "tokenizer_config.json", R"({"a":1})");
    fs::create_directory(src / "alone");
    pv_testing::write_text(src / "alone" / "chat_template.jinja", "{{ y }}");
    pv_testing::write_text(src / "template.JINJA", "upper");
    pv_testing::write_text(src / "bad.jinja", "\xff\xfe");
    pv_testing::write_text(src / "gen.json", "g");
    pv_testing::write_text(src / "pool.json", "p");
    pv_testing::write_text(src / "dense.json", "d");
    pv_testing::write_text(src / "dense.safetensors", "w");
    struct Case {
        const char* what;
        std::optional<fs::path> chat_template;
        bool modules;
        std::vector<std::string> files;
        std::string error;
    };
    const std::vector<std::string> base{"config.json", "tokenizer.json"};
    auto with = [&](std::vector<std::string> extra) {
        extra.insert(extra.end(), base.begin(), base.end());
        std::sort(extra.begin(), extra.end());
        return extra;
    };
    const Case cases[] = {
        {"tokenizer config", src / "tokenizer_config.json", false, with({"tokenizer_config.json"}), ""},
        {"jinja beside a config", src / "chat_template.jinja", false,
         with({"chat_template.jinja", "tokenizer_config.json"}), ""},
        {"jinja alone", src / "alone" / "chat_template.jinja", false, with({"chat_template.jinja"}), ""},
        {"upper-case extension", src / "template.JINJA", false, with({"tokenizer_config.json"}), ""},
        {"modules", std::nullopt, true, with({"1_Pooling", "2_Normalize", "3_Dense", "modules.json"}), ""},
        {"not text", src / "bad.jinja", false, base, "stream did not contain valid UTF-8: " + (src / "bad.jinja").string()},
    };
    for (const Case& c : cases) {
        pv_testing::TempDir out;
        UqffCompanionFiles f;
        f.config = "{\"c\":1}";
        f.tokenizer = tiny_tokenizer();
        f.chat_template = c.chat_template;
        if (c.modules) {
            f.modules_manifest = "[]";
            using K = EmbeddingModulePaths::Kind;
            f.modules = std::vector<EmbeddingModulePaths>{{K::Transformer, "", {}, {}},
                                                          {K::Pooling, "1_Pooling", src / "pool.json", {}},
                                                          {K::Normalize, "2_Normalize", {}, {}},
                                                          {K::Dense, "3_Dense", src / "dense.json", src / "dense.safetensors"}};
        }
        EXPECT_EQ(error_of([&] { write_companion_files(out.path(), f); }), c.error) << c.what;
        EXPECT_EQ(listing(out.path()), c.files) << c.what;
        EXPECT_EQ(base::read_file(out / "config.json"), "{\"c\":1}");
        if (c.modules) {
            EXPECT_EQ(listing(out / "1_Pooling"), std::vector<std::string>{"config.json"});
            EXPECT_TRUE(listing(out / "2_Normalize").empty());
            EXPECT_EQ(listing(out / "3_Dense"), (std::vector<std::string>{"config.json", "model.safetensors"}));
            EXPECT_EQ(base::read_file(out / "3_Dense" / "model.safetensors"), "w");
        }
    }
    // Generation config and a module list without a manifest.
    pv_testing::TempDir out;
    UqffCompanionFiles f;
    f.tokenizer = tiny_tokenizer();
    f.generation_config = src / "gen.json";
    f.modules = std::vector<EmbeddingModulePaths>{{EmbeddingModulePaths::Kind::Pooling, "1_Pooling", src / "pool.json", {}}};
    write_companion_files(out.path(), f);
    EXPECT_EQ(listing(out.path()), (std::vector<std::string>{"config.json", "generation_config.json", "tokenizer.json"}));
}

TEST(UqffLoading, RecordNamesAndCounts) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> position;
    };
    const Case names[] = {{"07", 7}, {"+7", 7}, {"0", 0}, {"18446744073709551615", 18446744073709551615ull},
                          {"-7", {}}, {"7a", {}}, {"", {}}, {"+", {}}, {"18446744073709551616", {}}};
    for (const Case& c : names) {
        if (c.position)
            EXPECT_EQ(parse_artifact_position(c.name), *c.position) << c.name;
        else
            EXPECT_EQ(error_of([&] { parse_artifact_position(c.name); }), "Name should be parseable as usize") << c.name;
    }

    pv_testing::TempDir dir;
    const auto record = UnquantLinear::create(tensor::ones({2, 4}))->serialize();
    auto shard = [&](const std::string& file, const std::vector<std::string>& keys, const velto_nimbrel_quant::UqffBytes& rec) {
        std::vector<NamedBlob> blobs;
        for (const auto& k : keys) blobs.emplace_back(k, rec);
        serialize_tensors_to_file(blobs, std::nullopt, dir / file);
        return dir / file;
    };
    auto placeholders = [](std::size_t n) {
        ListModel m;
        for (std::size_t i = 0; i < n; ++i) m.slots.push_back(std::make_shared<DummyLayer>());
        return m;
    };
    ListModel two = placeholders(2);
    EXPECT_EQ(error_of([&] { two.load_from_artifacts(Device::cpu(), nullptr, true, {}); }),
              "Number of artifacts (0) does not match the number of ISQ layers (2)");
    EXPECT_EQ(error_of([&] { two.load_from_artifacts(Device::cpu(), nullptr, true, {shard("a.uqff", {"1", "2"}, record)}); }),
              "DummyLayer not replaced at index 0, layer None after load_from_artifacts");
    EXPECT_EQ(error_of([&] { two.load_from_artifacts(Device::cpu(), nullptr, true, {shard("b.uqff", {"x"}, record)}); }),
              "Name should be parseable as usize");
    // The same position twice (across files) counts once.
    ListModel one = placeholders(1);
    one.load_from_artifacts(Device::cpu(), nullptr, true, {shard("c.uqff", {"0"}, record), shard("d.uqff", {"+0"}, record)});
    EXPECT_EQ(one.slots[0]->name(), "unquant-linear");
    for (const std::uint8_t tag : {7, 255}) {
        auto bad = record;
        bad[4] = tag;
        ListModel m = placeholders(1);
        EXPECT_EQ(error_of([&] { m.load_from_artifacts(Device::cpu(), nullptr, true, {shard("t.uqff", {"0"}, bad)}); }),
                  "QuantizedSerdeType " + std::to_string(tag) + " is invalid.");
        EXPECT_EQ(m.slots[0]->name(), "dummy");
    }
    ListModel none = placeholders(0);
    pv_testing::LogCapture logs;
    none.load_from_artifacts(Device::cpu(), nullptr, true, {shard("e.uqff", {}, record)});
    EXPECT_TRUE(logs.contains("Loaded in-situ quantization artifacts into 0 total tensors. Took "));
    EXPECT_NE(error_of([&] { none.load_from_artifacts(Device::cpu(), nullptr, true, {dir / "missing.uqff"}); }), "");
}

}  // namespace
}  // namespace velto_nimbrel_core::pipeline::isq
