#include "velto-nimbrel-mcp/client.hpp"
#include "velto-nimbrel-mcp/messages.hpp"
#include "velto-nimbrel-mcp/records.hpp"

#include "platform/base/error.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"

#include <gtest/gtest.h>

namespace mcp = velto_nimbrel_mcp;

namespace {

std::string failure_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const base::Error& e) {
        return e.what();
    }
    return "<no failure>";
}

TEST(Messages, RequestsAreNumberedAndFormedInOrder) {
    auto counter = mcp::request_counter();
    struct Case {
        json::Value params;
        std::string expected;
    };
    const Case cases[] = {
        {json::Value(), R"({"jsonrpc":"2.0","id":1,"method":"m","params":{}})"},
        {json::Value::array(), R"({"jsonrpc":"2.0","id":2,"method":"m","params":[]})"},
        {json::parse(R"({"b":1,"a":"x\ny"})"), R"({"jsonrpc":"2.0","id":3,"method":"m","params":{"b":1,"a":"x\ny"}})"},
    };
    for (const Case& c : cases) EXPECT_EQ(json::write(mcp::build_request(counter, "m", c.params).second), c.expected);
    EXPECT_EQ(json::write(mcp::initialized_notification()), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    EXPECT_EQ(json::write(mcp::initialize_params()),
              R"({"protocolVersion":"2025-11-25","capabilities":{"tools":{}},"clientInfo":{"name":"nimbrel","version":"0.8.2"}})");
}

TEST(Messages, ReplyCheck) {
    struct Case {
        const char* reply;
        const char* outcome;  // the result's JSON, or the failure
    };
    const Case cases[] = {
        {R"({"result":{}})", "{}"},
        {R"({"result":null})", "null"},
        {R"({"error":{"code":7,"message":"not found"}})", R"(MCP server error: {"code":7,"message":"not found"})"},
        {R"({"error":null})", "MCP server error: null"},
        {R"({"result":1,"error":"e"})", R"(MCP server error: "e")"},
        {R"([1])", "No result in MCP response"},
        {R"("s")", "No result in MCP response"},
        {R"({"id":1})", "No result in MCP response"},
    };
    for (const Case& c : cases) {
        std::string got;
        try {
            got = json::write(mcp::check_rpc_response(json::parse(c.reply)));
        } catch (const base::Error& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.outcome) << c.reply;
    }
}

TEST(Records, ToolResultsReadAndRender) {
    struct Case {
        const char* json;
        const char* outcome;  // the text form, or a piece of the failure
        bool fails;
    };
    const Case cases[] = {
        {R"({"content":[{"type":"text","text":"a"},{"text":"b","type":"text"}]})", "a\nb", false},
        {R"({"content":[{"type":"text","text":"x"},{"type":"image","data":"AA","mimeType":"image/png"},)"
         R"({"type":"resource","resource":{"uri":"file:///r","blob":"AA"}}]})",
         "x\n[Image: image/png]\n[Resource: file:///r]", false},
        {R"({"content":[{"type":"resource","resource":{"uri":"file:///a","mimeType":"text/plain","text":"t"}}]})", "t", false},
        {R"({"content":[{"type":"text","text":"k","annotations":{},"_meta":{}}],"isError":null})", "k", false},
        {R"([[],null])", "", false},
        {R"({"content":[["text","hi"]]})", "hi", false},
        {R"({"content":[{"type":"audio","data":"x","mimeType":"y"}]})", "unknown variant `audio`, expected one of `text`, `image`, `resource`", true},
        {R"({"content":[{"text":"a"}]})", "missing field `type`", true},
        {R"({"content":[{"type":1}]})", "invalid type: integer `1`", true},
        {R"({"content":[{"type":"image","data":"x"}]})", "missing field `mimeType`", true},
        {R"({"content":[{"type":"resource","resource":{"text":"x"}}]})", "missing field `uri`", true},
        {R"({"content":[[]]})", "missing field `type`", true},
        {R"({"isError":true})", "missing field `content`", true},
        {R"({"content":{}})", "invalid type: map", true},
        {R"([[]])", "invalid length 1, expected struct McpToolResult with 2 elements", true},
        {R"(5)", "expected struct McpToolResult", true},
    };
    for (const Case& c : cases) {
        std::string got;
        bool failed = false;
        try {
            got = mcp::McpToolResult::from_json(json::parse(c.json)).to_text();
        } catch (const base::Error& e) {
            got = e.what();
            failed = true;
        }
        EXPECT_EQ(failed, c.fails) << c.json << " -> " << got;
        if (c.fails)
            EXPECT_NE(got.find(c.outcome), std::string::npos) << c.json << " -> " << got;
        else
            EXPECT_EQ(got, c.outcome) << c.json;
    }
    EXPECT_EQ(mcp::McpToolResult::from_json(json::parse(R"({"content":[],"isError":true})")).is_error, true);
}

TEST(Records, ResourcesIconsAndAnnotations) {
    const mcp::Resource plain = mcp::Resource::from_json(json::parse(R"({"uri":"u","name":"n","size":-1,"_meta":{"b":1,"a":2}})"));
    EXPECT_EQ(plain.uri, "u");
    EXPECT_TRUE(plain.icons.empty());
    EXPECT_FALSE(plain.annotations);
    EXPECT_EQ(plain.size, -1);
    EXPECT_EQ(plain.meta->at_index(0).first, "b");

    const mcp::Resource full = mcp::Resource::from_json(json::parse(
        R"({"uri":"u","name":"n","icons":[{"src":"s","theme":{"dark":null}}],"annotations":{"priority":1,"audience":["user","assistant"]}})"));
    EXPECT_EQ(full.icons.at(0).theme, mcp::IconTheme::Dark);
    EXPECT_EQ(full.annotations->priority, 1.0);
    EXPECT_EQ(full.annotations->audience, (std::vector<mcp::Role>{mcp::Role::User, mcp::Role::Assistant}));

    struct Case {
        const char* json;
        const char* failure;
    };
    const Case cases[] = {
        {R"({"uri":"u"})", "missing field `name`"},
        {R"({"uri":"u","name":"n","icons":null})", "invalid type: null"},
        {R"({"uri":"u","name":"n","size":1.5})", "invalid type: floating point"},
        {R"({"uri":"u","name":"n","_meta":[]})", "invalid type: sequence"},
        {R"({"uri":"u","name":"n","icons":[{"src":"s","theme":"dim"}]})", "unknown variant `dim`, expected one of `dark`, `light`"},
        {R"({"uri":"u","name":"n","icons":[{"src":"s","sizes":null}]})", "invalid type: null"},
        {R"({"uri":"u","name":"n","annotations":{"audience":null}})", "invalid type: null"},
        {R"({"uri":"u","name":"n","annotations":{"lastModified":5}})", "invalid type: integer `5`"},
        {R"([null,null,[],null,null,"n"])", "invalid length 6, expected struct Resource with 9 elements"},
    };
    for (const Case& c : cases) {
        const std::string got = failure_of([&] { mcp::Resource::from_json(json::parse(c.json)); });
        EXPECT_NE(got.find(c.failure), std::string::npos) << c.json << " -> " << got;
    }
}

TEST(Registration, SchemaToToolParameters) {
    struct Case {
        const char* schema;
        const char* parameters;  // nullptr: none
    };
    const Case cases[] = {
        {R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})", R"({"path":{"type":"string"}})"},
        {R"({"type":"object"})", R"({"type":"object"})"},
        {R"({"properties":5})", nullptr},
        {R"({})", nullptr},
        {R"(null)", nullptr},
        {R"("s")", nullptr},
    };
    for (const Case& c : cases) {
        const auto got = mcp::schema_to_tool_parameters(json::parse(c.schema));
        if (!c.parameters)
            EXPECT_FALSE(got) << c.schema;
        else
            EXPECT_EQ(json::write(got.value()), c.parameters) << c.schema;
    }
}

}  // namespace
