#include "velto-nimbrel-core/pipeline/paths/chat_template_files.hpp"

#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>

namespace velto_nimbrel_core::pipeline::paths {
namespace {

namespace fs = std::filesystem;
using chat_template::ChatTemplate;

std::optional<std::string> text_of(const ChatTemplate& t) {
    if (!t.chat_template) return std::nullopt;
    return std::get<std::string>(*t.chat_template);
}
std::optional<std::string> token(const std::optional<chat_template::SpecialTokenValue>& v) {
    if (!v) return std::nullopt;
    return std::string(chat_template::token_text(*v));
}

TEST(LoadChatTemplate, SourcesInOrder) {
    pv_testing::TempDir dir;
    const auto file = [&](const std::string& name, const std::string& text) {
        fs::create_directories((dir / name).parent_path());
        pv_testing::write_text(dir / name, text);
        return dir / name;
    };
    const fs::path tc = file("a/tokenizer_config.json", R"({"chat_template":"TC","bos_token":"<s>","eos_token":"</s>"})");
    const fs::path jinja_with_tc = file("a/chat_template.jinja", "JINJA");
    const fs::path jinja_alone = file("b/chat_template.jinja", "JINJA-B");
    file("b/tokenizer.json", R"({"added_tokens":[{"content":"<bos>","special":true},{"content":"<eos>","special":true},
                                               {"content":"<unk>","special":false}]})");
    const fs::path no_template = file("c/tokenizer_config.json", R"({"bos_token":"<s>","eos_token":"</s>"})");
    const fs::path specified = file("spec.json", R"({"chat_template":"SPEC","bos_token":"<B>"})");
    const fs::path explicit_jinja = file("x.jinja", "EXPLICIT");
    const fs::path separate = file("sep/chat_template.json", R"({"chat_template":"SEP"})");
    const fs::path separate_bad = file("sep/bad.json", R"({"other":1})");
    const fs::path processor = file("p/processor_config.json", R"({"chat_template":"PROC"})");
    const fs::path tokenizer = dir / "b" / "tokenizer.json";

    struct Case {
        std::string what;
        TemplateFiles files;
        std::optional<fs::path> jinja_explicit, explicit_file, fallback;
        std::optional<std::string> literal;
        std::optional<std::string> tmpl, bos, eos;
    };
    const Case cases[] = {
        {"tokenizer config", {tc, tokenizer, {}}, {}, {}, {}, {}, "TC", "<s>", "</s>"},
        {"jinja beside config", {jinja_with_tc, tokenizer, {}}, {}, {}, {}, {}, "JINJA", "<s>", "</s>"},
        {"jinja with tokenizer.json", {jinja_alone, dir / "none" / "t.json", {}}, {}, {}, {}, {}, "JINJA-B", "<bos>", "<eos>"},
        {"json fallback as base, specified completes", {{}, tokenizer, {}}, {}, {}, specified, {}, "SPEC", "<B>", std::nullopt},
        {"config without template, specified", {no_template, tokenizer, {}}, {}, {}, specified, {}, "SPEC", "<B>", "</s>"},
        {"config without template, no fallback", {no_template, tokenizer, {}}, {}, {}, {}, {}, std::nullopt, "<s>", "</s>"},
        {"jinja fallback is no base", {{}, tokenizer, {}}, {}, {}, explicit_jinja, {}, std::nullopt, std::nullopt, std::nullopt},
        {"separate file", {no_template, tokenizer, {}}, {}, separate, {}, {}, "SEP", "<s>", "</s>"},
        {"separate jinja", {{}, tokenizer, {}}, {}, explicit_jinja, {}, {}, "EXPLICIT", std::nullopt, std::nullopt},
        {"literal, then explicit jinja wins", {{}, tokenizer, {}}, explicit_jinja, {}, {}, "LIT", "EXPLICIT", std::nullopt, std::nullopt},
        {"literal", {tc, tokenizer, {}}, {}, {}, {}, "LIT", "LIT", std::nullopt, std::nullopt},
        {"explicit jinja beats processor", {tc, tokenizer, processor}, explicit_jinja, {}, {}, "LIT", "EXPLICIT", std::nullopt, std::nullopt},
        {"literal beats processor", {tc, tokenizer, processor}, {}, {}, {}, "LIT", "LIT", std::nullopt, std::nullopt},
        {"processor beats the model's file", {tc, tokenizer, processor}, {}, {}, {}, {}, "PROC", "<s>", "</s>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ChatTemplate t = load_chat_template(c.files, c.jinja_explicit, c.explicit_file, c.fallback, c.literal);
        EXPECT_EQ(text_of(t), c.tmpl);
        EXPECT_EQ(token(t.bos_token), c.bos);
        EXPECT_EQ(token(t.eos_token), c.eos);
        EXPECT_FALSE(t.unk_token);
    }

    struct Bad {
        TemplateFiles files;
        std::optional<fs::path> jinja_explicit, explicit_file;
        std::string message;
    };
    const Bad bad[] = {
        {{file("template.txt", "x"), tokenizer, {}}, {}, {}, "must end with `.json` or `.jinja`."},
        {{file("noext", "x"), tokenizer, {}}, {}, {}, "Template filename must be a file"},
        {{{}, tokenizer, {}}, dir / "x.JINJA", {}, "jinja_explicit must end with .jinja!"},
        {{no_template, tokenizer, {}}, {}, separate_bad, "missing field `chat_template`"},
        {{dir / "gone.json", tokenizer, {}}, {}, {}, "Loading chat template failed."},
    };
    for (const auto& b : bad) {
        try {
            load_chat_template(b.files, b.jinja_explicit, b.explicit_file, std::nullopt, std::nullopt);
            ADD_FAILURE() << b.message;
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace velto_nimbrel_core::pipeline::paths
