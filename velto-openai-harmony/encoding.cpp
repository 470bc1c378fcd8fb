#include "velto-openai-harmony/encoding.hpp"

#include "platform/base/utf8.hpp"
#include "velto-openai-harmony/tiktoken_ext/public_encodings.hpp"

#include <algorithm>
#include <array>

namespace velto_openai_harmony {
namespace {

using tiktoken::Rank;

constexpr std::array<std::string_view, 12> kTokenTexts = {
    "<|start|>",  "<|message|>",   "<|end|>",     "<|return|>",   "<|call|>",          "<|refusal|>",
    "<|constrain|>", "<|channel|>", "<|untrusted|>", "<|end_untrusted|>", "<|channel|>", "<|meta_end|>"};
constexpr std::array<std::string_view, 12> kTokenDebug = {
    "Start",   "Message",           "EndMessage",     "EndMessageDoneSampling", "EndMessageAssistantToTool", "Refusal",
    "ConstrainedFormat", "Channel", "BeginUntrusted", "EndUntrusted",           "MetaSep",                   "MetaEnd"};
constexpr std::array<std::string_view, 5> kRoleNames = {"user", "assistant", "system", "developer", "tool"};

const std::string kReplacement = "\xEF\xBF\xBD";

std::string ids_text(const std::vector<Rank>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + std::to_string(ids[i]);
    return out + "]";
}

std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

bool is_unicode_space_at(std::string_view t, std::size_t i, std::size_t& len) {
    static constexpr std::string_view kSpaces[] = {
        "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
        "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
        "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
        "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (std::string_view s : kSpaces)
        if (t.substr(i, s.size()) == s) {
            len = s.size();
            return true;
        }
    return false;
}

std::string_view trim(std::string_view t) {
    std::size_t len = 0;
    while (!t.empty() && is_unicode_space_at(t, 0, len)) t.remove_prefix(len);
    while (!t.empty()) {
        bool trimmed = false;
        for (std::size_t back = 1; back <= 3 && back <= t.size(); ++back)
            if (is_unicode_space_at(t, t.size() - back, len) && len == back) {
                t.remove_suffix(back);
                trimmed = true;
                break;
            }
        if (!trimmed) break;
    }
    return t;
}

// The length of the maximal invalid subpart that begins `bytes`, or 0 when
// the bytes are the unfinished start of one character.
std::size_t invalid_sequence_length(std::string_view bytes) {
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    int need = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) need = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF) need = 3;
    else if (b0 >= 0xF0 && b0 <= 0xF4) need = 4;
    if (need == 0) return 1;
    std::size_t k = 1;
    for (; k < static_cast<std::size_t>(need) && k < bytes.size(); ++k) {
        const auto c = static_cast<unsigned char>(bytes[k]);
        unsigned char lo = 0x80, hi = 0xBF;
        if (k == 1) {
            if (b0 == 0xE0) lo = 0xA0;
            else if (b0 == 0xED) hi = 0x9F;
            else if (b0 == 0xF0) lo = 0x90;
            else if (b0 == 0xF4) hi = 0x8F;
        }
        if (c < lo || c > hi) return k;
    }
    return k == bytes.size() && k < static_cast<std::size_t>(need) ? 0 : k;
}

HarmonyError plain(std::string message) { return HarmonyError("Message", message, debug_quoted(message)); }

}  // namespace

std::string_view formatting_token_text(FormattingToken t) { return kTokenTexts[static_cast<std::size_t>(t)]; }
std::string_view formatting_token_debug(FormattingToken t) { return kTokenDebug[static_cast<std::size_t>(t)]; }
std::string_view role_name(Role r) { return kRoleNames[static_cast<std::size_t>(r)]; }

std::optional<Role> role_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kRoleNames.size(); ++i)
        if (kRoleNames[i] == name) return static_cast<Role>(i);
    return std::nullopt;
}

FormattingTokenError::FormattingTokenError(FormattingToken token, std::optional<std::vector<Rank>> encoding)
    : HarmonyError(encoding ? "InvalidEncoding" : "UnmappedToken",
                   encoding ? "Expected encoding of formatting token " + std::string(formatting_token_text(token)) +
                                  " to be a single token, but got " + ids_text(*encoding)
                            : "tried to render unmapped formatting token " + std::string(formatting_token_text(token)),
                   encoding ? "InvalidEncoding { token: " + std::string(formatting_token_debug(token)) +
                                  ", encoding: " + ids_text(*encoding) + " }"
                            : "UnmappedToken(" + std::string(formatting_token_debug(token)) + ")"),
      token_(token),
      encoding_(std::move(encoding)) {}

HarmonyEncoding::HarmonyEncoding(std::string name, std::string tokenizer_name,
                                 std::shared_ptr<const tiktoken::CoreBPE> tokenizer)
    : name_(std::move(name)), tokenizer_name_(std::move(tokenizer_name)), tokenizer_(std::move(tokenizer)) {
    using F = FormattingToken;
    for (F t : {F::Start, F::Message, F::EndMessage, F::EndMessageDoneSampling, F::Refusal, F::ConstrainedFormat,
                F::Channel, F::EndMessageAssistantToTool, F::BeginUntrusted, F::EndUntrusted})
        formatting_token_texts_.emplace(t, std::string(formatting_token_text(t)));
    stop_formatting_tokens_ = {F::EndMessageDoneSampling, F::EndMessageAssistantToTool, F::EndMessage};
}

std::optional<std::string_view> HarmonyEncoding::mapped_text(FormattingToken t) const {
    auto it = formatting_token_texts_.find(t);
    if (it == formatting_token_texts_.end()) return std::nullopt;
    return it->second;
}

Rank HarmonyEncoding::render_formatting_token(FormattingToken t) const {
    const auto text = mapped_text(t);
    if (!text) throw FormattingTokenError(t, std::nullopt);
    auto [ids, last] = tokenizer_->encode_with_special(*text, tokenizer_->special_token_set());
    if (ids.size() != 1) throw FormattingTokenError(t, std::move(ids));
    return ids[0];
}

void HarmonyEncoding::render_text_into(std::string_view text, std::vector<Rank>& out) const {
    const std::vector<Rank> ids = tokenizer_->encode_without_special(text);
    out.insert(out.end(), ids.begin(), ids.end());
}

std::set<Rank> HarmonyEncoding::stop_tokens() const {
    std::set<Rank> out;
    for (FormattingToken t : stop_formatting_tokens_) {
        try {
            out.insert(render_formatting_token(t));
        } catch (const FormattingTokenError& e) {
            if (!e.encoding())
                throw plain("token " + std::string(formatting_token_text(t)) +
                            " was specified as a stop token, but is not mapped");
            throw HarmonyError("Message", "could not render stop token", "\"could not render stop token\"",
                               std::make_shared<const HarmonyError>(e));
        }
    }
    return out;
}

HarmonyEncoding harmony_encoding_over(std::shared_ptr<const tiktoken::CoreBPE> tokenizer) {
    return HarmonyEncoding("HarmonyGptOss", "o200k_harmony", std::move(tokenizer));
}

HarmonyEncoding build_harmony_encoding() {
    return harmony_encoding_over(std::make_shared<const tiktoken::CoreBPE>(
        tiktoken_ext::load_harmony_encoding(tiktoken_ext::VocabEncoding::O200kHarmony)));
}

std::pair<HarmonyHeader, std::optional<std::string>> parse_harmony_header(const HarmonyEncoding& encoding,
                                                                          std::string_view input,
                                                                          std::optional<Role> known_role) {
    HarmonyHeader header;
    std::string text(input);
    if (auto marker = encoding.mapped_text(FormattingToken::Channel)) {
        const std::size_t at = text.find(*marker);
        if (at != std::string::npos) {
            const std::size_t value_start = at + marker->size();
            std::size_t end = value_start;
            std::size_t len = 0;
            while (end < text.size() && text[end] != '<' && !is_unicode_space_at(text, end, len)) ++end;
            if (end == value_start) throw plain("channel marker present but no channel value found in header");
            header.channel = text.substr(value_start, end - value_start);
            text = text.substr(0, at) + text.substr(end);
        }
    }
    text = std::string(trim(text));
    if (auto constrain = encoding.mapped_text(FormattingToken::ConstrainedFormat);
        constrain && text.find(*constrain) != std::string::npos) {
        std::string spaced;
        for (std::size_t pos = 0;;) {
            const std::size_t at = text.find(*constrain, pos);
            if (at == std::string::npos) {
                spaced += text.substr(pos);
                break;
            }
            spaced += text.substr(pos, at - pos) + " " + std::string(*constrain);
            pos = at + constrain->size();
        }
        text = std::string(trim(spaced));
    }
    std::vector<std::string> words;
    for (std::size_t i = 0; i < text.size();) {
        auto ascii_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
        while (i < text.size() && ascii_space(text[i])) ++i;
        std::size_t j = i;
        while (j < text.size() && !ascii_space(text[j])) ++j;
        if (j > i) words.push_back(text.substr(i, j - i));
        i = j;
    }
    Role role;
    std::optional<std::string> role_word;
    if (known_role) {
        role = *known_role;
    } else {
        if (words.empty()) throw plain("message header did not contain a role");
        role_word = words.front();
        if (auto r = role_from_name(*role_word)) {
            role = *r;
        } else {
            if (words.size() == 1 && !role_word->starts_with("to=")) throw plain("Unknown role: " + *role_word);
            words.erase(words.begin());
            role = Role::Tool;
        }
    }
    if (!words.empty() && words.front() == role_name(role)) words.erase(words.begin());
    if (!words.empty()) {
        const std::size_t n = words.size();
        std::string last = words.back();
        words.pop_back();
        if (last.starts_with("to=")) {
            header.recipient = last.substr(3);
        } else if (n == 1) {
            header.recipient = last;
        } else {
            header.content_type = last;
            std::string next = words.back();
            words.pop_back();
            header.recipient = next.starts_with("to=") ? next.substr(3) : next;
        }
    }
    std::optional<std::string> leftover;
    if (!words.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < words.size(); ++i) joined += (i ? " " : "") + words[i];
        leftover = joined;
    }
    header.author.role = role;
    if (role == Role::Tool && role_word) header.author.name = role_word;
    return {std::move(header), std::move(leftover)};
}

HarmonyStreamParser::HarmonyStreamParser(const HarmonyEncoding& encoding, std::optional<Role> first_role)
    : encoding_(encoding), stop_token_ids_(encoding.stop_tokens()), next_role_(first_role) {}

void HarmonyStreamParser::add_content_token(Rank token) {
    pending_tokens_.push_back(token);
    std::string bytes;
    try {
        bytes = encoding_.tokenizer()->decode_to_bytes(pending_tokens_);
    } catch (const UnknownTokenError&) {
        return;
    }
    pending_bytes_ += bytes;
    if (base::utf8::is_valid(pending_bytes_)) {
        encoding_.render_text_into(pending_bytes_, content_tokens_);
        pending_bytes_.clear();
    } else {
        const std::size_t v = base::utf8::valid_up_to(pending_bytes_);
        if (v > 0) {
            encoding_.render_text_into(std::string_view(pending_bytes_).substr(0, v), content_tokens_);
            pending_bytes_.erase(0, v);
        }
        // An invalid sequence now leads, unless the bytes only end inside a character.
        if (const std::size_t e = invalid_sequence_length(pending_bytes_); e > 0) {
            encoding_.render_text_into(kReplacement, content_tokens_);
            pending_bytes_.erase(0, e);
        }
    }
    pending_tokens_.clear();
}

void HarmonyStreamParser::complete_message() {
    const std::string text = encoding_.tokenizer()->decode_to_string(content_tokens_);
    std::string tail;
    if (!pending_tokens_.empty()) {
        try {
            tail = encoding_.tokenizer()->decode_to_string(pending_tokens_);
        } catch (const HarmonyError&) {
            tail = kReplacement;
        }
    }
    HarmonyMessage m;
    m.author = header_->author;
    m.recipient = header_->recipient;
    m.channel = header_->channel;
    m.content_type = header_->content_type;
    m.content.push_back(text + tail + base::utf8::to_valid_lossy(pending_bytes_));
    messages_.push_back(std::move(m));
    state_ = State::AwaitingStart;
    header_.reset();
    content_tokens_.clear();
    pending_tokens_.clear();
    pending_bytes_.clear();
}

void HarmonyStreamParser::parse_harmony_tokens(std::optional<Rank> token) {
    switch (state_) {
        case State::AwaitingStart: {
            const Rank start = encoding_.render_formatting_token(FormattingToken::Start);
            if (!token) return;
            if (*token != start)
                throw plain("Unexpected token " + std::to_string(*token) + " while expecting start token " +
                            std::to_string(start));
            state_ = State::ReadingHeader;
            header_tokens_.clear();
            return;
        }
        case State::ReadingHeader: {
            const Rank message = encoding_.render_formatting_token(FormattingToken::Message);
            if (!token) throw plain("Unexpected EOS while waiting for message header to complete");
            if (*token != message) {
                header_tokens_.push_back(*token);
                return;
            }
            const std::vector<Rank> tokens = std::move(header_tokens_);
            header_tokens_.clear();
            state_ = State::AwaitingStart;
            std::string text;
            try {
                text = encoding_.tokenizer()->decode_to_string(tokens);
            } catch (const DecodeError& e) {
                throw HarmonyError("Message", "could not decode header", "\"could not decode header\"",
                                   std::make_shared<const HarmonyError>(e));
            }
            auto [header, leftover] = parse_harmony_header(encoding_, text, next_role_);
            if (leftover)
                throw plain("unexpected tokens remaining in message header: Some(" + debug_quoted(*leftover) + ")");
            next_role_.reset();
            header_ = std::move(header);
            content_tokens_.clear();
            state_ = State::ReadingContent;
            return;
        }
        case State::ReadingContent:
            if (!token || stop_token_ids_.contains(*token)) {
                complete_message();
                return;
            }
            add_content_token(*token);
            return;
    }
}

std::string HarmonyStreamParser::current_content() const {
    if (state_ != State::ReadingContent) return "";
    return encoding_.tokenizer()->decode_to_string(content_tokens_);
}

}  // namespace velto_openai_harmony
