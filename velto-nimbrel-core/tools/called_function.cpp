#include "velto-nimbrel-core/tools/called_function.hpp"

#include "platform/json/reader_impl.hpp"

namespace velto_nimbrel_core::tools {

namespace {

constexpr std::string_view kExpected = "an object or a JSON-encoded string containing an object";

json::Value parse_inner(const std::string& text) {
    try {
        return json::parse(text);
    } catch (const json::Error& e) {
        throw json::Error(std::string("inner JSON error: ") + e.what());
    }
}

const json::Kind<json::Value>& parameters_kind() {
    static const json::Kind<json::Value> k = json::custom<json::Value>(
        [](const json::Value& v, json::Value& out) {
            if (v.is_object()) out = v;
            else if (v.is_string()) out = parse_inner(v.as_string());
            else throw json::Error("invalid type: " + json::detail::describe(v) + ", expected " + std::string(kExpected));
        },
        [](json::Reader& in, json::Value& out) {
            const int c = in.peek();
            if (c == '{') {
                out = in.read_value();
            } else if (c == '"') {
                const auto text = in.read<std::string>();
                try {
                    out = parse_inner(text);
                } catch (const json::Error& e) {
                    // The error stands where the string ended.
                    in.fail(e.message());
                }
            } else {
                in.fail_invalid_type(kExpected);
            }
        },
        [](json::Sink& out, const json::Value& v) { out.value(v); });
    return k;
}

}  // namespace

const json::Record<CalledFunctionParameters>& json_description(const CalledFunctionParameters*) {
    using C = CalledFunctionParameters;
    static const json::Record<C> r("CalledFunctionParameters", {
        json::field("name", &C::name).alias("function"),
        json::field("parameters", &C::parameters, parameters_kind()).alias("arguments"),
    });
    return r;
}

CalledFunctionParameters parse_single_tool_call(std::string_view text) {
    return json::read<CalledFunctionParameters>(text);
}

std::vector<CalledFunctionParameters> parse_tool_call_list(std::string_view text) {
    return json::read(json::list(json::kind<CalledFunctionParameters>()), text);
}

bool ended_too_early(const json::Error& error) {
    const std::string& m = error.message();
    return m == "EOF while parsing a list" || m == "EOF while parsing an object" || m == "EOF while parsing a string" ||
           m == "EOF while parsing a value";
}

}  // namespace velto_nimbrel_core::tools
