#include "platform/constraint/grammar.hpp"
#include "platform/base/error.hpp"
namespace constraint::detail {
void compile_lark(GrammarBuilder&, std::uint32_t, Symbol, std::string_view, const TokenEnvironment&, const EntryResolver&) {
    throw base::Error("Lark grammars are not supported yet");
}
}
