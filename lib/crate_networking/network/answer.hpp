#pragma once
// For the endpoint modules' .cpp files: the answer writer of a record type
// and JSON request bodies.

#include "platform/json/json.hpp"

#include <string>
#include <string_view>

namespace crate_networking::network {

// Reads the whole body as a T and writes it back compact: members the record
// does not know are dropped, absent optional members written as null.
template <class T> std::string answer_of(std::string_view body) {
    return json::write(json::kind<T>(), json::read<T>(body));
}

// A request body: the members in the order given, compact.
inline std::string json_body(json::Object members) { return json::write(json::Value(std::move(members))); }

}  // namespace crate_networking::network
