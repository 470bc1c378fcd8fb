#pragma once
// The harmony format of gpt-oss models: formatting tokens, roles, messages,
// the encoding that renders tokens and text into ids, and the parser that
// reads generated ids back into messages.
//
//     HarmonyEncoding enc = build_harmony_encoding();
//     HarmonyStreamParser parser(enc, Role::Assistant);
//     parser.parse_harmony_tokens(id);          // per generated token
//     parser.parse_harmony_tokens(std::nullopt); // at the end

#include "velto-openai-harmony/errors.hpp"
#include "velto-openai-harmony/tiktoken.hpp"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velto_openai_harmony {

enum class FormattingToken : std::uint8_t {
    Start, Message, EndMessage, EndMessageDoneSampling, EndMessageAssistantToTool, Refusal, ConstrainedFormat, Channel,
    BeginUntrusted, EndUntrusted, MetaSep, MetaEnd,
};
std::string_view formatting_token_text(FormattingToken t);   // "<|start|>", ...
std::string_view formatting_token_debug(FormattingToken t);  // "Start", ...

enum class Role : std::uint8_t { User, Assistant, System, Developer, Tool };
std::string_view role_name(Role r);
std::optional<Role> role_from_name(std::string_view name);

struct Author {
    Role role = Role::Assistant;
    std::optional<std::string> name;
    friend bool operator==(const Author&, const Author&) = default;
};

struct HarmonyHeader {
    Author author;
    std::optional<std::string> recipient;
    std::optional<std::string> channel;
    std::optional<std::string> content_type;
    friend bool operator==(const HarmonyHeader&, const HarmonyHeader&) = default;
};

struct HarmonyMessage {
    Author author;
    std::optional<std::string> recipient;
    std::optional<std::string> channel;
    std::optional<std::string> content_type;
    std::vector<std::string> content;
};

// "UnmappedToken" or "InvalidEncoding" (with the ids the text gave).
class FormattingTokenError : public HarmonyError {
public:
    FormattingTokenError(FormattingToken token, std::optional<std::vector<tiktoken::Rank>> encoding);
    FormattingToken token() const { return token_; }
    const std::optional<std::vector<tiktoken::Rank>>& encoding() const { return encoding_; }

private:
    FormattingToken token_;
    std::optional<std::vector<tiktoken::Rank>> encoding_;
};

class HarmonyEncoding {
public:
    HarmonyEncoding(std::string name, std::string tokenizer_name, std::shared_ptr<const tiktoken::CoreBPE> tokenizer);

    const std::string& name() const { return name_; }
    const std::string& tokenizer_name() const { return tokenizer_name_; }
    const std::shared_ptr<const tiktoken::CoreBPE>& tokenizer() const { return tokenizer_; }
    std::optional<std::string_view> mapped_text(FormattingToken t) const;

    // Throws FormattingTokenError.
    tiktoken::Rank render_formatting_token(FormattingToken t) const;
    void render_text_into(std::string_view text, std::vector<tiktoken::Rank>& out) const;
    // Throws HarmonyError.
    std::set<tiktoken::Rank> stop_tokens() const;

private:
    std::string name_;
    std::string tokenizer_name_;
    std::shared_ptr<const tiktoken::CoreBPE> tokenizer_;
    std::map<FormattingToken, std::string> formatting_token_texts_;
    std::set<FormattingToken> stop_formatting_tokens_;
};

// "HarmonyGptOss" over the o200k harmony vocabulary; throws the load error.
HarmonyEncoding build_harmony_encoding();
// The same over an encoder already built (tests, callers with their own vocabulary).
HarmonyEncoding harmony_encoding_over(std::shared_ptr<const tiktoken::CoreBPE> tokenizer);

class HarmonyStreamParser {
public:
    // Throws the error of `stop_tokens`.
    HarmonyStreamParser(const HarmonyEncoding& encoding, std::optional<Role> first_role);

    // A generated id, or none at the end; throws HarmonyError, staying usable.
    void parse_harmony_tokens(std::optional<tiktoken::Rank> token);
    // The text of the message being read (empty between messages).
    std::string current_content() const;
    bool reading_content() const { return state_ == State::ReadingContent; }
    const std::optional<HarmonyHeader>& current_header() const { return header_; }
    const std::vector<HarmonyMessage>& messages() const { return messages_; }

private:
    enum class State { AwaitingStart, ReadingHeader, ReadingContent };
    void complete_message();
    void add_content_token(tiktoken::Rank token);

    HarmonyEncoding encoding_;
    std::set<tiktoken::Rank> stop_token_ids_;
    State state_ = State::ReadingHeader;
    std::vector<tiktoken::Rank> header_tokens_;
    std::optional<HarmonyHeader> header_;
    std::vector<tiktoken::Rank> content_tokens_;
    std::optional<Role> next_role_;
    std::vector<tiktoken::Rank> pending_tokens_;
    std::string pending_bytes_;
    std::vector<HarmonyMessage> messages_;
};

// The header and any words left over; throws HarmonyError.
std::pair<HarmonyHeader, std::optional<std::string>> parse_harmony_header(const HarmonyEncoding& encoding,
                                                                          std::string_view text,
                                                                          std::optional<Role> known_role);

}  // namespace velto_openai_harmony
