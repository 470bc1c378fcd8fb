#pragma once
// Shared body of the front-end fuzz targets: compile the input as one kind of
// grammar over a small vocabulary, then walk a few allowed tokens. Errors are
// fine; crashes, hangs and broken invariants are not.

#include "platform/base/error.hpp"
#include "platform/constraint/constraint.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace constraint::fuzz {

inline const ParserFactory& factory() {
    static const ParserFactory f = [] {
        VocabularyDescription v;
        for (int b = 0; b < 256; ++b) v.tokens.push_back(std::string(1, static_cast<char>(b)));
        for (const char* t : {"ab", "{\"", "\":", "\",", "true", "  ", "12", "<s>", "</s>", "\xC3\xA9"}) v.tokens.push_back(t);
        v.special_tokens = {{static_cast<TokenId>(v.tokens.size() - 3), "<s>"}, {static_cast<TokenId>(v.tokens.size() - 2), "</s>"}};
        v.eos_tokens = {static_cast<TokenId>(v.tokens.size() - 2)};
        ParserLimits limits;
        limits.max_lexer_states = 2000;
        limits.step_max_items = 20000;
        limits.max_grammar_size = 20000;
        limits.regex_fuel = 2000;
        return ParserFactory(TokenEnvironment::create(std::move(v)), limits);
    }();
    return f;
}

inline void exercise(GrammarSet set) {
    try {
        auto m = factory().create_matcher(set);
        for (int step = 0; step < 8 && !m->is_stopped(); ++step) {
            auto allowed = m->compute_mask().allowed_tokens();
            if (allowed.empty()) break;
            m->consume_token(allowed[static_cast<std::size_t>(step * 7919) % allowed.size()]);
        }
        if (m->consumed_tokens() > 0) m->rollback(1);
    } catch (const base::Error&) {
    }
}

}  // namespace constraint::fuzz
