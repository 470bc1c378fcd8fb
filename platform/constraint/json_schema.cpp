#include "platform/constraint/grammar.hpp"
#include "platform/base/error.hpp"
namespace constraint::detail {
void compile_json_schema(GrammarBuilder&, std::uint32_t, Symbol, std::string_view, const ParserLimits&) {
    throw base::Error("JSON schemas are not supported yet");
}
}
