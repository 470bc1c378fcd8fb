// Model selections into loaders: list splitting, the kinds and ids of each
// variant's loader, the ordering and topology files, and the refusals.

#include "velto-nimbrel-core/model_loader/model_loader.hpp"

#include "platform/base/error.hpp"
#include "tools/testing/testing.hpp"
#include "velto-nimbrel-core/pipeline/ggml/ggml_loader.hpp"
#include "velto-nimbrel-core/pipeline/gguf/gguf_loader.hpp"
#include "velto-nimbrel-core/pipeline/normal/normal_loader.hpp"

#include <gtest/gtest.h>

namespace velto_nimbrel_core::model_loader {
namespace {

namespace fs = std::filesystem;

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

TEST(ModelLoader, SplitsListsKeepingEmptyPieces) {
    struct Case {
        std::string text;
        std::vector<std::string> want;
    };
    for (const Case& c : {Case{"a.uqff;b.uqff", {"a.uqff", "b.uqff"}}, Case{"a;b;", {"a", "b", ""}},
                          Case{"", {""}}, Case{";", {"", ""}}, Case{"one", {"one"}}}) {
        EXPECT_EQ(split_name_list(c.text), c.want) << c.text;
        std::vector<fs::path> paths(c.want.begin(), c.want.end());
        EXPECT_EQ(split_path_list(c.text), paths) << c.text;
    }
}

TEST(ModelLoader, EachVariantGivesItsLoader) {
    pv_testing::TempDir dir;
    const fs::path order = dir / "ordering.json";
    pv_testing::write_text(order, R"({"order": ["a"], "layers": {"x": 0}, "base_model_id": "base/model"})");
    const fs::path bad_topology = dir / "topology.yaml";
    pv_testing::write_text(bad_topology, "0-4: [not, a, mapping\n");

    GgufSelection gguf{"tok/model", "q/model-GGUF", "a.gguf;b.gguf", std::nullopt, {}};
    GgmlSelection ggml{"tok/model", std::nullopt, "q/model-GGML", "odd;name.bin", 8, std::nullopt, {}};
    XLoraGgmlSelection xggml;
    static_cast<GgmlSelection&>(xggml) = ggml;
    xggml.xlora_model_id = "adapters/x";
    xggml.order = order.string();
    xggml.tgt_non_granular_index = 2;
    LoraGgufSelection lgguf;
    static_cast<GgufSelection&>(lgguf) = gguf;
    lgguf.adapters_model_id = "adapters/l";
    lgguf.order = order.string();
    XLoraSelection xlora{std::nullopt, "adapters/x", order.string(), 1, std::nullopt, std::nullopt, {}, {}};
    XLoraSelection xlora_no_order = xlora;
    xlora_no_order.order = (dir / "absent.json").string();
    XLoraSelection xlora_bad_topology = xlora_no_order;
    xlora_bad_topology.normal.topology = bad_topology.string();
    LoraSelection lora{"tok/model", "ad/one;ad/two", std::nullopt, std::nullopt, {}, {}};
    PlainSelection unknown_arch{"tok/model", std::nullopt, "nosucharch", {}, {}};

    struct Case {
        const char* name;
        ModelSelection selection;
        std::string want_id;  // or a part of the error
        ModelKind::Tag tag = ModelKind::Tag::Normal;
        bool error = false;
    };
    const std::vector<Case> cases{
        {"plain, detected", PlainSelection{"tok/model", std::nullopt, std::nullopt, {}, {}}, "tok/model"},
        {"plain, qwen2", PlainSelection{"tok/model", std::nullopt, "qwen2", {}, {}}, "tok/model"},
        {"plain, unknown arch", unknown_arch, "nosucharch", {}, true},
        {"lora", lora, "tok/model", ModelKind::Tag::Adapter},
        {"xlora takes the base id", xlora, "base/model", ModelKind::Tag::Adapter},
        {"xlora, no ordering file", xlora_no_order, "Could not load ordering file at " + (dir / "absent.json").string(),
         {}, true},
        {"xlora, bad topology first", xlora_bad_topology, "topology", {}, true},
        {"gguf", gguf, "tok/model", ModelKind::Tag::Quantized},
        {"lora gguf", lgguf, "adapters/l", ModelKind::Tag::QuantizedAdapter},
        {"ggml", ggml, "tok/model", ModelKind::Tag::Quantized},
        {"xlora ggml", xggml, "adapters/x", ModelKind::Tag::QuantizedAdapter},
        {"diffusion", DiffusionPlainSelection{"black/flux", 0}, "black/flux"},
        {"multimodel", MultiModelSelection{}, "MultiModel variant should not be used in model loading functions", {},
         true},
        {"toml, absent file", TomlSelection{(dir / "none.toml").string()},
         "Could not load toml selector file at " + (dir / "none.toml").string(), {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoaderArgs args{c.selection, std::nullopt, std::nullopt, true};
        std::unique_ptr<Loader> loader;
        const std::string e = error_of([&] { loader = loader_from_model_selection(std::move(args)); });
        if (c.error) {
            EXPECT_NE(e.find(c.want_id), std::string::npos) << e;
            continue;
        }
        ASSERT_EQ(e, "no error");
        EXPECT_EQ(loader->model_id(), c.want_id);
        EXPECT_EQ(loader->model_kind().tag, c.tag);
    }

    // What the builders were given.
    auto gguf_loader = loader_from_model_selection({gguf, std::nullopt, std::nullopt, false});
    EXPECT_EQ(static_cast<pipeline::gguf::GGUFLoader&>(*gguf_loader).settings.quantized_filenames,
              (std::vector<std::string>{"a.gguf", "b.gguf"}));
    auto ggml_loader = loader_from_model_selection({xggml, std::nullopt, std::nullopt, true});
    const auto& gs = static_cast<pipeline::ggml::GGMLLoader&>(*ggml_loader).settings;
    EXPECT_EQ(gs.quantized_filename, "odd;name.bin");
    EXPECT_EQ(gs.gqa, 8u);
    EXPECT_TRUE(gs.no_kv_cache);
    EXPECT_EQ(gs.tgt_non_granular_index, 2u);
    EXPECT_EQ(gs.model_id, "tok/model");
    EXPECT_EQ(gs.kind.adapter, AdapterKind::XLora);
    auto lora_loader = loader_from_model_selection({lora, std::nullopt, std::nullopt, false});
    EXPECT_EQ(static_cast<pipeline::normal::NormalLoader&>(*lora_loader).lora_adapter_ids,
              (std::vector<std::string>{"ad/one", "ad/two"}));
}

// A TOML selection file read into the loader of its model, with the file's
// tokenizer and the caller's arguments where the kind takes them.
TEST(ModelLoader, TomlSelectionFiles) {
    pv_testing::TempDir dir;
    const fs::path order = dir / "ordering.json";
    pv_testing::write_text(order, R"({"order": ["a"], "base_model_id": "base/model"})");
    const auto load = [&](const std::string& text) {
        const fs::path file = dir / "selection.toml";
        pv_testing::write_text(file, text);
        return loader_from_model_selection({TomlSelection{file.string()}, "chat.json", "t.jinja", true});
    };
    const std::string ggml_table = "[model]\ntok_model_id = \"tok/model\"\nquantized_model_id = \"q/m\"\n"
                                   "quantized_filename = \"m.bin\"\ngqa = 8\n";

    struct Case {
        const char* name;
        std::string text;
        std::string want;  // the loader's id, or a part of the error
        ModelKind::Tag tag = ModelKind::Tag::Normal;
        bool error = false;
    };
    const std::vector<Case> cases{
        {"plain", "[model]\nmodel_id = \"tok/model\"\narch = \"llama\"\n", "tok/model"},
        {"lora", "[model]\nmodel_id = \"tok/model\"\nadapter_model_ids = \"ad/one\"\n", "tok/model",
         ModelKind::Tag::Adapter},
        {"xlora gguf", "[model]\nquantized_model_id = \"q/m\"\nquantized_filename = \"m.gguf\"\n"
                       "xlora_model_id = \"adapters/x\"\norder = \"" + order.string() + "\"\n",
         "adapters/x", ModelKind::Tag::QuantizedAdapter},
        {"ggml", ggml_table, "tok/model", ModelKind::Tag::Quantized},
        {"lora ggml without tokenizer model",
         "[model]\nquantized_model_id = \"q/m\"\nquantized_filename = \"m.bin\"\nadapters_model_id = \"adapters/l\"\n"
         "order = \"" + order.string() + "\"\ngqa = 4\n",
         "adapters/l", ModelKind::Tag::QuantizedAdapter},
        {"missing ordering file",
         "[model]\nxlora_model_id = \"x\"\norder = \"" + (dir / "none.json").string() + "\"\n",
         "Could not load ordering file at " + (dir / "none.json").string(), {}, true},
        {"no kind", "[model]\narch = \"llama\"\n", "data did not match any variant of untagged enum TomlModelSelected",
         {}, true},
        {"speculative refused",
         "[model]\nmodel_id = \"t\"\n[speculative]\ngamma = 4\n[speculative.draft_model]\nmodel_id = \"d\"\n",
         "Speculative decoding (the `speculative` table of a TOML model selection) is not available", {}, true},
        {"failing draft", "[model]\nmodel_id = \"t\"\n[speculative]\ngamma = 4\n[speculative.draft_model]\n"
                          "xlora_model_id = \"x\"\norder = \"" + (dir / "none.json").string() + "\"\n",
         "Could not load ordering file at ", {}, true},
        {"anymoe refused",
         "[model]\nmodel_id = \"t\"\n[anymoe]\ndataset_json = \"d\"\nprefix = \"p\"\nmlp = \"m\"\nmodel_ids = []\n"
         "[anymoe.config]\nhidden_size = 8\nexpert_type = \"fine_tuned\"\n",
         "AnyMoE (the `anymoe` table of a TOML model selection) is not available", {}, true},
        {"syntax error", "[model\n", " at line 1", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Loader> loader;
        const std::string e = error_of([&] { loader = load(c.text); });
        if (c.error) {
            EXPECT_NE(e.find(c.want), std::string::npos) << e;
            continue;
        }
        ASSERT_EQ(e, "no error");
        EXPECT_EQ(loader->model_id(), c.want);
        EXPECT_EQ(loader->model_kind().tag, c.tag);
    }

    // The GGML kinds take the file's tokenizer and all three arguments; the
    // GGUF kinds drop the tokenizer.
    auto ggml = load("tokenizer_json = \"tok.json\"\n" + ggml_table);
    const auto& gs = static_cast<pipeline::ggml::GGMLLoader&>(*ggml).settings;
    EXPECT_EQ(gs.tokenizer_json, "tok.json");
    EXPECT_EQ(gs.chat_template, "chat.json");
    EXPECT_EQ(gs.jinja_explicit, "t.jinja");
    EXPECT_TRUE(gs.no_kv_cache);
    EXPECT_EQ(gs.gqa, 8u);
    auto gguf = load("tokenizer_json = \"tok.json\"\n[model]\ntok_model_id = \"tok/model\"\nquantized_model_id = \"q/m\"\n"
                     "quantized_filename = \"a.gguf;b.gguf\"\n");
    const auto& us = static_cast<pipeline::gguf::GGUFLoader&>(*gguf).settings;
    EXPECT_EQ(us.quantized_filenames, (std::vector<std::string>{"a.gguf", "b.gguf"}));
    EXPECT_EQ(us.chat_template, "chat.json");
    EXPECT_TRUE(us.no_kv_cache);
    auto lora_ggml = load("[model]\nquantized_model_id = \"q/m\"\nquantized_filename = \"m.bin\"\n"
                          "adapters_model_id = \"adapters/l\"\norder = \"" + order.string() + "\"\n");
    // Without a tokenizer model the ordering file names the base.
    EXPECT_EQ(static_cast<pipeline::ggml::GGMLLoader&>(*lora_ggml).settings.model_id, "base/model");
}

TEST(ModelLoader, TheReloadRecordBecomesItsSelection) {
    velto_nimbrel_core::ModelSelection r;
    r.kind = velto_nimbrel_core::ModelSelection::Kind::Gguf;
    r.model_id = "q/model-GGUF";
    r.tok_model_id = "tok/model";
    r.quantized_filenames = "x.gguf;y.gguf";
    auto loader = loader_from_model_selection({selection_of_reload(r), std::nullopt, std::nullopt, false});
    const auto& s = static_cast<pipeline::gguf::GGUFLoader&>(*loader).settings;
    EXPECT_EQ(s.quantized_model_id, "q/model-GGUF");
    EXPECT_EQ(s.model_id, "tok/model");
    EXPECT_EQ(s.quantized_filenames, (std::vector<std::string>{"x.gguf", "y.gguf"}));
    r = {};
    r.kind = velto_nimbrel_core::ModelSelection::Kind::Plain;
    r.model_id = "tok/model";
    r.arch = "llama";
    EXPECT_EQ(loader_from_model_selection({selection_of_reload(r)})->model_kind().tag, ModelKind::Tag::Normal);
}

}  // namespace
}  // namespace velto_nimbrel_core::model_loader
