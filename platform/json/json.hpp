#pragma once
// JSON for the whole system: one reader with fixed syntax rules, a nesting
// budget of 128 and fixed messages; records and enumerations described as
// tables that the one reader applies; a value tree; an ordered writer.
//
// Describing a record (in the record's .cpp; the header declares the hook):
//
//     struct Ordering {
//         std::optional<std::vector<std::string>> order;       // optional
//         std::optional<std::map<std::string, std::uint64_t>> layers;
//         std::string base_model_id;                           // required
//         bool tie_word_embeddings = false;
//         Activation hidden_act;                               // an Enum
//         std::vector<PreloadAdapter> preload;                 // nested records
//     };
//     // In Ordering's namespace, found by json::kind<Ordering>():
//     const json::Record<Ordering>& json_description(const Ordering*) {
//         static const json::Record<Ordering> r("Ordering", {
//             json::field("order", &Ordering::order),
//             json::field("layers", &Ordering::layers),
//             json::field("base_model_id", &Ordering::base_model_id).alias("base"),
//             json::field("tie_word_embeddings", &Ordering::tie_word_embeddings).or_default(false),
//             json::field("hidden_act", &Ordering::hidden_act),
//             json::field("preload", &Ordering::preload).or_default(),
//         });
//         return r;
//     }
//
// A field's absence rule: a `std::optional` member is optional (a missing key
// and null give none); any other member is required unless `.or_default(v)`,
// `.or_default()` (the empty value) or `.or_default_with(f)` gives it a default
// (taken only when the key is missing; null is still refused). Declaration
// order is the order of the array form and of missing-field reports. The kind
// of a member comes from its type (bool, integers, float, double, std::string,
// json::Value, optional, vector, set, std::array, pair/tuple, string-keyed
// map, and types with a `json_description` hook); pass a kind as the third
// argument to choose another (`json::u64_kind()` for "u64" messages,
// `json::untagged<std::variant<...>>("Either")`, `json::custom<T>(...)`).
//
// Enumerations read by name:
//
//     enum class LayerType { Attention, Mamba };
//     const json::Enum<LayerType>& json_description(const LayerType*) {
//         static const json::Enum<LayerType> e("LayerType", {
//             {LayerType::Attention, {"attention"}},
//             {LayerType::Mamba, {"mamba", "mamba2"}},   // "mamba2" is an alias
//         });
//         return e;
//     }
//     json::description<LayerType>().from_name("mamba");   // a name alone, no JSON
//     json::description<LayerType>().name_of(LayerType::Mamba);   // "mamba"
//
// A variant carrying content (`{"elu": 0.5}`) needs a struct with a kind
// member and a payload member:
//     json::Enum<Activation>("Activation", &Activation::kind, &Activation::alpha,
//                            {{Kind::Gelu, {"gelu"}}, {Kind::Elu, {"elu"}, true}});
//
// Reading and writing:
//
//     Ordering o = json::read<Ordering>(text);                 // text or bytes
//     Ordering o = json::read_file(json::kind<Ordering>(), path);   // stream entry
//     Ordering o = json::from_value<Ordering>(value);          // parsed tree, no positions
//     std::string s = json::write(json::kind<Ordering>(), o);  // compact, declaration order
//     json::Value v = json::parse(text);                       // generic tree
//     std::string t = json::write(v);
//
// Every failure is a `json::Error` (a `base::Error`): message(), line(),
// column(), and what() == "message at line L column C" (message alone for
// tree reading).
//
// Note: the namespace is `json`; do not write `using json = nlohmann::json;`
// where this header is visible.

#include "platform/json/error.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/record.hpp"
#include "platform/json/value.hpp"
#include "platform/json/writer.hpp"
