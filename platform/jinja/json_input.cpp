#include "platform/jinja/error.hpp"
#include "platform/jinja/from_json.hpp"
#include "platform/jinja/src/heap.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace jinja {

namespace {

Value convert(const nlohmann::ordered_json& j, std::uint32_t depth) {
    if (depth > detail::kMaxNesting) {
        detail::fail(ErrorKind::LimitExceeded,
                     fmt::format("JSON nests more than {} levels deep", detail::kMaxNesting));
    }
    switch (j.type()) {
        case nlohmann::ordered_json::value_t::null: return Value::none();
        case nlohmann::ordered_json::value_t::boolean: return Value(j.get<bool>());
        case nlohmann::ordered_json::value_t::number_integer:
            return Value(static_cast<long long>(j.get<std::int64_t>()));
        case nlohmann::ordered_json::value_t::number_unsigned: {
            auto u = j.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return Value(static_cast<double>(u));
            }
            return Value(static_cast<long long>(u));
        }
        case nlohmann::ordered_json::value_t::number_float: return Value(j.get<double>());
        case nlohmann::ordered_json::value_t::string: return Value(j.get_ref<const std::string&>());
        case nlohmann::ordered_json::value_t::array: {
            Value list = Value::list();
            for (const auto& item : j) list.push_back(convert(item, depth + 1));
            return list;
        }
        case nlohmann::ordered_json::value_t::object: {
            Value dict = Value::dict();
            for (const auto& [key, value] : j.items()) dict.insert(key, convert(value, depth + 1));
            return dict;
        }
        default: detail::fail(ErrorKind::InvalidOperation, "JSON value has no template form");
    }
}

}  // namespace

Value from_json(const nlohmann::ordered_json& json) { return convert(json, 0); }

Value from_json_text(std::string_view text) {
    nlohmann::ordered_json json;
    try {
        json = nlohmann::ordered_json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw Error(ErrorKind::InvalidOperation, fmt::format("invalid JSON: {}", e.what()));
    }
    return convert(json, 0);
}

}  // namespace jinja
