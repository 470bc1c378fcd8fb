#include "velto-nimbrel-core/pipeline/reasoning.hpp"

#include "platform/base/error.hpp"
#include "platform/log/log.hpp"
#include "velto-nimbrel-core/pipeline/chat_template/chat_template.hpp"
#include "velto-nimbrel-core/pipeline/pipeline.hpp"
#include "velto-nimbrel-core/sequence.hpp"

#include <algorithm>

namespace velto_nimbrel_core::pipeline {
namespace {

constexpr std::string_view kLogTarget = "velto_nimbrel_core::engine::add_request";
const std::string kThought = "thought\n";

bool contains(std::string_view text, std::string_view marker) { return text.find(marker) != std::string_view::npos; }

bool any_text_with_both(const ChatTemplate& record, std::string_view a, std::string_view b) {
    const auto texts = template_texts(record);
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return contains(t, a) && contains(t, b); });
}

// Unicode White_Space at the end of `text`, as UTF-8.
std::string_view trim_trailing_whitespace(std::string_view text) {
    static const std::vector<std::string_view> kSpaces = {
        "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
        "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
        "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
        "\xE2\x81\x9F", "\xE3\x80\x80"};
    bool trimmed = true;
    while (trimmed) {
        trimmed = false;
        for (std::string_view s : kSpaces)
            if (text.size() >= s.size() && text.substr(text.size() - s.size()) == s) {
                text.remove_suffix(s.size());
                trimmed = true;
                break;
            }
    }
    return text;
}

}  // namespace

std::vector<std::string> template_texts(const ChatTemplate& record) {
    if (!record.chat_template) return {};
    if (const auto* one = std::get_if<std::string>(&*record.chat_template)) return {*one};
    std::vector<std::string> out;
    for (const auto& named : std::get<1>(*record.chat_template))
        for (const auto& [key, value] : named) out.push_back(value);
    return out;
}

bool template_is_harmony(const ChatTemplate& record) {
    for (const std::string& t : template_texts(record)) {
        if (contains(t, "<|channel|>")) return true;
        if (contains(t, "<|start|>") && contains(t, "<|message|>") && contains(t, "<|end|>")) return true;
    }
    return false;
}

bool template_has_channel_tags(const ChatTemplate& record) {
    return any_text_with_both(record, "<|channel>", "<channel|>");
}

bool template_has_think_tags(const ChatTemplate& record) {
    if (template_is_harmony(record)) return false;
    return any_text_with_both(record, "<think>", "</think>");
}

std::optional<std::string> option_text_to_owned(const ChatTemplate& record) {
    if (!record.bos_token) return std::nullopt;
    return std::string(chat_template::token_text(*record.bos_token));
}

std::optional<ReasoningParserChoice> choose_reasoning_parser(const ChatTemplate* record, std::string_view prompt) {
    if (record == nullptr) return std::nullopt;
    if (template_is_harmony(*record)) return ReasoningParserChoice{ReasoningParserKind::Harmony, std::nullopt, false};
    if (template_has_channel_tags(*record)) {
        TagParserConfig tag{"<|channel>", "<channel|>", kThought, std::nullopt, false};
        if (contains(prompt, "<|think|>")) tag.implicit_start_prefix = kThought;
        return ReasoningParserChoice{ReasoningParserKind::Tag, std::move(tag), true};
    }
    if (template_has_think_tags(*record)) {
        const std::string_view trimmed = trim_trailing_whitespace(prompt);
        const bool open = trimmed.size() >= 7 && trimmed.substr(trimmed.size() - 7) == "<think>";
        return ReasoningParserChoice{ReasoningParserKind::Tag,
                                     TagParserConfig{"<think>", "</think>", std::nullopt, std::nullopt, open}, true};
    }
    return std::nullopt;
}

std::function<void(Pipeline&, Sequence&)> make_reasoning_setup(ReasoningParsers parsers) {
    return [parsers = std::move(parsers)](Pipeline& pipeline, Sequence& seq) {
        const std::shared_ptr<const ChatTemplate> record = pipeline.pipeline_chat_template();
        const std::optional<ReasoningParserChoice> choice = choose_reasoning_parser(record.get(), seq.prompt());
        if (!choice) return;
        if (choice->kind == ReasoningParserKind::Harmony) {
            try {
                if (parsers.prewarm_harmony_encoding) parsers.prewarm_harmony_encoding();
                if (!parsers.enable_harmony_mode) base::fail("Failed to create Harmony parser: no harmony support");
                seq.set_reasoning_parser(ReasoningParserKind::Harmony, parsers.enable_harmony_mode());
            } catch (const base::Error& e) {
                PV_WARN("Failed to enable Harmony mode: {}", e.what());
            }
            return;
        }
        if (parsers.tag_parser) seq.set_reasoning_parser(ReasoningParserKind::Tag, parsers.tag_parser(*choice->tag));
    };
}

}  // namespace velto_nimbrel_core::pipeline
