#include "velto-nimbrel-core/layers/anymoe_expert_type.hpp"

#include "platform/base/error.hpp"

#include <fmt/format.h>

#include <optional>

namespace velto_nimbrel_core::layers {

namespace {

const char* kLora = "struct variant AnyMoeExpertType::LoraAdapter";

std::string type_name(const toml::node& n) {
    switch (n.type()) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    default: return "datetime";
    }
}

// A value as reading failures name it.
std::string unexpected(const toml::node& n) {
    if (auto i = n.as_integer()) return fmt::format("integer `{}`", i->get());
    if (auto f = n.as_floating_point()) return fmt::format("floating point `{}`", f->get());
    if (auto s = n.as_string()) return fmt::format("string \"{}\"", s->get());
    if (auto b = n.as_boolean()) return fmt::format("boolean `{}`", b->get());
    if (n.is_table()) return "map";
    if (n.is_array()) return "sequence";
    return type_name(n);
}

[[noreturn]] void invalid_type(const toml::node& n, const char* expected) {
    throw base::Error(fmt::format("invalid type: {}, expected {}", unexpected(n), expected));
}

std::uint64_t read_rank(const toml::node& n) {
    const auto* i = n.as_integer();
    if (!i) invalid_type(n, "u64");
    if (i->get() < 0) throw base::Error(fmt::format("invalid value: integer `{}`, expected u64", i->get()));
    return static_cast<std::uint64_t>(i->get());
}

double read_alpha(const toml::node& n) {
    if (const auto* f = n.as_floating_point()) return f->get();
    if (const auto* i = n.as_integer()) return static_cast<double>(i->get());
    invalid_type(n, "f64");
}

std::vector<std::string> read_modules(const toml::node& n) {
    const auto* a = n.as_array();
    if (!a) invalid_type(n, "a sequence");
    std::vector<std::string> out;
    for (const auto& e : *a) {
        const auto* s = e.as_string();
        if (!s) invalid_type(e, "a string");
        out.push_back(s->get());
    }
    return out;
}

AnyMoeLoraAdapter read_lora(const toml::node& value) {
    if (const auto* t = value.as_table()) {
        std::string unknown;
        for (const auto& [k, v] : *t) {
            (void)v;
            if (k.str() != "rank" && k.str() != "alpha" && k.str() != "target_modules")
                unknown += (unknown.empty() ? "" : ", ") + std::string(k.str());
        }
        if (!unknown.empty())
            throw base::Error(fmt::format("unexpected keys in table: {}, available keys: rank, alpha, target_modules",
                                          unknown));
        for (const char* field : {"rank", "alpha", "target_modules"})
            if (!t->contains(field)) throw base::Error(fmt::format("missing field `{}`", field));
        return {read_rank(*t->get("rank")), read_alpha(*t->get("alpha")), read_modules(*t->get("target_modules"))};
    }
    if (const auto* a = value.as_array()) {
        if (a->size() < 3)
            throw base::Error(fmt::format("invalid length {}, expected {} with 3 elements", a->size(), kLora));
        return {read_rank(*a->get(0)), read_alpha(*a->get(1)), read_modules(*a->get(2))};
    }
    invalid_type(value, kLora);
}

}  // namespace

AnyMoeExpertType read_anymoe_expert_type_entry(const toml::table& table) {
    if (table.empty()) throw base::Error("expected table with exactly 1 entry, found empty table");
    // The iterator owns the pair it hands out: keep it alive.
    const auto entry = table.cbegin();
    const toml::key& key = entry->first;
    const toml::node& value = entry->second;
    if (key.str() == "fine_tuned") {
        if (const auto* t = value.as_table()) {
            if (!t->empty()) throw base::Error("expected empty table");
        } else if (const auto* a = value.as_array()) {
            if (!a->empty()) throw base::Error("expected empty array");
        } else {
            throw base::Error("expected table, found " + type_name(value));
        }
        return AnyMoeFineTuned{};
    }
    if (key.str() == "lora_adapter") return read_lora(value);
    throw base::Error(fmt::format("unknown variant `{}`, expected `fine_tuned` or `lora_adapter`", key.str()));
}

}  // namespace velto_nimbrel_core::layers
