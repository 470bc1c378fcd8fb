// Which kind a "model" table reaches, and the whole selection file.

#include "velto-nimbrel-core/toml_selector/selector.hpp"

#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace velto_nimbrel_core::toml_selector {
namespace {

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const base::Error& e) {
        return e.what();
    }
    return "(no error)";
}

TomlSelector parse_text(const std::string& text) { return parse_toml_selector(toml::parse(text)); }

constexpr const char* kNoKind = "data did not match any variant of untagged enum TomlModelSelected";

TEST(ModelTable, KindByKeys) {
    struct Case {
        const char* label;
        std::string model;  // the body of [model]
        int kind;           // -1: no kind fits
    };
    const Case cases[] = {
        {"model_id alone", R"(model_id = "m")", 0},
        {"text arch", "model_id = \"m\"\narch = \"llama\"", 0},
        {"multimodal arch", "model_id = \"m\"\narch = \"qwen2vl\"", 9},
        {"embedding arch", "model_id = \"m\"\narch = \"embeddinggemma\"", 10},
        {"arch capitalised", "model_id = \"m\"\narch = \"Llama\"", -1},
        {"multimodal arch without model_id", R"(arch = "gemma3n")", -1},
        {"dtype upper case", "model_id = \"m\"\ndtype = \"BF16\"", -1},
        {"moqe", "model_id = \"m\"\norganization = \"moqe\"", 0},
        {"xlora", "xlora_model_id = \"x\"\norder = \"o.json\"", 1},
        {"lora", R"(adapter_model_ids = "a;b")", 2},
        {"gguf", "tok_model_id = \"t\"\nquantized_model_id = \"q\"\nquantized_filename = \"f.gguf\"", 3},
        {"gguf without tok_model_id", "quantized_model_id = \"q\"\nquantized_filename = \"f\"", -1},
        {"xlora gguf", "quantized_model_id = \"q\"\nquantized_filename = \"f\"\nxlora_model_id = \"x\"\norder = \"o\"", 4},
        {"lora gguf", "quantized_model_id = \"q\"\nquantized_filename = \"f\"\nadapters_model_id = \"a\"\norder = \"o\"", 5},
        // Adapter keys and "gqa" are never skipped: the kind that knows them is taken.
        {"ggml", "tok_model_id = \"t\"\nquantized_model_id = \"q\"\nquantized_filename = \"f\"\ngqa = 8", 6},
        {"xlora ggml", "quantized_model_id = \"q\"\nquantized_filename = \"f\"\nxlora_model_id = \"x\"\norder = \"o\"\ngqa = 8",
         7},
        {"lora ggml with tok_model_id",
         "tok_model_id = \"t\"\nquantized_model_id = \"q\"\nquantized_filename = \"f\"\nadapters_model_id = \"a\"\n"
         "order = \"o\"\ngqa = 8",
         8},
        {"lora gguf with tok_model_id",
         "tok_model_id = \"t\"\nquantized_model_id = \"q\"\nquantized_filename = \"f\"\nadapters_model_id = \"a\"\norder = \"o\"",
         5},
        {"xlora with model_id", "model_id = \"m\"\nxlora_model_id = \"x\"\norder = \"o\"", 1},
        {"lora with model_id", "model_id = \"m\"\nadapter_model_ids = \"a\"", 2},
        {"adapters of two kinds", "model_id = \"m\"\nadapter_model_ids = \"a\"\nxlora_model_id = \"x\"\norder = \"o\"", -1},
        {"unknown keys skipped", "model_id = \"m\"\nmax_edge = 99\ntokenizer_json = \"t\"\nwhatever = [1, 2]", 0},
        // Refused by every kind that knows the key; the embedding kind skips it.
        {"max_seq_len negative", "model_id = \"m\"\nmax_seq_len = -1", 10},
        {"max_edge u32 edge", "model_id = \"m\"\narch = \"gemma3n\"\nmax_edge = 4294967295", 9},
        {"max_edge past u32", "model_id = \"m\"\narch = \"gemma3n\"\nmax_edge = 4294967296", -1},
        {"empty table", "", -1},
    };
    for (const Case& c : cases) {
        const std::string text = "[model]\n" + c.model + "\n";
        if (c.kind < 0) {
            EXPECT_EQ(error_of([&] { parse_text(text); }), kNoKind) << c.label;
            continue;
        }
        try {
            EXPECT_EQ(static_cast<int>(parse_text(text).model.index()), c.kind) << c.label;
        } catch (const base::Error& e) {
            ADD_FAILURE() << c.label << ": " << e.what();
        }
    }
    EXPECT_EQ(error_of([] { parse_text("model = \"m\""); }), kNoKind);
    EXPECT_EQ(error_of([] { parse_text("model = [1]"); }), kNoKind);
}

TEST(ModelTable, ValuesAndDefaults) {
    const TomlSelector s = parse_text("[model]\nmodel_id = \"m\"\narch = \"llama\"\nfrom_uqff = \"a;b\"\norganization = \"moqe\"\n");
    const auto& p = std::get<selected::Plain>(s.model);
    EXPECT_EQ(p.model_id, "m");
    EXPECT_EQ(p.arch, NormalLoaderKind::Llama);
    EXPECT_EQ(p.dtype, ModelDType::Auto);
    EXPECT_EQ(p.from_uqff, "a;b");
    EXPECT_EQ(p.organization, read_isq_organization("moqe"));
    EXPECT_EQ(p.max_seq_len, 4096u);
    EXPECT_EQ(p.max_batch_size, 1u);
    EXPECT_FALSE(p.topology || p.write_uqff || p.imatrix || p.calibration_file || p.hf_cache_path);
    EXPECT_FALSE(s.tokenizer_json || s.speculative || s.anymoe);

    const auto m = std::get<selected::MultimodalPlain>(
        parse_text("[model]\nmodel_id = \"m\"\narch = \"gemma3n\"\ndtype = \"f16\"\nmax_seq_len = 0\n").model);
    EXPECT_EQ(m.arch, MultimodalLoaderKind::Gemma3n);
    EXPECT_EQ(m.dtype, ModelDType::F16);
    EXPECT_EQ(m.max_seq_len, 0u);
    EXPECT_EQ(m.max_num_images, 1u);
    EXPECT_EQ(m.max_image_length, 1024u);

    const auto g = std::get<selected::XLoraGGUF>(
        parse_text("[model]\nquantized_model_id = \"q\"\nquantized_filename = \"f\"\nxlora_model_id = \"x\"\norder = \"o\"\n"
                   "tgt_non_granular_index = 2\n")
            .model);
    EXPECT_FALSE(g.tok_model_id.has_value());
    EXPECT_EQ(g.tgt_non_granular_index, 2u);

    const auto gg = std::get<selected::GGML>(
        parse_text("[model]\ntok_model_id = \"t\"\nquantized_model_id = \"q\"\nquantized_filename = \"f\"\ngqa = 8\n").model);
    EXPECT_EQ(gg.gqa, 8u);
}

TEST(SelectionFile, Sections) {
    const TomlSelector s = parse_text(R"(
tokenizer_json = "tok.json"
speculatve = "a misspelt key is skipped"
[model]
model_id = "target"
[speculative]
gamma = 12
[speculative.draft_model]
model_id = "draft"
[anymoe]
dataset_json = "rows.json"
prefix = "model.layers"
mlp = "mlp"
model_ids = ["e1", "e2"]
[anymoe.config]
hidden_size = 64
expert_type = "fine_tuned"
)");
    EXPECT_EQ(s.tokenizer_json, "tok.json");
    ASSERT_TRUE(s.speculative.has_value());
    EXPECT_EQ(s.speculative->gamma, 12u);
    EXPECT_EQ(std::get<selected::Plain>(s.speculative->draft_model).model_id, "draft");
    ASSERT_TRUE(s.anymoe.has_value());
    EXPECT_EQ(s.anymoe->model_ids, (std::vector<std::string>{"e1", "e2"}));
    EXPECT_TRUE(s.anymoe->layers.empty());
    EXPECT_EQ(s.anymoe->config.hidden_size, 64u);
    EXPECT_EQ(s.anymoe->config.epochs, 100u);

    // The array forms.
    const TomlSelector a = parse_text(R"(
model = { model_id = "t" }
speculative = [3, { model_id = "d" }]
anymoe = [[64, 0.01, 1, 2, "fine_tuned", "gate", false, "loss.csv"], "rows.json", "p", "mlp", ["e"], [0, 2]]
)");
    EXPECT_EQ(a.speculative->gamma, 3u);
    EXPECT_EQ(a.anymoe->layers, (std::vector<std::size_t>{0, 2}));
    EXPECT_EQ(a.anymoe->config.gate_model_id, "gate");

    struct Case {
        const char* text;
        const char* error;
    };
    const Case errors[] = {
        {"", "missing field `model`"},
        {"tokenizer_json = 1\nmodel = { model_id = \"m\" }", "invalid type: integer `1`, expected a string"},
        {"model = { model_id = \"m\" }\nspeculative = { gamma = 1 }", "missing field `draft_model`"},
        {"model = { model_id = \"m\" }\nspeculative = { gamma = -1, draft_model = { model_id = \"d\" } }",
         "invalid value: integer `-1`, expected usize"},
        {"model = { model_id = \"m\" }\nspeculative = { gamma = 1, draft_model = {} }", kNoKind},
        {"model = { model_id = \"m\" }\nspeculative = [1]",
         "invalid length 1, expected struct SpeculativeTomlModelSelected with 2 elements"},
        {"model = { model_id = \"m\" }\nspeculative = 5",
         "invalid type: integer `5`, expected struct SpeculativeTomlModelSelected"},
        {"model = { model_id = \"m\" }\nanymoe = { dataset_json = \"d\", prefix = \"p\", mlp = \"m\", model_ids = [] }",
         "missing field `config`"},
        {"model = { model_id = \"m\" }\nanymoe = [{ hidden_size = 1, expert_type = \"fine_tuned\" }, \"d\", \"p\", \"m\"]",
         "invalid length 4, expected struct AnyMoeTomlModelSelected with 6 elements"},
        {"model = { model_id = \"m\" }\n[anymoe]\ndataset_json = \"d\"\nprefix = \"p\"\nmlp = \"m\"\nmodel_ids = []\n"
         "[anymoe.config]\nexpert_type = \"fine_tuned\"",
         "missing field `hidden_size`"},
    };
    for (const Case& c : errors) EXPECT_EQ(error_of([&] { parse_text(c.text); }), c.error) << c.text;
}

std::string repeat(const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

TEST(SelectionFile, UnreadableInputKeepsNothing) {
    pv_testing::TempDir dir;
    const std::string path = (dir / "selection.toml").string();
    pv_testing::write_text(path, "[model]\nmodel_id = \"m\"\n");
    EXPECT_EQ(std::get<selected::Plain>(read_toml_selector_file(path).model).model_id, "m");
    // Dots in strings, comments and numbers, and many flat inline tables, are no nesting.
    pv_testing::write_text(path, "# a" + repeat(".a", 300) + "\n[model]\nmodel_id = \"" + repeat("a.", 300) +
                                     "\"\nwrite_uqff = '''" + repeat(".\n", 300) + "'''\nx = [" + repeat("1.5, ", 300) +
                                     "]\ny = [" + repeat("{ a.b.c = 1 }, ", 300) + "]\n[z" + repeat(".z", 100) + "]\n");
    EXPECT_EQ(std::get<selected::Plain>(read_toml_selector_file(path).model).write_uqff, repeat(".\n", 300));

    const std::string missing = (dir / "missing.toml").string();
    EXPECT_EQ(error_of([&] { read_toml_selector_file(missing); }), "Could not load toml selector file at " + missing);
    EXPECT_EQ(error_of([&] { read_toml_selector_file(dir.path().string()); }),
              "Could not load toml selector file at " + dir.path().string());

    struct Case {
        const char* label;
        std::string text;
        const char* starts;  // the start of the message
    };
    const Case cases[] = {
        {"not UTF-8", "[model]\nmodel_id = \"m\xff\"\n", "Could not load toml selector file at "},
        {"overlong UTF-8", "[model]\nmodel_id = \"\xc0\xaf\"\n", "Could not load toml selector file at "},
        {"cut short", "[model]\nmodel_id = \"m", ""},
        {"cut in a table", "model = { model_id = ", ""},
        {"key twice", "[model]\nmodel_id = \"m\"\nmodel_id = \"n\"\n", ""},
        {"over-nested", "model = " + std::string(5000, '[') + std::string(5000, ']') + "\n", ""},
        {"deep header", "[model" + repeat(".a", 100000) + "]\nx = 1\n", "recursion limit exceeded at line 1"},
        {"deep dotted key", "[model]\nx" + repeat(".a", 100000) + " = 1\n", "recursion limit exceeded at line 2"},
        {"deep inline keys", "model = {" + repeat("a = {", 60) + "b" + repeat(".b", 80) + " = 1" + repeat("}", 61) + "\n",
         "recursion limit exceeded at line 1"},
    };
    for (const Case& c : cases) {
        pv_testing::write_text(path, c.text);
        const std::string e = error_of([&] { read_toml_selector_file(path); });
        EXPECT_NE(e, "(no error)") << c.label;
        EXPECT_EQ(e.rfind(c.starts, 0), 0u) << c.label << ": " << e;
        if (std::string(c.starts).empty()) {
            EXPECT_NE(e.find(" at line "), std::string::npos) << c.label << ": " << e;
        }
    }
}

}  // namespace
}  // namespace velto_nimbrel_core::toml_selector
