#include "velto-nimbrel-core/matformer/matformer.hpp"

#include "platform/base/error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace velto_nimbrel_core::matformer {

namespace {

[[noreturn]] void fail(const std::string& message, const std::string& cause = {}) {
    throw base::Error(cause.empty() ? message : message + ": " + cause);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Unsigned decimal with an optional leading "+"; the standard failure texts.
std::uint64_t parse_u64(std::string_view s) {
    if (s.empty()) throw base::Error("cannot parse integer from empty string");
    if (s.front() == '+') s.remove_prefix(1);
    if (s.empty()) throw base::Error("invalid digit found in string");
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') throw base::Error("invalid digit found in string");
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) throw base::Error("number too large to fit in target type");
        v = v * 10 + d;
    }
    return v;
}

std::string without_underscores(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c != '_') out.push_back(c);
    return out;
}

std::vector<std::string_view> split_commas(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = s.find(',', start);
        out.push_back(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) return out;
        start = comma + 1;
    }
}

std::uint64_t evaluate(std::string_view element) {
    const std::string_view e = trim(element);
    try {
        return parse_u64(without_underscores(e));
    } catch (const base::Error&) {
    }
    if (e.find('*') == std::string_view::npos) fail(fmt::format("Unsupported expression format: {}", e));
    const auto parts = [&] {
        std::vector<std::string_view> p;
        std::size_t start = 0;
        for (std::size_t star; (star = e.find('*', start)) != std::string_view::npos; start = star + 1)
            p.push_back(e.substr(start, star - start));
        p.push_back(e.substr(start));
        return p;
    }();
    if (parts.size() != 2) fail(fmt::format("Invalid multiplication expression: {}", e));
    std::uint64_t left = 0, right = 0;
    try {
        left = parse_u64(without_underscores(trim(parts[0])));
    } catch (const base::Error& err) {
        fail(fmt::format("Failed to parse left operand: {}", parts[0]), err.what());
    }
    try {
        right = parse_u64(trim(parts[1]));
    } catch (const base::Error& err) {
        fail(fmt::format("Failed to parse right operand: {}", parts[1]), err.what());
    }
    return left * right;
}

// The text between the brackets, or nothing when the cell is not bracketed.
std::optional<std::string_view> bracketed(std::string_view cell) {
    const std::string_view t = trim(cell);
    if (t.size() < 2 || t.front() != '[' || t.back() != ']') return std::nullopt;
    return t.substr(1, t.size() - 2);
}

// One CSV record (RFC 4180 quoting); false at the end of the input.
bool read_record(std::istream& in, std::vector<std::string>& fields) {
    fields.clear();
    std::string field;
    bool quoted = false, any = false;
    for (int ch; (ch = in.get()) != EOF;) {
        any = true;
        const char c = static_cast<char>(ch);
        if (quoted) {
            if (c == '"') {
                if (in.peek() == '"') {
                    in.get();
                    field.push_back('"');
                } else {
                    quoted = false;
                }
            } else {
                field.push_back(c);
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            fields.push_back(std::move(field));
            field.clear();
        } else if (c == '\n') {
            if (!field.empty() && field.back() == '\r') field.pop_back();
            fields.push_back(std::move(field));
            return true;
        } else {
            field.push_back(c);
        }
    }
    if (quoted) throw base::Error("unterminated quoted field");
    if (!any) return false;
    fields.push_back(std::move(field));
    return true;
}

const char* const kRequired[] = {"name", "# Layers", "# Effective Params (B)", "MMLU PT accuracy", "FFN Hidden Dims"};

std::uint32_t parse_layers_count(const std::string& s) {
    std::uint64_t v = 0;
    if (s.size() > 2 && s[0] == '0' && s[1] == 'x') {
        std::size_t used = 0;
        v = std::stoull(s.substr(2), &used, 16);
        if (used != s.size() - 2) throw base::Error("invalid digit found in string");
    } else {
        v = parse_u64(s);
    }
    if (v > UINT32_MAX) throw base::Error("number too large to fit in target type");
    return static_cast<std::uint32_t>(v);
}

double parse_double(const std::string& s) {
    if (s.empty() || is_space(s.front())) throw base::Error("invalid float literal");
    std::size_t used = 0;
    double v = 0;
    try {
        v = std::stod(s, &used);
    } catch (const std::exception&) {
        throw base::Error("invalid float literal");
    }
    if (used != s.size()) throw base::Error("invalid float literal");
    return v;
}

}  // namespace

std::vector<std::uint64_t> parse_ffn_hidden_dims(std::string_view cell) {
    const auto inner = bracketed(cell);
    if (!inner) fail("FFN hidden dims must be enclosed in brackets");
    std::vector<std::uint64_t> out;
    for (std::string_view element : split_commas(*inner)) {
        try {
            out.push_back(evaluate(element));
        } catch (const base::Error& err) {
            fail(fmt::format("Failed to evaluate expression: {}", element), err.what());
        }
    }
    return out;
}

std::vector<std::uint64_t> parse_layers_skipped(std::string_view cell) {
    const auto inner = bracketed(cell);
    if (!inner) fail("Layers skipped must be enclosed in brackets");
    std::vector<std::uint64_t> out;
    for (std::string_view element : split_commas(*inner)) {
        try {
            out.push_back(parse_u64(trim(element)));
        } catch (const base::Error& err) {
            fail(fmt::format("Failed to parse layer number: {}", element), err.what());
        }
    }
    return out;
}

MatformerSlicingTable read_matformer_slicing_csv(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail(fmt::format("Failed to open matformer config file: {:?}", path.string()), std::strerror(errno));
    MatformerSlicingTable table;
    std::vector<std::string> header, row;
    if (!read_record(in, header)) return table;
    std::map<std::string, std::size_t> column;
    for (std::size_t i = 0; i < header.size(); ++i)
        if (!column.emplace(header[i], i).second) {
            // A duplicated column is only refused once a row is read.
            column[header[i]] = SIZE_MAX;
        }
    for (std::size_t line = 2;; ++line) {
        std::string name;
        MatformerSlice slice;
        std::optional<std::string> ffn, skipped;
        try {
            if (!read_record(in, row)) break;
            if (row.size() != header.size())
                throw base::Error(fmt::format("found record with {} fields, but the previous record has {} fields",
                                              row.size(), header.size()));
            auto cell = [&](const char* key) -> const std::string& {
                const auto it = column.find(key);
                if (it == column.end()) throw base::Error(fmt::format("missing field `{}`", key));
                if (it->second == SIZE_MAX) throw base::Error(fmt::format("duplicate field `{}`", key));
                return row[it->second];
            };
            for (const char* key : kRequired) cell(key);
            name = cell("name");
            parse_layers_count(cell("# Layers"));
            slice.effective_params = parse_double(cell("# Effective Params (B)"));
            ffn = cell("FFN Hidden Dims");
            if (column.count("Layers Skipped")) skipped = cell("Layers Skipped");
        } catch (const base::Error& err) {
            fail(fmt::format("Failed to parse CSV record (line {})", line), err.what());
        }
        try {
            slice.ffn_hidden_dims = parse_ffn_hidden_dims(*ffn);
        } catch (const base::Error& err) {
            fail(fmt::format("Failed to parse FFN hidden dims for {}", name), err.what());
        }
        if (skipped && !skipped->empty()) {
            try {
                slice.layers_skipped = parse_layers_skipped(*skipped);
            } catch (const base::Error& err) {
                fail(fmt::format("Failed to parse layers skipped for {}", name), err.what());
            }
        }
        table.insert_or_assign(name, std::move(slice));
    }
    return table;
}

}  // namespace velto_nimbrel_core::matformer
