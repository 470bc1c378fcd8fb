#pragma once
// The JSON library's description types, declared for the records' headers.
// Code that reads or writes a record through them includes
// "platform/json/json.hpp":
//
//     auto user = json::read<crate_networking::User>(text);
//     std::string s = json::write(json::kind<crate_networking::User>(), user);

namespace json {
template <class T> class Kind;
template <class T> class Record;
template <class T> class Enum;
class Value;
}  // namespace json
