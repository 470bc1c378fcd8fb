#include "velto-nimbrel-core/toml_selector/selector.hpp"

#include "platform/base/error.hpp"
#include "velto-nimbrel-core/amoe/config.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

namespace velto_nimbrel_core::toml_selector {

namespace {

[[noreturn]] void fail(std::string message) { throw base::Error(std::move(message)); }

// A plain value read by the JSON kinds, for their wording.
template <class T> T read_plain(const toml::node& n) { return json::from_value<T>(toml_to_value(n)); }

TomlModelSelected read_model(const toml::node& n) { return select_toml_model(toml_to_value(n)); }

// Walks a record written as a table (unknown keys skipped) or as an array in
// field order. `read(i, node)` takes field i; missing fields are reported by
// the caller from `seen`.
template <class F>
std::vector<bool> walk_record(const toml::node& value, std::span<const std::string_view> keys, std::string_view name,
                              std::size_t needed_in_array, F&& read) {
    std::vector<bool> seen(keys.size(), false);
    if (const auto* t = value.as_table()) {
        for (const auto& [k, v] : *t)
            for (std::size_t i = 0; i < keys.size(); ++i)
                if (k.str() == keys[i]) {
                    read(i, v);
                    seen[i] = true;
                }
        return seen;
    }
    if (const auto* a = value.as_array()) {
        for (std::size_t i = 0; i < keys.size() && i < a->size(); ++i) {
            read(i, *a->get(i));
            seen[i] = true;
        }
        if (a->size() < needed_in_array)
            fail(fmt::format("invalid length {}, expected struct {} with {} elements", a->size(), name, keys.size()));
        return seen;
    }
    fail(fmt::format("invalid type: {}, expected struct {}", amoe::toml_value_description(value), name));
}

void require(const std::vector<bool>& seen, std::span<const std::string_view> keys, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (!seen[i]) fail(fmt::format("missing field `{}`", keys[i]));
}

constexpr std::string_view kSpeculativeKeys[] = {"gamma", "draft_model"};
constexpr std::string_view kAnyMoeKeys[] = {"config", "dataset_json", "prefix", "mlp", "model_ids", "layers"};

SpeculativeTomlModelSelected read_speculative(const toml::node& value) {
    std::optional<std::size_t> gamma;
    std::optional<TomlModelSelected> draft;
    const auto seen = walk_record(value, kSpeculativeKeys, "SpeculativeTomlModelSelected", 2,
                                  [&](std::size_t i, const toml::node& n) {
                                      if (i == 0) gamma = read_plain<std::size_t>(n);
                                      else draft = read_model(n);
                                  });
    require(seen, kSpeculativeKeys, 2);
    return {*gamma, std::move(*draft)};
}

AnyMoeTomlModelSelected read_anymoe(const toml::node& value) {
    AnyMoeTomlModelSelected out;
    const auto seen = walk_record(value, kAnyMoeKeys, "AnyMoeTomlModelSelected", 5, [&](std::size_t i, const toml::node& n) {
        switch (i) {
        case 0: out.config = amoe::read_anymoe_config(n); break;
        case 1: out.dataset_json = read_plain<std::string>(n); break;
        case 2: out.prefix = read_plain<std::string>(n); break;
        case 3: out.mlp = read_plain<std::string>(n); break;
        case 4: out.model_ids = read_plain<std::vector<std::string>>(n); break;
        default: out.layers = read_plain<std::vector<std::size_t>>(n); break;
        }
    });
    require(seen, kAnyMoeKeys, 5);
    return out;
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
        else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
        else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
        else return false;
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Overlong forms, surrogates and values past the last code point.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// The deepest nesting a document may reach: table headers, dotted keys and
// inline tables and arrays together. The TOML reader itself recurses
// without a bound on dotted headers.
constexpr std::size_t kDepthLimit = 128;

// Refuses a document nested deeper than the limit, before the TOML reader
// sees it. Strings and comments are passed over; dots count only in keys.
void check_nesting(std::string_view text) {
    struct Open {
        char bracket;
        std::size_t key_dots;  // of the statement when it opened
    };
    std::vector<Open> open;
    std::size_t line = 1, column = 0, header_dots = 0, key_dots = 0;
    bool in_header = false, at_key = true, line_start = true;
    const auto fail_here = [&] { fail(fmt::format("recursion limit exceeded at line {} column {}", line, column)); };
    const auto check = [&] {
        if (header_dots + key_dots + open.size() > kDepthLimit) fail_here();
    };
    const auto skip_string = [&](std::size_t& i) {
        const char q = text[i];
        const bool triple = text.substr(i, 3) == std::string(3, q);
        i += triple ? 3 : 1;
        while (i < text.size()) {
            const char c = text[i];
            if (q == '"' && c == '\\') {
                i += 2;
                continue;
            }
            if (c == '\n') {
                ++line;
                if (!triple) return;
            }
            if (c == q && (!triple || text.substr(i, 3) == std::string(3, q))) {
                i += triple ? 2 : 0;
                return;
            }
            ++i;
        }
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        ++column;
        if (c == '\n') {
            ++line;
            column = 0;
            if (open.empty()) {
                key_dots = 0;
                at_key = true;
                in_header = false;
            }
            line_start = true;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r') continue;
        const bool first = line_start;
        line_start = false;
        if (c == '#') {
            while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
        } else if (c == '"' || c == '\'') {
            skip_string(i);
        } else if (c == '[' && first && open.empty()) {
            in_header = true;
            header_dots = 0;
            key_dots = 0;
            while (i + 1 < text.size() && text[i + 1] == '[') ++i;
        } else if (c == ']' && in_header) {
            in_header = false;
            while (i + 1 < text.size() && text[i + 1] == ']') ++i;
        } else if (c == '.' && in_header) {
            ++header_dots;
            check();
        } else if (c == '.' && at_key) {
            ++key_dots;
            check();
        } else if (c == '=') {
            at_key = false;
        } else if (c == '[' || c == '{') {
            open.push_back({c, key_dots});
            at_key = c == '{';
            check();
        } else if ((c == ']' || c == '}') && !open.empty()) {
            key_dots = open.back().key_dots;
            open.pop_back();
            at_key = false;
        } else if (c == ',' && !open.empty()) {
            at_key = open.back().bracket == '{';
            if (at_key) key_dots = open.back().key_dots;
        }
    }
}

}  // namespace

TomlSelector parse_toml_selector(const toml::table& document) {
    std::optional<std::string> tokenizer_json;
    std::optional<TomlModelSelected> model;
    std::optional<SpeculativeTomlModelSelected> speculative;
    std::optional<AnyMoeTomlModelSelected> anymoe;
    for (const auto& [k, v] : document) {
        const std::string_view key = k.str();
        if (key == "tokenizer_json") tokenizer_json = read_plain<std::string>(v);
        else if (key == "model") model = read_model(v);
        else if (key == "speculative") speculative = read_speculative(v);
        else if (key == "anymoe") anymoe = read_anymoe(v);
    }
    if (!model) fail("missing field `model`");
    return {std::move(tokenizer_json), std::move(*model), std::move(speculative), std::move(anymoe)};
}

TomlSelector read_toml_selector_file(const std::string& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) fail("Could not load toml selector file at " + path);
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    if (!in || in.bad() || !valid_utf8(text.str())) fail("Could not load toml selector file at " + path);
    check_nesting(text.str());
    toml::table document;
    try {
        document = toml::parse(text.str(), std::string_view(path));
    } catch (const toml::parse_error& e) {
        fail(fmt::format("{} at line {} column {}", e.description(), e.source().begin.line, e.source().begin.column));
    }
    return parse_toml_selector(document);
}

}  // namespace velto_nimbrel_core::toml_selector
