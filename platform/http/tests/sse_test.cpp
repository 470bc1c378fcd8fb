#include "platform/http/server.hpp"
#include "platform/http/sse.hpp"

#include <gtest/gtest.h>

namespace {

using http::sse::Event;

std::vector<Event> parse_in_pieces(std::string_view stream, std::size_t piece) {
    http::sse::Parser parser;
    std::vector<Event> out;
    for (std::size_t i = 0; i < stream.size(); i += piece)
        for (auto& e : parser.feed(stream.substr(i, piece))) out.push_back(std::move(e));
    return out;
}

TEST(Sse, ParsesTheSameWhereverTheStreamIsCut) {
    const std::string stream =
        "\xEF\xBB\xBF: a comment\r\n"
        "event: update\r\n"
        "data: first line\r\n"
        "data:second line\r\n"
        "id: 7\r\n"
        "\r\n"
        "data: caf\xC3\xA9\r"   // CR alone ends a line too
        "\r"
        "retry: 1500\n"
        "data\n"                 // a field without a colon: empty value
        "\n"
        "id\n"                   // an empty id resets the last id
        "data: {\"x\":1}\n"
        "\n"
        "data: unfinished at the end";
    std::vector<Event> reference;
    for (std::size_t piece : {std::size_t(1000), std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(7)}) {
        const auto events = parse_in_pieces(stream, piece);
        ASSERT_EQ(events.size(), 4u) << "piece " << piece;
        EXPECT_EQ(events[0].event, "update");
        EXPECT_EQ(events[0].data, "first line\nsecond line");
        EXPECT_EQ(events[0].id, "7");
        EXPECT_EQ(events[1].event, "message");
        EXPECT_EQ(events[1].data, "caf\xC3\xA9");
        EXPECT_EQ(events[1].id, "7");
        EXPECT_EQ(events[2].data, "");
        EXPECT_EQ(events[2].retry, 1500u);
        EXPECT_EQ(events[3].data, "{\"x\":1}");
        EXPECT_EQ(events[3].id, "");
    }
}

TEST(Sse, EventsWithoutDataAreNotDispatched) {
    http::sse::Parser parser;
    EXPECT_TRUE(parser.feed("event: ping\n\n: keep-alive\n\n").empty());
    const auto events = parser.feed("data: x\n\n");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "message");  // the type does not carry over
}

TEST(Sse, ReadsEventsAsTheServerSendsThem) {
    http::Server server;
    server.route("GET", "/events", [](const http::ServerRequest&, http::ServerResponse& res) {
        res.set_stream("text/event-stream", [](http::BodyWriter& w) {
            // Each write goes out on its own, cut inside a field and inside a character.
            const char* pieces[] = {"data: hel", "lo\n", "\n", "event: end\ndata: caf\xC3", "\xA9\r", "\n\r\n"};
            for (const char* p : pieces) {
                if (!w.write(p) || !w.pause(std::chrono::milliseconds(20))) return false;
            }
            return true;
        });
    });
    server.start();
    http::Client client;
    http::sse::EventStream events(client.get(server.url("/events")).header("Accept", "text/event-stream").send());
    auto first = events.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->data, "hello");
    auto second = events.next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->event, "end");
    EXPECT_EQ(second->data, "caf\xC3\xA9");
    EXPECT_FALSE(events.next());
}

}  // namespace
