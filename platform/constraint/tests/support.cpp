#include "platform/constraint/tests/support.hpp"

#include "platform/base/utf8.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

namespace constraint::testing {

SmallVocabulary small_vocabulary() {
    SmallVocabulary v;
    auto& tokens = v.description.tokens;
    for (int c = 0x20; c < 0x7F; ++c) tokens.push_back(std::string(1, static_cast<char>(c)));
    for (const char* t : {"\n", "\t", "ab", "abc", "bc", "ca", "aa", "aaa", "12", "123", "00", "-1", ".5", "0.",
                          "e+", "{\"", "\":", "\",", "\"}", "\": \"", "\": ", ", \"", "true", "false", "null",
                          " \"", "  ", "\n\n", "xyz", "foo", "bar", "_id", "name", "\"name\"", "ok", "}\n",
                          "\\n", "\\\"", "\\u00", "\xC3\xA9", "\xC3", "\xA9", "\xE6\x97\xA5", "\xE6\x97",
                          "\xA5", "\xE6\x97\xA5\xE6\x9C\xAC", "a\xC3", "<to", "ol_", "call>", "</", "tool_call",
                          ">", "-", "--", "T0", ":00", "Z", "@x.y"}) {
        tokens.push_back(t);
    }
    v.eos = static_cast<TokenId>(tokens.size());
    tokens.push_back("<|eos|>");
    v.tool_call = static_cast<TokenId>(tokens.size());
    tokens.push_back("<tool_call>");
    v.tool_call_end = static_cast<TokenId>(tokens.size());
    tokens.push_back("</tool_call>");
    tokens.push_back("");  // an id without a token
    v.description.special_tokens = {{v.eos, "<|eos|>"}, {v.tool_call, "<tool_call>"}};
    v.description.eos_tokens = {v.eos};
    return v;
}

std::string specials_as_text(std::string_view raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size();) {
        if (raw.substr(i, 8) == "\xFF<|eos|>") {
            out += "\xEE\x80\x80";
            i += 8;
        } else if (raw.substr(i, 12) == "\xFF<tool_call>") {
            out += "\xEE\x80\x81";
            i += 12;
        } else {
            out.push_back(raw[i++]);
        }
    }
    return out;
}

namespace {

pcre2_code* compile(const std::string& pattern, std::uint32_t options) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     PCRE2_UTF | options, &err, &offset, nullptr);
    if (!code) throw std::runtime_error(fmt::format("PCRE2 refused {}", pattern));
    return code;
}

int run(void* code, std::string_view s, std::uint32_t options) {
    auto* re = static_cast<pcre2_code*>(code);
    thread_local pcre2_match_data* md = pcre2_match_data_create(64, nullptr);
    return pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, options, md, nullptr);
}

}  // namespace

Pcre::Pcre(const std::string& pattern, bool search) {
    if (search) {
        search_ = compile(pattern, 0);
        return;
    }
    // A full match must end at the end; partial matching then reports every
    // subject that can still be extended to one.
    anchored_ = compile("(?:" + pattern + ")\\z", PCRE2_ANCHORED);
    continuations_ = {0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF};
    for (char c : pattern) {
        const int b = static_cast<unsigned char>(c);
        if (b >= 0x80 && b <= 0xBF && std::find(continuations_.begin(), continuations_.end(), b) == continuations_.end()) {
            continuations_.push_back(b);
        }
    }
    full_ = compile(pattern, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

Pcre::~Pcre() {
    for (void* p : {anchored_, full_, search_}) {
        if (p) pcre2_code_free(static_cast<pcre2_code*>(p));
    }
}

bool Pcre::full_match(std::string_view s) const {
    if (!base::utf8::is_valid(s)) return false;
    return run(full_, s, 0) >= 0;
}

bool Pcre::search(std::string_view s) const {
    if (!base::utf8::is_valid(s)) return false;
    return run(search_, s, 0) >= 0;
}

bool Pcre::partial(std::string_view s) const {
    const int rc = run(anchored_, s, PCRE2_PARTIAL_HARD);
    return rc == PCRE2_ERROR_PARTIAL || rc >= 0;
}

bool Pcre::viable_prefix(std::string_view s) const {
    const std::size_t complete = base::utf8::complete_prefix(s);
    if (!base::utf8::is_valid(s.substr(0, complete))) return false;
    if (complete == s.size()) return partial(s);
    if (complete > 0 && !partial(s.substr(0, complete))) return false;
    // Complete the final character with every continuation.
    const int need = base::utf8::sequence_length(static_cast<unsigned char>(s[complete])) -
                     static_cast<int>(s.size() - complete);
    std::string probe(s);
    std::function<bool(int)> fill = [&](int left) {
        if (left == 0) {
            if (!base::utf8::is_valid(probe)) return false;
            std::size_t at = complete;
            const char32_t cp = *base::utf8::decode(probe, at);
            if (cp >= 0xE000 && cp <= 0xE0FF) return false;
            return partial(probe);
        }
        for (int b : continuations_) {
            probe.push_back(static_cast<char>(b));
            const bool ok = fill(left - 1);
            probe.pop_back();
            if (ok) return true;
        }
        return false;
    };
    return fill(need);
}

std::string check_mask(const TokenEnvironment& env, const TokenMask& mask, const std::string& prefix,
                       const std::function<bool(const std::string&)>& viable,
                       const std::function<bool(const std::string&)>& complete) {
    if (mask.size != env.vocab_size()) return "mask size differs from the vocabulary";
    const bool done = complete(prefix);
    for (TokenId t = 0; t < env.vocab_size(); ++t) {
        bool want;
        if (env.is_eos(t)) {
            want = done;
        } else {
            std::string_view bytes = env.token_bytes(t);
            want = !bytes.empty() && viable(prefix + std::string(bytes));
        }
        if (mask.allowed(t) != want) {
            return fmt::format("after {:?}: token {} {:?} is {} but should be {}", prefix, t,
                               std::string(env.token_bytes(t)), mask.allowed(t) ? "allowed" : "refused",
                               want ? "allowed" : "refused");
        }
    }
    return {};
}

Walk random_walk(Matcher& m, const TokenEnvironment& env, std::mt19937& rng, std::size_t max_tokens,
                 double eos_bias) {
    Walk w;
    std::uniform_real_distribution<double> coin(0, 1);
    for (std::size_t step = 0; step < max_tokens; ++step) {
        TokenMask mask = m.compute_mask();
        std::vector<TokenId> allowed = mask.allowed_tokens();
        std::vector<TokenId> content;
        bool eos_ok = false;
        for (TokenId t : allowed) {
            if (env.is_eos(t)) {
                eos_ok = true;
            } else {
                content.push_back(t);
            }
        }
        if (eos_ok && (content.empty() || coin(rng) < eos_bias)) {
            m.consume_token(env.eos_tokens()[0]);
            w.finished = true;
            return w;
        }
        if (content.empty()) return w;
        const TokenId t = content[std::uniform_int_distribution<std::size_t>(0, content.size() - 1)(rng)];
        m.consume_token(t);
        w.tokens.push_back(t);
        const TokenId one[] = {t};
        w.text += env.decode(one, true);
        if (m.is_stopped()) {
            w.finished = true;
            return w;
        }
    }
    return w;
}

void expect_matches_pcre(const ParserFactory& factory, const GrammarSet& grammar, const std::string& pattern,
                         int walks, int steps, unsigned seed) {
    const TokenEnvironment& env = *factory.environment();
    Pcre reference(pattern);
    auto viable = [&](const std::string& s) { return reference.viable_prefix(specials_as_text(s)); };
    auto complete = [&](const std::string& s) { return reference.full_match(specials_as_text(s)); };
    std::mt19937 rng(seed);
    int finished = 0;
    for (int walk = 0; walk < walks; ++walk) {
        auto m = factory.create_matcher(grammar);
        std::string raw;
        std::vector<TokenMask> masks;
        for (int step = 0; step < steps; ++step) {
            TokenMask mask = m->compute_mask();
            const std::string diff = check_mask(env, mask, raw, viable, complete);
            ASSERT_EQ(diff, "") << "walk " << walk << " step " << step;
            masks.push_back(mask);
            std::vector<TokenId> allowed = mask.allowed_tokens();
            if (allowed.empty() || m->is_stopped()) break;
            TokenId t = allowed[std::uniform_int_distribution<std::size_t>(0, allowed.size() - 1)(rng)];
            // Grammars that never stop by themselves end by an end of sequence now and then.
            if (mask.allowed(env.eos_tokens()[0]) && std::uniform_int_distribution<int>(0, 3)(rng) == 0) {
                t = env.eos_tokens()[0];
            }
            m->consume_token(t);
            if (env.is_eos(t)) {
                EXPECT_TRUE(complete(raw)) << raw;
                ++finished;
                break;
            }
            raw += env.token_bytes(t);
            if (m->is_stopped()) {
                EXPECT_TRUE(complete(raw)) << raw;
                ++finished;
                break;
            }
        }
        while (m->consumed_tokens() > 0) {
            const std::size_t n = m->consumed_tokens();
            m->rollback(1);
            ASSERT_LT(n - 1, masks.size());
            ASSERT_EQ(m->compute_mask().words, masks[n - 1].words) << "after rolling back to " << n - 1 << " tokens";
        }
    }
    EXPECT_GT(finished, 0) << "no walk reached the end of the grammar";
}

}  // namespace constraint::testing
