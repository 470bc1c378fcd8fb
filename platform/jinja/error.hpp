#pragma once
// Errors of the template engine: a kind, a detail, where in the template it
// happened, and an optional cause.

#include "platform/base/error.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace jinja {

enum class ErrorKind {
    Syntax,            // the template does not parse
    Undefined,         // an undefined value was used where a real one is needed
    InvalidOperation,  // a type error, a failed operation, raise_exception
    TooManyArguments,
    MissingArgument,
    UnknownFilter,
    UnknownTest,
    UnknownFunction,
    UnknownMethod,
    BadSerialization,  // tojson met a value without a JSON form
    LimitExceeded,     // loop iterations, recursion depth, output size, nesting
};

// "syntax error", "invalid operation", ...
std::string_view kind_name(ErrorKind kind);

class Error : public base::Error {
public:
    Error(ErrorKind kind, std::string detail, std::shared_ptr<const Error> cause = nullptr);

    ErrorKind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    // Where it happened; empty name and line 0 while unknown.
    const std::string& template_name() const { return template_name_; }
    int line() const { return line_; }
    int column() const { return column_; }  // 0 unless the parser knows it
    bool has_location() const { return line_ > 0; }
    const Error* cause() const { return cause_.get(); }

    // The same error placed at a position of a template.
    Error located(std::string template_name, int line, int column = 0) const;

private:
    Error(ErrorKind kind, std::string detail, std::shared_ptr<const Error> cause, std::string template_name, int line,
          int column);

    ErrorKind kind_;
    std::string detail_;
    std::shared_ptr<const Error> cause_;
    std::string template_name_;
    int line_ = 0;
    int column_ = 0;
};

}  // namespace jinja
