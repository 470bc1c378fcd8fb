#pragma once
// The configuration records that the case files name, each with a reader that
// turns a whole text into the record's dump (the record written back as JSON)
// and the keys of its descriptor in declaration order.

#include "platform/json/json.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace config_cases {

struct RecordEntry {
    std::string name;
    std::function<json::Value(std::string_view)> read;
    // Value reading of a parsed tree; empty for readers of text only.
    std::function<json::Value(const json::Value&)> read_tree;
    std::vector<std::string> fields;  // empty when the kind is no plain record
};

// Every registered record, by the name the case files use ("qwen2::Config").
const std::vector<RecordEntry>& registry();
const RecordEntry* find_record(std::string_view name);

template <class K> RecordEntry entry(std::string name, const K& kind) {
    RecordEntry e;
    e.name = std::move(name);
    e.read = [kind](std::string_view text) { return json::to_value(kind, json::read(kind, text)); };
    e.read_tree = [kind](const json::Value& v) { return json::to_value(kind, json::from_value(kind, v)); };
    if (const auto* r = dynamic_cast<const json::detail::RecordBase*>(&json::detail::base_of(kind)))
        for (const auto& f : r->fields()) e.fields.push_back(f.key);
    return e;
}
template <class T> RecordEntry entry(std::string name) { return entry(std::move(name), json::kind<T>()); }

// A reader that is not a kind's text entry: `read` takes the text and gives
// the record, written back with `kind`.
template <class K, class F> RecordEntry entry_fn(std::string name, const K& kind, F read) {
    RecordEntry e;
    e.name = std::move(name);
    e.read = [kind, read](std::string_view text) { return json::to_value(kind, read(text)); };
    return e;
}

}  // namespace config_cases
