#include "velto-nimbrel-core/reasoning_parsers/tag_based.hpp"

#include "platform/base/utf8.hpp"

namespace velto_nimbrel_core::reasoning_parsers {
namespace {

const std::string kThought = "thought\n";

bool is_proper_prefix(std::string_view text, std::string_view of) {
    return text.size() < of.size() && of.substr(0, text.size()) == text;
}

std::optional<std::string> delta(const std::string& text, std::size_t& pos) {
    if (pos >= text.size()) return std::nullopt;
    std::string out = text.substr(pos);
    pos = text.size();
    return out;
}

}  // namespace

TagReasoningParser::TagReasoningParser(std::string start_tag, std::string end_tag)
    : start_tag_(std::move(start_tag)), end_tag_(std::move(end_tag)) {}

TagReasoningParser::TagReasoningParser(const pipeline::TagParserConfig& config)
    : TagReasoningParser(config.start_tag, config.end_tag) {
    strip_after_start_ = config.reasoning_prefix;
    implicit_start_ = config.implicit_start_prefix;
    expect_implicit_start_ = config.implicit_start_prefix.has_value();
    in_reasoning_ = config.starts_in_reasoning;
}

TagReasoningParser TagReasoningParser::channel_tags() {
    TagReasoningParser p("<|channel>", "<channel|>");
    p.strip_after_start_ = kThought;
    return p;
}

TagReasoningParser TagReasoningParser::channel_tags_thinking() {
    TagReasoningParser p = channel_tags();
    p.implicit_start_ = kThought;
    p.expect_implicit_start_ = true;
    return p;
}

void TagReasoningParser::process_text(std::string_view bytes) {
    utf8_tail_.append(bytes);
    std::string all = std::move(utf8_tail_);
    utf8_tail_.clear();
    // Only an unfinished character at the end waits; invalid bytes become
    // U+FFFD at once, so the text after them keeps flowing.
    const std::size_t complete = base::utf8::complete_prefix(all);
    utf8_tail_ = all.substr(complete);
    all.resize(complete);
    if (all.empty()) return;
    if (base::utf8::is_valid(all)) process(all);
    else process(base::utf8::to_valid_lossy(all));
}

void TagReasoningParser::release_before_partial(const std::string& tag, std::string& side) {
    const std::size_t limit = std::min(pending_.size(), tag.size());
    for (std::size_t j = 1; j <= limit; ++j) {
        if (pending_.compare(pending_.size() - j, j, tag, 0, j) != 0) continue;
        if (j == pending_.size()) return;
        side.append(pending_, 0, pending_.size() - j);
        pending_.erase(0, pending_.size() - j);
        return;
    }
    side += pending_;
    pending_.clear();
}

void TagReasoningParser::process(std::string_view text) {
    pending_.append(text);
    while (true) {
        if (!in_reasoning_) {
            if (expect_implicit_start_ && content_.empty() && implicit_start_) {
                if (pending_.starts_with(*implicit_start_)) {
                    pending_.erase(0, implicit_start_->size());
                    in_reasoning_ = true;
                    expect_implicit_start_ = false;
                    continue;
                }
                if (is_proper_prefix(pending_, *implicit_start_)) return;
                expect_implicit_start_ = false;
            }
            if (const std::size_t p = pending_.find(start_tag_); p != std::string::npos) {
                content_.append(pending_, 0, p);
                pending_.erase(0, p + start_tag_.size());
                in_reasoning_ = true;
                if (strip_after_start_) strip_pending_ = true;
                continue;
            }
            release_before_partial(start_tag_, content_);
            return;
        }
        if (strip_pending_ && strip_after_start_) {
            if (pending_.starts_with(*strip_after_start_)) {
                pending_.erase(0, strip_after_start_->size());
                strip_pending_ = false;
            } else if (is_proper_prefix(pending_, *strip_after_start_)) {
                return;
            } else {
                strip_pending_ = false;
            }
        }
        if (const std::size_t p = pending_.find(end_tag_); p != std::string::npos) {
            reasoning_.append(pending_, 0, p);
            pending_.erase(0, p + end_tag_.size());
            in_reasoning_ = false;
            continue;
        }
        release_before_partial(end_tag_, reasoning_);
        return;
    }
}

void TagReasoningParser::finalize() {
    if (!utf8_tail_.empty()) {
        pending_ += base::utf8::to_valid_lossy(utf8_tail_);
        utf8_tail_.clear();
    }
    (in_reasoning_ ? reasoning_ : content_) += pending_;
    pending_.clear();
}

std::optional<std::string> TagReasoningParser::take_content_delta() { return delta(content_, content_read_pos_); }
std::optional<std::string> TagReasoningParser::take_reasoning_delta() { return delta(reasoning_, reasoning_read_pos_); }

std::optional<std::string> TagReasoningParser::content() const {
    if (content_.empty()) return std::nullopt;
    return content_;
}

std::optional<std::string> TagReasoningParser::reasoning_content() const {
    if (reasoning_.empty()) return std::nullopt;
    return reasoning_;
}

}  // namespace velto_nimbrel_core::reasoning_parsers
