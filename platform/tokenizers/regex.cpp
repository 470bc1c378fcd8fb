#include "platform/tokenizers/internal/regex.hpp"

#include "platform/base/error.hpp"
#include "platform/tokenizers/internal/unicode.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace tokenizers::detail {

namespace {

// Each thread keeps one JIT stack large enough for long runs of white space.
struct JitStack {
    pcre2_jit_stack* stack = nullptr;
    pcre2_match_context* context = nullptr;
    JitStack() {
        stack = pcre2_jit_stack_create(64 * 1024, 8 * 1024 * 1024, nullptr);
        context = pcre2_match_context_create(nullptr);
        if (stack && context) pcre2_jit_stack_assign(context, nullptr, stack);
    }
    ~JitStack() {
        if (context) pcre2_match_context_free(context);
        if (stack) pcre2_jit_stack_free(stack);
    }
};

pcre2_match_context* thread_match_context() {
    thread_local JitStack jit;
    return jit.context;
}

std::string pcre2_message(int code) {
    PCRE2_UCHAR buffer[256];
    int n = pcre2_get_error_message(code, buffer, sizeof(buffer));
    if (n < 0) return fmt::format("error {}", code);
    return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

// The expressions in tokenizer files are written for a regex engine whose \s
// also covers U+0085 (NEL) and whose \w covers marks, all numbers and
// connector punctuation; PCRE2's classes are narrower, so they are widened.
constexpr const char* kWord = "\\p{L}\\p{M}\\p{N}\\p{Pc}";
std::string adapt_pattern(std::string_view p) {
    std::string out;
    out.reserve(p.size() + 16);
    bool in_class = false;
    for (std::size_t i = 0; i < p.size(); ++i) {
        char c = p[i];
        if (c == '\\' && i + 1 < p.size()) {
            char n = p[i + 1];
            if (n == 's') {
                out += in_class ? "\\s\\x{85}" : "[\\s\\x{85}]";
            } else if (n == 'S' && !in_class) {
                out += "[^\\s\\x{85}]";
            } else if (n == 'w') {
                out += in_class ? kWord : "[" + std::string(kWord) + "]";
            } else if (n == 'W' && !in_class) {
                out += "[^" + std::string(kWord) + "]";
            } else {
                out += c;
                out += n;
            }
            ++i;
            continue;
        }
        if (!in_class && c == '[') {
            in_class = true;
            out += c;
            // A ']' right after '[' or '[^' is a literal.
            if (i + 1 < p.size() && p[i + 1] == '^') {
                out += '^';
                ++i;
            }
            if (i + 1 < p.size() && p[i + 1] == ']') {
                out += ']';
                ++i;
            }
            continue;
        }
        if (in_class && c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
            auto end = p.find(":]", i + 2);
            if (end != std::string_view::npos) {
                out.append(p.substr(i, end + 2 - i));
                i = end + 1;
                continue;
            }
        }
        if (in_class && c == ']') in_class = false;
        out += c;
    }
    return out;
}

}  // namespace

struct Matcher::Compiled {
    pcre2_code* code = nullptr;
    ~Compiled() {
        if (code) pcre2_code_free(code);
    }
};

Matcher::Matcher(const Pattern& pattern) : pattern_(pattern) {
    if (pattern.kind == Pattern::Kind::String) return;
    std::string adapted = adapt_pattern(pattern.text);
    int error = 0;
    PCRE2_SIZE offset = 0;
    auto compiled = std::make_shared<Compiled>();
    compiled->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(adapted.data()), adapted.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_NO_UTF_CHECK, &error, &offset, nullptr);
    if (!compiled->code) {
        base::fail("invalid regular expression {:?} at offset {}: {}", pattern.text, offset, pcre2_message(error));
    }
    pcre2_jit_compile(compiled->code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter on failure
    compiled_ = std::move(compiled);
}

void Matcher::find_all(std::string_view text, std::vector<Span>& out) const {
    out.clear();
    if (!compiled_) {
        const std::string& needle = pattern_.text;
        if (needle.empty()) return;
        std::size_t pos = 0;
        while ((pos = text.find(needle, pos)) != std::string_view::npos) {
            out.emplace_back(pos, pos + needle.size());
            pos += needle.size();
        }
        return;
    }
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(compiled_->code, nullptr);
    if (!data) base::fail("out of memory for a regular-expression match");
    pcre2_match_context* context = thread_match_context();
    auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    std::size_t start = 0;
    std::uint32_t flags = PCRE2_NO_UTF_CHECK;
    while (start <= text.size()) {
        int rc = pcre2_match(compiled_->code, subject, text.size(), start, flags, data, context);
        if (rc == PCRE2_ERROR_NOMATCH) {
            if (flags & PCRE2_NOTEMPTY_ATSTART) {
                // No non-empty match here: step one character past the empty one.
                if (start >= text.size()) break;
                start += utf8_len(static_cast<unsigned char>(text[start]));
                flags = PCRE2_NO_UTF_CHECK;
                continue;
            }
            break;
        }
        if (rc < 0) {
            pcre2_match_data_free(data);
            base::fail("regular-expression match failed for {:?}: {}", pattern_.text, pcre2_message(rc));
        }
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
        std::size_t s = ov[0], e = ov[1];
        out.emplace_back(s, e);
        start = e;
        flags = PCRE2_NO_UTF_CHECK | (s == e ? PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED : 0);
    }
    pcre2_match_data_free(data);
}

std::string Matcher::replace_all(std::string_view text, std::string_view content) const {
    std::vector<Span> spans;
    find_all(text, spans);
    std::string out;
    out.reserve(text.size());
    std::size_t prev = 0;
    for (auto [s, e] : spans) {
        out.append(text.substr(prev, s - prev));
        out.append(content);
        prev = e;
    }
    out.append(text.substr(prev));
    return out;
}

}  // namespace tokenizers::detail
