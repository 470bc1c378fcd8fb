#pragma once
// What the normalizers, pre-tokenizers, post-processors and decoders share:
// the handle maker, the "Sequence" of parts applied in order, and reading a
// component through a table from its "type" name to its factory.

#include "platform/base/error.hpp"
#include "platform/tokenizers/internal/components.hpp"

#include <fmt/format.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tokenizers::detail {

// A public handle (`Normalizer`, ...) around a new implementation.
template <class Handle, class T, class... Args> Handle make_component(Args&&... args) {
    return Handle(std::make_shared<const T>(std::forward<Args>(args)...));
}

// The parts of a "Sequence" component; `Impl` is the kind's interface, and the
// kind's own sequence class applies each part with `each`.
template <class Handle, class Impl> class SequenceOf : public Impl {
public:
    // `list_key` names the parts in tokenizer.json ("normalizers", ...).
    SequenceOf(std::vector<Handle> parts, const char* list_key) : parts_(std::move(parts)), list_key_(list_key) {}
    OJson to_json() const override {
        OJson list = OJson::array();
        for (const auto& p : parts_) list.push_back(p.impl().to_json());
        return OJson{{"type", "Sequence"}, {list_key_, std::move(list)}};
    }

protected:
    template <class F> void each(F&& apply) const {
        for (const auto& p : parts_) apply(p.impl());
    }

private:
    std::vector<Handle> parts_;
    const char* list_key_;
};

template <class Handle> using Factory = Handle (*)(const Json& j, const std::string& where);

// How one kind of component is read: "Sequence" by `sequence`, every other
// type by its factory.
template <class Handle> struct ComponentTable {
    const char* kind;  // "normalizer": "unknown normalizer type \"X\""
    // The key of a sequence's parts ("normalizers", ...).
    const char* sequence_key;
    // An object with `sequence_key` and no "type" is a sequence.
    bool sequence_without_type;
    // Errors of a factory become errors at `where`, unless they already are
    // tokenizer-file errors.
    bool place_errors;
    Factory<Handle> read_part;                        // the kind's reader, for the parts
    Handle (*sequence)(std::vector<Handle> parts);    // the kind's sequence maker
    std::map<std::string, Factory<Handle>, std::less<>> factories;
};

// The parts of a sequence, read from the list under `key`.
template <class Handle>
std::vector<Handle> sequence_parts(const Json& j, const std::string& where, const char* key, Factory<Handle> read) {
    json_check_depth(where);
    const Json& list = json_field(j, key, where);
    if (!list.is_array()) json_fail(where, fmt::format("\"{}\" must be a list", key));
    std::vector<Handle> parts;
    for (std::size_t i = 0; i < list.size(); ++i) parts.push_back(read(list[i], fmt::format("{}.{}[{}]", where, key, i)));
    return parts;
}

// The "Metaspace" settings, read alike for the pre-tokenizer and the decoder.
struct MetaspaceSettings {
    char32_t replacement = U'\u2581';
    PrependScheme prepend_scheme = PrependScheme::Always;
    bool split = true;
};
inline MetaspaceSettings metaspace_settings_from_json(const Json& j, const std::string& where) {
    MetaspaceSettings s;
    s.replacement = json_char(j, "replacement", where, U'\u2581');
    if (const Json* scheme = json_optional(j, "prepend_scheme")) s.prepend_scheme = prepend_scheme_from_json(*scheme, where);
    else if (!json_bool_or(j, "add_prefix_space", where, true)) s.prepend_scheme = PrependScheme::Never;
    s.split = json_bool_or(j, "split", where, true);
    return s;
}

template <class Handle> Handle read_component(const ComponentTable<Handle>& table, const Json& j, const std::string& where) {
    if (!j.is_object()) json_fail(where, fmt::format("expected an object, found {}", j.type_name()));
    std::string type = json_string_or(j, "type", where, "");
    if (type.empty() && table.sequence_without_type && j.contains(table.sequence_key)) type = "Sequence";
    Factory<Handle> factory = nullptr;
    if (const auto it = table.factories.find(type); it != table.factories.end()) factory = it->second;
    const bool sequence = type == "Sequence";
    if (!factory && !sequence) json_fail(where, fmt::format("unknown {} type \"{}\"", table.kind, type));
    auto read = [&] {
        if (factory) return factory(j, where);
        return table.sequence(sequence_parts<Handle>(j, where, table.sequence_key, table.read_part));
    };
    if (!table.place_errors) return read();
    try {
        return read();
    } catch (const base::Error& e) {
        if (std::string_view(e.what()).starts_with("invalid tokenizer:")) throw;
        json_fail(where, e.what());
    }
}

}  // namespace tokenizers::detail
