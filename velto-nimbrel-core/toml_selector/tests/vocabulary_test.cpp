// Names, key numbers and the "arch"/"organization" readers over TOML trees.

#include "velto-nimbrel-core/toml_selector/selected.hpp"
#include "velto-nimbrel-core/toml_selector/vocabulary.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

namespace velto_nimbrel_core::toml_selector {
namespace {

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const json::Error& e) {
        return e.message();
    } catch (const base::Error& e) {
        return std::string("(not a json::Error) ") + e.what();
    }
    return "(no error)";
}

const std::vector<std::string> kNormal = {
    "mistral", "gemma",   "mixtral",     "llama",   "phi2",     "phi3",    "qwen2",
    "gemma2",  "starcoder2", "phi3.5moe", "deepseekv2", "deepseekv3", "qwen3", "glm4",
    "glm4moelite", "glm4moe", "qwen3moe", "smollm3", "granitemoehybrid", "gpt_oss", "qwen3next"};
const std::vector<std::string> kMultimodal = {
    "phi3v",  "idefics2", "llava_next", "llava",   "vllama",     "qwen2vl", "idefics3",
    "minicpmo", "phi4mm", "qwen2_5vl",  "gemma3",  "mistral3",   "llama4",  "gemma3n",
    "qwen3vl", "qwen3vlmoe", "qwen3_5", "qwen3_5moe", "voxtral", "gemma4"};
const std::vector<std::string> kEmbedding = {"embeddinggemma", "qwen3embedding"};
const std::vector<std::string> kDtype = {"auto", "bf16", "f16", "f32"};
const std::vector<std::string> kOrganization = {"default", "moqe"};

std::string expected_list(const std::vector<std::string>& names) {
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) out += fmt::format("{}`{}`", i ? ", " : "", names[i]);
    return out;
}

TEST(SelectionNames, EveryListInTableOrder) {
    struct List {
        const char* label;
        const std::vector<std::string>* names;
        std::function<int(std::string_view)> lookup;
        std::vector<std::string> refused;  // case variants and names of other lists
    };
    const List lists[] = {
        {"text", &kNormal, [](std::string_view n) { return static_cast<int>(read_normal_loader_kind(n)); },
         {"Llama", "LLAMA", "phi3v", "auto", "llama ", ""}},
        {"multimodal", &kMultimodal,
         [](std::string_view n) { return static_cast<int>(read_multimodal_loader_kind(n)); },
         {"Phi3V", "auto", "llama", "qwen2-vl"}},
        {"embedding", &kEmbedding,
         [](std::string_view n) { return static_cast<int>(read_embedding_loader_kind(n)); },
         {"EmbeddingGemma", "qwen3", "auto"}},
        {"dtype", &kDtype, [](std::string_view n) { return static_cast<int>(read_model_dtype(n)); },
         {"BF16", "Auto", "f64"}},
        {"organization", &kOrganization,
         [](std::string_view n) { return static_cast<int>(read_isq_organization(n)); }, {"MoQE", "Default", "moe"}},
    };
    for (const List& l : lists) {
        for (std::size_t i = 0; i < l.names->size(); ++i)
            EXPECT_EQ(l.lookup((*l.names)[i]), static_cast<int>(i)) << l.label << " " << (*l.names)[i];
        for (const std::string& name : l.refused)
            EXPECT_EQ(error_of([&] { l.lookup(name); }),
                      fmt::format("unknown variant `{}`, expected {}", name, expected_list(*l.names)))
                << l.label << " " << name;
    }
}

TEST(SelectionKeys, NumbersOfEveryKind) {
    struct Kind {
        TomlModelKind kind;
        std::vector<std::string> keys;
    };
    const Kind kinds[] = {
        {TomlModelKind::Plain,
         {"model_id", "arch", "dtype", "topology", "organization", "write_uqff", "from_uqff", "imatrix",
          "calibration_file", "max_seq_len", "max_batch_size", "hf_cache_path"}},
        {TomlModelKind::XLora,
         {"model_id", "xlora_model_id", "order", "tgt_non_granular_index", "arch", "dtype", "topology", "write_uqff",
          "from_uqff", "max_seq_len", "max_batch_size", "hf_cache_path"}},
        {TomlModelKind::Lora,
         {"model_id", "adapter_model_ids", "arch", "dtype", "topology", "write_uqff", "from_uqff", "max_seq_len",
          "max_batch_size", "hf_cache_path"}},
        {TomlModelKind::GGUF,
         {"tok_model_id", "quantized_model_id", "quantized_filename", "dtype", "topology", "max_seq_len",
          "max_batch_size"}},
        {TomlModelKind::XLoraGGUF,
         {"tok_model_id", "quantized_model_id", "quantized_filename", "xlora_model_id", "order",
          "tgt_non_granular_index", "dtype", "topology", "max_seq_len", "max_batch_size"}},
        {TomlModelKind::LoraGGUF,
         {"tok_model_id", "quantized_model_id", "quantized_filename", "adapters_model_id", "order", "dtype",
          "topology", "max_seq_len", "max_batch_size"}},
        {TomlModelKind::GGML,
         {"tok_model_id", "quantized_model_id", "quantized_filename", "gqa", "dtype", "topology", "max_seq_len",
          "max_batch_size"}},
        {TomlModelKind::XLoraGGML,
         {"tok_model_id", "quantized_model_id", "quantized_filename", "xlora_model_id", "order",
          "tgt_non_granular_index", "gqa", "dtype", "topology", "max_seq_len", "max_batch_size"}},
        {TomlModelKind::LoraGGML,
         {"tok_model_id", "quantized_model_id", "quantized_filename", "adapters_model_id", "order", "gqa", "dtype",
          "topology", "max_seq_len", "max_batch_size"}},
        {TomlModelKind::MultimodalPlain,
         {"model_id", "arch", "dtype", "topology", "write_uqff", "from_uqff", "max_edge", "calibration_file",
          "imatrix", "max_seq_len", "max_batch_size", "max_num_images", "max_image_length", "hf_cache_path",
          "organization"}},
        {TomlModelKind::Embedding,
         {"model_id", "tokenizer_json", "arch", "dtype", "topology", "write_uqff", "from_uqff", "hf_cache_path"}},
    };
    ASSERT_EQ(std::size(kinds), kTomlModelKinds);
    for (const Kind& k : kinds) {
        const auto label = toml_model_kind_name(k.kind);
        for (std::size_t i = 0; i < k.keys.size(); ++i) EXPECT_EQ(toml_key_number(k.kind, k.keys[i]), i) << label;
        // Unknown keys, keys of other kinds and near misses: one past the last.
        for (const char* other : {"nonsense", "Model_id", "model_id ", "", "gqa", "max_edge", "tokenizer_json"}) {
            const bool known = std::find(k.keys.begin(), k.keys.end(), other) != k.keys.end();
            if (!known) {
                EXPECT_EQ(toml_key_number(k.kind, other), k.keys.size()) << label << " " << other;
            }
        }
    }
    // The records read exactly the keys of their kind, in the same order.
    const std::vector<const json::detail::RecordBase*> records = {
        &selected::json_description(static_cast<const selected::Plain*>(nullptr)),
        &selected::json_description(static_cast<const selected::XLora*>(nullptr)),
        &selected::json_description(static_cast<const selected::Lora*>(nullptr)),
        &selected::json_description(static_cast<const selected::GGUF*>(nullptr)),
        &selected::json_description(static_cast<const selected::XLoraGGUF*>(nullptr)),
        &selected::json_description(static_cast<const selected::LoraGGUF*>(nullptr)),
        &selected::json_description(static_cast<const selected::GGML*>(nullptr)),
        &selected::json_description(static_cast<const selected::XLoraGGML*>(nullptr)),
        &selected::json_description(static_cast<const selected::LoraGGML*>(nullptr)),
        &selected::json_description(static_cast<const selected::MultimodalPlain*>(nullptr)),
        &selected::json_description(static_cast<const selected::Embedding*>(nullptr)),
    };
    for (std::size_t k = 0; k < records.size(); ++k) {
        const auto& fields = records[k]->fields();
        ASSERT_EQ(fields.size(), kinds[k].keys.size()) << records[k]->name();
        for (std::size_t i = 0; i < fields.size(); ++i) EXPECT_EQ(fields[i].key, kinds[k].keys[i]) << records[k]->name();
    }
}

// The value of "arch" or "organization" as a TOML table holds it.
json::Value value_of(const std::string& toml_text) {
    const toml::table t = toml::parse(toml_text);
    return toml_to_value(*t.get("v"));
}

TEST(SelectionNameValues, FromTomlTrees) {
    struct Case {
        std::string toml;
        std::string want;  // the name read, or the message
    };
    const std::string normal_list = expected_list(kNormal);
    const Case normal[] = {
        {R"(v = "llama")", "llama"},
        {R"(v = { llama = {} })", "llama"},
        {R"(v = { qwen3next = {} })", "qwen3next"},
        {R"(v = { llama = {}, gemma = {} })", "invalid value: map, expected map with a single key"},
        {R"(v = {})", "invalid value: map, expected map with a single key"},
        {R"(v = 3)", "invalid type: integer `3`, expected string or map"},
        {R"(v = -3)", "invalid type: integer `-3`, expected string or map"},
        {R"(v = true)", "invalid type: boolean `true`, expected string or map"},
        {R"(v = ["llama"])", "invalid type: sequence, expected string or map"},
        {R"(v = { llama = 1 })", "invalid type: integer `1`, expected unit"},
        {R"(v = { llama = { a = 1 } })", "invalid type: map, expected unit"},
        {R"(v = { llama = [] })", "invalid type: sequence, expected unit"},
        {R"(v = { Llama = {} })", "unknown variant `Llama`, expected " + normal_list},
        {R"(v = "phi3v")", "unknown variant `phi3v`, expected " + normal_list},
    };
    for (const Case& c : normal) {
        std::string got;
        try {
            got = std::string(json::description<NormalLoaderKind>().name_of(read_arch_value<NormalLoaderKind>(value_of(c.toml))));
        } catch (const json::Error& e) {
            got = e.message();
        }
        EXPECT_EQ(got, c.want) << c.toml;
    }
    EXPECT_EQ(read_arch_value<MultimodalLoaderKind>(value_of(R"(v = { phi3v = {} })")), MultimodalLoaderKind::Phi3V);
    EXPECT_EQ(read_arch_value<EmbeddingLoaderKind>(value_of(R"(v = "qwen3embedding")")),
              EmbeddingLoaderKind::Qwen3Embedding);
    EXPECT_EQ(error_of([] { read_arch_value<EmbeddingLoaderKind>(value_of(R"(v = "qwen3")")); }),
              "unknown variant `qwen3`, expected `embeddinggemma` or `qwen3embedding`");
    EXPECT_EQ(read_arch_value<IsqOrganization>(value_of(R"(v = "moqe")")), read_isq_organization("moqe"));
    EXPECT_EQ(error_of([] { read_arch_value<IsqOrganization>(value_of(R"(v = "MOQE")")); }),
              "unknown variant `MOQE`, expected `default` or `moqe`");
    EXPECT_EQ(read_arch_value<ModelDType>(value_of(R"(v = { f16 = {} })")), ModelDType::F16);
}

}  // namespace
}  // namespace velto_nimbrel_core::toml_selector
