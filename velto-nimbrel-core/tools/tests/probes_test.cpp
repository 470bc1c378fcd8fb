#include "velto-nimbrel-core/tools/probes.hpp"

#include <gtest/gtest.h>

namespace {

using velto_nimbrel_core::tools::ProbeAnswer;
using velto_nimbrel_core::tools::probe_tool_call_list;
using velto_nimbrel_core::tools::probe_tool_call_object;

TEST(ToolCallProbes, ObjectAndListShapes) {
    const ProbeAnswer none{}, more{true, false}, whole{false, true};
    struct Case {
        const char* text;
        ProbeAnswer object;
        ProbeAnswer list;
    };
    const Case cases[] = {
        {"", none, none},
        {" \t\n\r", none, none},
        {R"({"na)", more, none},
        {R"({"name":"f","parameters":{"a":)", more, none},
        {"[", more, more},
        {R"([{"name":"f","parameters":{}})", none, more},
        {R"(["f",{)", more, none},
        {R"([{"name":"f","parameters":{}}])", none, whole},
        {R"({"name":"f","parameters":{}} )", whole, none},
        {R"({"name":"f","parameters":{}} x)", none, none},
        {R"({"parameters":{}})", none, none},
        {"x", none, none},
    };
    for (const Case& c : cases) {
        const ProbeAnswer object = probe_tool_call_object(c.text);
        const ProbeAnswer list = probe_tool_call_list(c.text);
        EXPECT_EQ(object, c.object) << c.text << " object: " << object.may_continue << object.complete;
        EXPECT_EQ(list, c.list) << c.text << " list: " << list.may_continue << list.complete;
    }
}

}  // namespace
