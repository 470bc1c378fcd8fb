#pragma once
// Turns template source into a Program, or fails with a syntax error that
// names the line and column.

#include "platform/jinja/src/ast.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace jinja::ast {

struct ParseOptions {
    bool trim_blocks = false;
    bool lstrip_blocks = false;
    bool keep_trailing_newline = false;
    // Filters and tests are checked while parsing, so a misspelt name fails
    // even in a branch that never runs.
    std::function<bool(std::string_view)> has_filter;
    std::function<bool(std::string_view)> has_test;
};

std::unique_ptr<Program> parse(std::string_view source, std::string name, const ParseOptions& options);

}  // namespace jinja::ast
