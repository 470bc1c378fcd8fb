// End-of-sequence ids from the configured tokens, the end markers a template
// writes and the generation configuration.

#include "velto-nimbrel-core/pipeline/chat_template/special_tokens.hpp"

#include "platform/base/error.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velto_nimbrel_core;
using pipeline::chat_template::ChatTemplate;
using pipeline::chat_template::compute_special_token_ids;

tokenizers::Tokenizer tokenizer() {
    tokenizers::models::WordLevelOptions o;
    const char* words[] = {"<unk>", "<|endoftext|>", "<|startoftext|>", "<|im_end|>", "<|end|>",
                           "<|channel|>", "<|message|>", "<|start|>", "<|return|>", "word"};
    for (std::uint32_t i = 0; i < std::size(words); ++i) o.vocab.emplace_back(words[i], i);
    o.unk_token = "<unk>";
    return tokenizers::Tokenizer(tokenizers::models::wordlevel(std::move(o)));
}

ChatTemplate record(std::optional<std::string> eos, std::optional<std::string> templ) {
    ChatTemplate r;
    if (eos) r.eos_token = *eos;
    r.bos_token = std::string("<|startoftext|>");
    if (templ) r.chat_template = *templ;
    return r;
}

utils::GenerationConfig generation(std::vector<std::uint32_t> eos) {
    utils::GenerationConfig g;
    g.eos_token_id = eos.size() == 1 ? utils::TokenIds(eos[0]) : utils::TokenIds(eos);
    return g;
}

TEST(SpecialTokens, EndOfSequenceIds) {
    using Named = std::vector<std::map<std::string, std::string>>;
    struct Case {
        std::string name;
        ChatTemplate record;
        std::optional<utils::GenerationConfig> generation;
        std::vector<std::uint32_t> ids;
    };
    ChatTemplate named = record(std::nullopt, std::nullopt);
    named.chat_template = Named{{{"name", "default"}, {"template", "x"}}, {{"name", "tool_use"}, {"template", "<|im_end|>"}}};
    const std::vector<Case> cases = {
        {"nothing", record(std::nullopt, "plain"), std::nullopt, {}},
        {"example", record("<|endoftext|>", "{{ '<|im_end|>' }}"), generation({1}), {1, 3}},
        {"marker not in any template", record(std::nullopt, "<|end_of_text|>"), std::nullopt, {}},
        {"marker in a named template", named, std::nullopt, {3}},
        {"adjacent repeat removed", record("<|im_end|>", "<|im_end|>"), std::nullopt, {3}},
        {"repeats apart stay", record("<|end|>", "<|im_end|> <|end|>"), std::nullopt, {4, 3, 4}},
        {"generation ids already there", record("<|im_end|>", "x"), generation({3, 8}), {3, 8}},
        // Harmony templates: structure markers are no ends of a sequence.
        {"harmony", record("<|return|>", "<|start|>assistant<|channel|>final<|message|>x<|end|>"), std::nullopt,
         {8, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(compute_special_token_ids(c.record, c.generation, tokenizer()), c.ids);
    }
}

TEST(SpecialTokens, Failures) {
    auto error_of = [](const ChatTemplate& r, const std::optional<utils::GenerationConfig>& g) -> std::string {
        try {
            compute_special_token_ids(r, g, tokenizer());
        } catch (const base::Error& e) {
            return e.what();
        }
        return "";
    };
    EXPECT_EQ(error_of(record("<|nope|>", std::nullopt), std::nullopt), "Unable to extract `<|nope|>` EOS token.");
    EXPECT_EQ(error_of(record(std::nullopt, std::nullopt), generation({99})), "Unable to decode id 99)");
    utils::GenerationConfig bos;
    bos.bos_token_id = utils::TokenIds(100u);
    EXPECT_EQ(error_of(record(std::nullopt, std::nullopt), bos), "Unable to decode id 100)");
}

}  // namespace
