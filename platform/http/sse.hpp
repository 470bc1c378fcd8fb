#pragma once
// Server-sent events (the text/event-stream format): an incremental parser
// that takes the stream in pieces of any size, and a reader over a response.
//
//     http::Response r = client.get(url).header("Accept", "text/event-stream").send();
//     http::sse::EventStream events(std::move(r));
//     while (auto event = events.next()) handle(event->event, event->data);

#include "platform/http/client.hpp"

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http::sse {

struct Event {
    std::string event = "message";  // the "event" field, "message" when absent
    std::string data;               // "data" lines joined with line feeds
    std::string id;                 // the last event id seen on the stream
    std::optional<std::uint64_t> retry;  // a "retry" field in this event
};

class Parser {
public:
    // Feeds the next bytes of the stream; gives the events they complete.
    std::vector<Event> feed(std::string_view bytes);
    const std::string& last_event_id() const { return last_id_; }

private:
    void line(std::string_view raw, std::vector<Event>& out);
    std::string pending_;
    bool started_ = false;     // the byte-order mark check is done
    bool after_cr_ = false;    // the last byte fed was a carriage return
    std::string data_, type_, last_id_;
    bool has_data_ = false;
    std::optional<std::uint64_t> retry_;
};

class EventStream {
public:
    explicit EventStream(Response response) : response_(std::move(response)) {}
    // The next event; nullopt when the stream ends (an unfinished event at the
    // end is dropped). Throws http::Error when reading fails.
    std::optional<Event> next();
    Response& response() { return response_; }

private:
    Response response_;
    Parser parser_;
    std::deque<Event> ready_;
};

}  // namespace http::sse
