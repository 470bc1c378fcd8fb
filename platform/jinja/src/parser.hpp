#pragma once
// Turns template source into a Program, or fails with a syntax error that
// names the line and column.

#include "platform/jinja/src/ast.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace jinja::ast {

struct ParseOptions {
    bool trim_blocks = false;
    bool lstrip_blocks = false;
    bool keep_trailing_newline = false;
};

std::unique_ptr<Program> parse(std::string_view source, std::string name, const ParseOptions& options);

}  // namespace jinja::ast
