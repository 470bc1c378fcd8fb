#include "platform/base/error.hpp"
#include "platform/tokenizers/internal/components.hpp"
#include "platform/tokenizers/byte_level.hpp"
#include "platform/tokenizers/internal/unicode.hpp"

#include <algorithm>

namespace tokenizers::detail {

void json_fail(const std::string& where, std::string_view problem) {
    base::fail("invalid tokenizer: {}: {}", where.empty() ? "top level" : where, problem);
}

void json_check_depth(const std::string& where) {
    constexpr std::size_t kMaxDepth = 64;
    if (static_cast<std::size_t>(std::count(where.begin(), where.end(), '[')) > kMaxDepth) {
        json_fail(where.substr(0, 80) + "...", fmt::format("components nested more than {} deep", kMaxDepth));
    }
}

namespace {
const char* type_name(const Json& j) { return j.type_name(); }
}  // namespace

const Json* json_optional(const Json& j, const char* key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
}

const Json& json_field(const Json& j, const char* key, const std::string& where) {
    if (!j.is_object()) json_fail(where, fmt::format("expected an object, found {}", type_name(j)));
    auto it = j.find(key);
    if (it == j.end()) json_fail(where, fmt::format("missing field \"{}\"", key));
    return *it;
}

std::string json_string(const Json& j, const char* key, const std::string& where) {
    const Json& v = json_field(j, key, where);
    if (!v.is_string()) json_fail(where, fmt::format("\"{}\" must be a string, found {}", key, type_name(v)));
    return v.get<std::string>();
}

std::string json_string_or(const Json& j, const char* key, const std::string& where, std::string fallback) {
    const Json* v = json_optional(j, key);
    if (!v) return fallback;
    if (!v->is_string()) json_fail(where, fmt::format("\"{}\" must be a string, found {}", key, type_name(*v)));
    return v->get<std::string>();
}

bool json_bool_or(const Json& j, const char* key, const std::string& where, bool fallback) {
    const Json* v = json_optional(j, key);
    if (!v) return fallback;
    if (!v->is_boolean()) json_fail(where, fmt::format("\"{}\" must be true or false, found {}", key, type_name(*v)));
    return v->get<bool>();
}

std::uint64_t json_uint(const Json& j, const std::string& where) {
    if (j.is_number_unsigned()) return j.get<std::uint64_t>();
    if (j.is_number_integer() && j.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(j.get<std::int64_t>());
    json_fail(where, fmt::format("expected an unsigned integer, found {}", j.is_number() ? j.dump() : type_name(j)));
}

std::uint64_t json_uint_or(const Json& j, const char* key, const std::string& where, std::uint64_t fallback) {
    const Json* v = json_optional(j, key);
    if (!v) return fallback;
    return json_uint(*v, where + "." + key);
}

char32_t json_char(const Json& j, const char* key, const std::string& where, char32_t fallback) {
    const Json* v = json_optional(j, key);
    if (!v) return fallback;
    if (!v->is_string()) json_fail(where, fmt::format("\"{}\" must be a one-character string", key));
    const auto& s = v->get_ref<const std::string&>();
    std::size_t pos = 0;
    if (s.empty()) json_fail(where, fmt::format("\"{}\" must be a one-character string, found \"\"", key));
    char32_t c = next_char(s, pos);
    if (pos != s.size()) json_fail(where, fmt::format("\"{}\" must be a one-character string, found \"{}\"", key, s));
    return c;
}

Pattern json_pattern(const Json& j, const std::string& where) {
    if (j.is_string()) return Pattern::string(j.get<std::string>());
    if (j.is_object()) {
        if (const Json* s = json_optional(j, "String"); s && s->is_string()) return Pattern::string(s->get<std::string>());
        if (const Json* r = json_optional(j, "Regex"); r && r->is_string()) return Pattern::regex(r->get<std::string>());
    }
    json_fail(where, "\"pattern\" must be {\"String\": text} or {\"Regex\": expression}");
}

OJson pattern_to_json(const Pattern& p) {
    OJson j = OJson::object();
    j[p.kind == Pattern::Kind::String ? "String" : "Regex"] = p.text;
    return j;
}

SplitBehavior split_behavior_from_json(const Json& j, const std::string& where) {
    if (j.is_string()) {
        const auto& s = j.get_ref<const std::string&>();
        if (s == "Removed") return SplitBehavior::Removed;
        if (s == "Isolated") return SplitBehavior::Isolated;
        if (s == "MergedWithPrevious") return SplitBehavior::MergedWithPrevious;
        if (s == "MergedWithNext") return SplitBehavior::MergedWithNext;
        if (s == "Contiguous") return SplitBehavior::Contiguous;
    }
    json_fail(where, fmt::format("unknown split behavior {}", j.dump()));
}

const char* split_behavior_name(SplitBehavior b) {
    switch (b) {
        case SplitBehavior::Removed: return "Removed";
        case SplitBehavior::Isolated: return "Isolated";
        case SplitBehavior::MergedWithPrevious: return "MergedWithPrevious";
        case SplitBehavior::MergedWithNext: return "MergedWithNext";
        case SplitBehavior::Contiguous: return "Contiguous";
    }
    return "Isolated";
}

PrependScheme prepend_scheme_from_json(const Json& j, const std::string& where) {
    if (j.is_string()) {
        const auto& s = j.get_ref<const std::string&>();
        if (s == "always") return PrependScheme::Always;
        if (s == "never") return PrependScheme::Never;
        if (s == "first") return PrependScheme::First;
    }
    json_fail(where, fmt::format("unknown prepend_scheme {}", j.dump()));
}

const char* prepend_scheme_name(PrependScheme s) {
    switch (s) {
        case PrependScheme::Always: return "always";
        case PrependScheme::Never: return "never";
        case PrependScheme::First: return "first";
    }
    return "always";
}

namespace {
struct ByteTable {
    std::string chars[256];
    int inverse[0x200];
    ByteTable() {
        std::fill(std::begin(inverse), std::end(inverse), -1);
        int next = 256;
        for (int b = 0; b < 256; ++b) {
            bool same = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
            char32_t c = same ? static_cast<char32_t>(b) : static_cast<char32_t>(next++);
            chars[b] = utf8(c);
            inverse[c] = b;
        }
    }
};
const ByteTable& byte_table() {
    static const ByteTable table;
    return table;
}
}  // namespace

const std::string& byte_char(unsigned char b) { return byte_table().chars[b]; }

int char_byte(char32_t c) { return c < 0x200 ? byte_table().inverse[c] : -1; }

std::string wordpiece_cleanup(std::string text) {
    static const std::pair<const char*, const char*> rules[] = {
        {" .", "."},     {" ?", "?"},       {" !", "!"},   {" ,", ","},     {" ' ", "'"},   {" n't", "n't"},
        {" 'm", "'m"},   {" do not", " don't"}, {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"},
    };
    for (auto [from, to] : rules) {
        std::string_view f(from);
        if (text.find(f) == std::string::npos) continue;
        std::string out;
        std::size_t prev = 0, pos;
        while ((pos = text.find(f, prev)) != std::string::npos) {
            out.append(text, prev, pos - prev);
            out.append(to);
            prev = pos + f.size();
        }
        out.append(text, prev);
        text = std::move(out);
    }
    return text;
}

}  // namespace tokenizers::detail

namespace tokenizers {

const std::string& byte_level_char(unsigned char b) { return detail::byte_char(b); }

int byte_level_byte(char32_t c) { return detail::char_byte(c); }

}  // namespace tokenizers
