#include "platform/http/sse.hpp"

#include "platform/base/utf8.hpp"

namespace http::sse {

std::vector<Event> Parser::feed(std::string_view bytes) {
    std::vector<Event> out;
    if (!started_) {
        pending_.append(bytes);
        const std::string_view bom = "\xEF\xBB\xBF";
        if (pending_.size() < bom.size() && bom.starts_with(pending_)) return out;
        started_ = true;
        std::string head = std::move(pending_);
        pending_.clear();
        std::string_view rest = head;
        if (rest.starts_with(bom)) rest.remove_prefix(bom.size());
        auto events = feed(rest);
        return events;
    }
    std::size_t start = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\n' && after_cr_ && i == start && pending_.empty()) {
            // The line feed of a CR LF pair split between two pieces.
            after_cr_ = false;
            start = i + 1;
            continue;
        }
        after_cr_ = false;
        if (c != '\r' && c != '\n') continue;
        pending_.append(bytes.substr(start, i - start));
        line(pending_, out);
        pending_.clear();
        if (c == '\r') {
            if (i + 1 < bytes.size() && bytes[i + 1] == '\n') {
                ++i;
            } else if (i + 1 == bytes.size()) {
                after_cr_ = true;
            }
        }
        start = i + 1;
    }
    pending_.append(bytes.substr(start));
    return out;
}

void Parser::line(std::string_view raw, std::vector<Event>& out) {
    const std::string text = base::utf8::to_valid_lossy(raw);
    std::string_view l = text;
    if (l.empty()) {
        if (has_data_) {
            Event event;
            event.event = type_.empty() ? "message" : type_;
            event.data = std::move(data_);
            if (!event.data.empty() && event.data.back() == '\n') event.data.pop_back();
            event.id = last_id_;
            event.retry = retry_;
            out.push_back(std::move(event));
        }
        data_.clear();
        type_.clear();
        has_data_ = false;
        retry_.reset();
        return;
    }
    if (l.front() == ':') return;
    std::string_view field = l, value;
    if (const auto colon = l.find(':'); colon != std::string_view::npos) {
        field = l.substr(0, colon);
        value = l.substr(colon + 1);
        if (value.starts_with(' ')) value.remove_prefix(1);
    }
    if (field == "event") {
        type_ = std::string(value);
    } else if (field == "data") {
        data_.append(value);
        data_.push_back('\n');
        has_data_ = true;
    } else if (field == "id") {
        if (value.find('\0') == std::string_view::npos) last_id_ = std::string(value);
    } else if (field == "retry") {
        if (!value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos && value.size() < 20)
            retry_ = std::stoull(std::string(value));
    }
}

std::optional<Event> EventStream::next() {
    while (ready_.empty()) {
        auto chunk = response_.read_chunk();
        if (!chunk) return std::nullopt;
        for (auto& event : parser_.feed(*chunk)) ready_.push_back(std::move(event));
    }
    Event event = std::move(ready_.front());
    ready_.pop_front();
    return event;
}

}  // namespace http::sse
