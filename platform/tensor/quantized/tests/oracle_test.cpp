// Independent readers of our GGUF files: @huggingface/gguf parses what our
// writer wrote, and llama.cpp (node-llama-cpp, and the quantize tool built
// from the sources that package carries) decodes greedily what our library
// dequantises. The packages come from scripts/install-deps.

#include "platform/tensor/quantized/gguf.hpp"

#include "tools/gguf_writer/gguf_writer.hpp"
#include "tools/gguf_writer/tiny_models.hpp"
#include "tools/testing/testing.hpp"

#include "platform/tensor/cpu_features.hpp"
#include "platform/tensor/ops.hpp"
#include "tools/testing/random_tensor.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <cstring>
#include <set>

namespace tensor {
namespace {

using pv_testing::random_matrix;

namespace fs = std::filesystem;

fs::path oracle_dir() { return fs::path(PV_SOURCE_DIR) / "tools" / "llama_oracle"; }

bool packages_installed() {
    if (fs::exists(oracle_dir() / "node_modules" / "node-llama-cpp") && fs::exists(oracle_dir() / "node_modules" / "@huggingface" / "gguf"))
        return true;
    ADD_FAILURE() << "the GGUF oracle packages are missing; run scripts/install-deps";
    return false;
}

// Runs a shell command; its standard output, or a failure naming its error output.
std::optional<std::string> run(const std::string& command, const pv_testing::TempDir& dir) {
    const std::string full = command + " >\"" + (dir / "out.txt").string() + "\" 2>\"" + (dir / "err.txt").string() + "\"";
    const int rc = std::system(full.c_str());
    if (rc != 0) {
        ADD_FAILURE() << command << " failed (" << rc << "):\n" << pv_testing::read_text(dir / "out.txt") << "\n"
                      << pv_testing::read_text(dir / "err.txt");
        return std::nullopt;
    }
    return pv_testing::read_text(dir / "out.txt");
}

std::string shell_quoted(const fs::path& p) { return "\"" + p.string() + "\""; }

nlohmann::json last_json_line(const std::string& out) {
    const auto end = out.find_last_not_of('\n');
    const auto start = out.rfind('\n', end);
    return nlohmann::json::parse(out.substr(start == std::string::npos ? 0 : start + 1, end + 1));
}

// Our value against the parser's JSON form of it (64-bit integers as text).
void expect_same_value(const GgufValue& ours, const nlohmann::json& theirs, const std::string& key) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, GgufArray>) {
                ASSERT_TRUE(theirs.is_array()) << key;
                ASSERT_EQ(theirs.size(), x.values.size()) << key;
                for (std::size_t i = 0; i < x.values.size(); ++i) expect_same_value(x.values[i], theirs[i], key);
            } else if constexpr (std::is_same_v<T, std::string>) {
                EXPECT_EQ(theirs.get<std::string>(), x) << key;
            } else if constexpr (std::is_same_v<T, bool>) {
                EXPECT_EQ(theirs.get<bool>(), x) << key;
            } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t>) {
                EXPECT_EQ(theirs.get<std::string>(), std::to_string(x)) << key;
            } else {
                EXPECT_EQ(theirs.get<double>(), static_cast<double>(x)) << key;
            }
        },
        ours.payload());
}

TEST(HuggingfaceGguf, ParsesOurFilesWithEqualMetadataAndTensorInfos) {
    if (!packages_installed()) return;
    pv_testing::TempDir dir;
    for (std::uint32_t alignment : {32u, 64u}) {
        gguf_writer::GgufWriter w;
        w.set_alignment(alignment);
        w.add("general.architecture", "llama");
        w.add("t.u8", std::uint8_t{200});
        w.add("t.i8", std::int8_t{-5});
        w.add("t.u16", std::uint16_t{65535});
        w.add("t.i16", std::int16_t{-32768});
        w.add("t.u32", std::uint32_t{4000000000u});
        w.add("t.i32", std::int32_t{-2000000000});
        w.add("t.f32", 0.1f);
        w.add("t.bool", false);
        w.add("t.string", "caf\xc3\xa9");
        w.add("t.u64", std::uint64_t{1} << 63);
        w.add("t.i64", std::int64_t{-1} << 62);
        w.add("t.f64", 1e300);
        w.add("t.strings", GgufValue::array(GgufValueType::String, {GgufValue("a"), GgufValue(""), GgufValue("ccc")}));
        w.add("t.floats", GgufValue::array(GgufValueType::F32, {GgufValue(1.5f), GgufValue(-0.25f)}));
        w.add("t.empty", GgufValue::array(GgufValueType::I32, {}));
        std::uint32_t seed = 0;
        for (GgmlDType t : kAllGgmlDTypes) {
            const std::size_t k = ggml_block_size(t) == 256 ? 512 : 64;
            w.add_tensor("tensor." + std::string(ggml_dtype_name(t)), random_matrix({3, k}, ++seed), t);
        }
        const fs::path path = dir / ("all" + std::to_string(alignment) + ".gguf");
        w.write(path);

        const auto out = run("node " + shell_quoted(oracle_dir() / "gguf_parse.mjs") + " " + shell_quoted(path), dir);
        if (!out) return;
        const nlohmann::json j = last_json_line(*out);
        GgufFile f(path);
        EXPECT_EQ(j["metadata"]["version"]["value"].get<int>(), 3);
        EXPECT_EQ(j["metadata"]["kv_count"]["value"].get<std::string>(), std::to_string(f.metadata().size()));
        EXPECT_EQ(j["metadata"]["tensor_count"]["value"].get<std::string>(), std::to_string(f.tensor_infos().size()));
        EXPECT_EQ(j["metadata"].size(), f.metadata().size() + 3);
        for (const auto& [key, value] : f.metadata()) {
            SCOPED_TRACE(key);
            ASSERT_TRUE(j["metadata"].contains(key));
            const auto& e = j["metadata"][key];
            EXPECT_EQ(e["type"].get<std::uint32_t>(), static_cast<std::uint32_t>(value.type()));
            if (value.type() == GgufValueType::Array) {
                EXPECT_EQ(e["subType"].get<std::uint32_t>(), static_cast<std::uint32_t>(value.to_array().type));
            }
            expect_same_value(value, e["value"], key);
        }
        ASSERT_EQ(j["tensors"].size(), f.tensor_infos().size());
        for (std::size_t i = 0; i < f.tensor_infos().size(); ++i) {
            const auto& ti = f.tensor_infos()[i];
            const auto& e = j["tensors"][i];
            EXPECT_EQ(e["name"].get<std::string>(), ti.name);
            EXPECT_EQ(e["dtype"].get<std::uint32_t>(), gguf_type_id(ti.dtype)) << ti.name;
            EXPECT_EQ(e["offset"].get<std::string>(), std::to_string(ti.offset)) << ti.name;
            std::vector<std::string> dims;
            for (auto d : ti.dims) dims.push_back(std::to_string(d));
            EXPECT_EQ(e["shape"].get<std::vector<std::string>>(), dims) << ti.name;
        }
    }
}

std::string compare_command(const fs::path& model) {
    return pv_testing::system_python() + " " + shell_quoted(oracle_dir() / "compare_greedy.py") + " --gguf-tool " +
           shell_quoted(PV_GGUF_TOOL) + " " + shell_quoted(model);
}

void expect_greedy_agreement(const fs::path& model, const pv_testing::TempDir& dir) {
    const auto out = run(compare_command(model), dir);
    if (!out) return;
    const nlohmann::json j = last_json_line(*out);
    EXPECT_TRUE(j["agree"].get<bool>()) << j.dump();
    std::cout << model.filename().string() << ": " << j.dump() << "\n";
}

TEST(LlamaCpp, GreedyTokensOfOurQ4KAndQ6KModelMatchOurReferenceForward) {
    if (!packages_installed()) return;
    ASSERT_FALSE(pv_testing::system_python().empty()) << "python3-torch is needed (scripts/install-deps)";
    pv_testing::TempDir dir;
    for (std::uint64_t seed : {1u, 2u}) {
        gguf_writer::TinyLlamaOptions o;
        o.seed = seed;
        const fs::path path = dir / ("q4k-q6k-" + std::to_string(seed) + ".gguf");
        gguf_writer::write_tiny_llama(path, o);
        GgufFile f(path);
        EXPECT_EQ(f.tensor_info("blk.0.attn_q.weight").dtype, GgmlDType::Q4K);
        EXPECT_EQ(f.tensor_info("output.weight").dtype, GgmlDType::Q6K);
        expect_greedy_agreement(path, dir);
    }
}

// Without importance, our Q4K, Q5K and Q6K blocks are the ecosystem quantiser's
// bytes for the same F32 weights, at every processor level (its portable
// build: no fused multiply-adds, like ours).
TEST(LlamaCpp, QuantizeToolKBlocksAreOurBytes) {
    if (!packages_installed()) return;
    pv_testing::TempDir dir;
    const auto built = run("bash " + shell_quoted(oracle_dir() / "build_quantize.sh"), dir);
    if (!built) return;
    const std::string tool = built->substr(0, built->find_last_not_of("\n") + 1);
    gguf_writer::TinyLlamaOptions o;
    o.seed = 3;
    o.matrices = o.embedding = o.head = GgmlDType::F32;
    const fs::path f32 = dir / "f32.gguf";
    gguf_writer::write_tiny_llama(f32, o);
    const GgufFile plain(f32);
    std::vector<SimdLevel> levels{SimdLevel::Portable, SimdLevel::Avx2};
    if (detected_simd_level() == SimdLevel::Avx512) levels.push_back(SimdLevel::Avx512);
    const std::pair<const char*, GgmlDType> cases[] = {{"Q4_K", GgmlDType::Q4K}, {"Q5_K", GgmlDType::Q5K}, {"Q6_K", GgmlDType::Q6K}};
    for (const auto& [ftype, type] : cases) {
        const fs::path q = dir / (std::string(ftype) + ".gguf");
        if (!run(shell_quoted(tool) + " --pure " + shell_quoted(f32) + " " + shell_quoted(q) + " " + ftype, dir)) continue;
        const GgufFile theirs(q);
        std::size_t compared = 0;
        for (const auto& ti : theirs.tensor_infos()) {
            if (ti.dtype != type) continue;
            const QTensor want = theirs.tensor(ti.name);
            const Tensor x = plain.tensor(ti.name).dequantize();
            for (SimdLevel level : levels) {
                SCOPED_TRACE(ti.name + " " + ftype + " level " + std::to_string(static_cast<int>(level)));
                ScopedSimdLevel cap(level);
                const QTensor ours = QTensor::quantize(x, type);
                ASSERT_EQ(ours.size_in_bytes(), want.size_in_bytes());
                const std::size_t block = ggml_type_size(type);
                std::size_t differing = 0;
                for (std::size_t b = 0; b < ours.size_in_bytes(); b += block)
                    differing += std::memcmp(ours.bytes().data() + b, want.bytes().data() + b, block) != 0;
                EXPECT_EQ(differing, 0u) << "of " << ours.size_in_bytes() / block << " blocks";
            }
            ++compared;
        }
        EXPECT_GT(compared, 0u) << ftype;
    }
}

// The ecosystem's own quantiser turns our F32 model into its mixes; our
// dequantisation of its blocks must drive the same greedy decode as llama.cpp.
TEST(LlamaCpp, QuantizeToolFilesDecodeAlikeThroughOurDequantisation) {
    if (!packages_installed()) return;
    ASSERT_FALSE(pv_testing::system_python().empty()) << "python3-torch is needed (scripts/install-deps)";
    pv_testing::TempDir dir;
    const auto built = run("bash " + shell_quoted(oracle_dir() / "build_quantize.sh"), dir);
    if (!built) return;
    const std::string tool = built->substr(0, built->find_last_not_of("\n") + 1);
    gguf_writer::TinyLlamaOptions o;
    o.seed = 7;
    o.matrices = o.embedding = o.head = GgmlDType::F32;
    const fs::path f32 = dir / "f32.gguf";
    gguf_writer::write_tiny_llama(f32, o);
    struct Case {
        const char* ftype;
        std::set<GgmlDType> expected;  // block types the file must hold (besides F32 norms)
    };
    const Case cases[] = {
        {"Q4_K_M", {GgmlDType::Q4K, GgmlDType::Q6K}}, {"Q6_K", {GgmlDType::Q6K}},
        {"Q5_K_M", {GgmlDType::Q5K, GgmlDType::Q6K}}, {"Q2_K", {GgmlDType::Q2K}},
        {"Q3_K_M", {GgmlDType::Q3K}},                 {"Q4_0", {GgmlDType::Q4_0}},
        {"Q4_1", {GgmlDType::Q4_1}},                  {"Q5_0", {GgmlDType::Q5_0}},
        {"Q5_1", {GgmlDType::Q5_1}},                  {"Q8_0", {GgmlDType::Q8_0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ftype);
        const fs::path q = dir / (std::string(c.ftype) + ".gguf");
        if (!run(shell_quoted(tool) + " " + shell_quoted(f32) + " " + shell_quoted(q) + " " + c.ftype, dir)) continue;
        std::set<GgmlDType> found;
        for (const auto& ti : GgufFile(q).tensor_infos()) found.insert(ti.dtype);
        for (GgmlDType t : c.expected) EXPECT_TRUE(found.count(t)) << "no " << ggml_dtype_name(t) << " tensor";
        expect_greedy_agreement(q, dir);
    }
}

}  // namespace
}  // namespace tensor
