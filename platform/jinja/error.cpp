#include "platform/jinja/error.hpp"

#include <fmt/format.h>

namespace jinja {

std::string_view kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Syntax: return "syntax error";
        case ErrorKind::Undefined: return "undefined value";
        case ErrorKind::InvalidOperation: return "invalid operation";
        case ErrorKind::TooManyArguments: return "too many arguments";
        case ErrorKind::MissingArgument: return "missing argument";
        case ErrorKind::UnknownFilter: return "unknown filter";
        case ErrorKind::UnknownTest: return "unknown test";
        case ErrorKind::UnknownFunction: return "unknown function";
        case ErrorKind::UnknownMethod: return "unknown method";
        case ErrorKind::BadSerialization: return "bad serialization";
        case ErrorKind::LimitExceeded: return "limit exceeded";
    }
    return "error";
}

namespace {

std::string describe(ErrorKind kind, const std::string& detail, const Error* cause, const std::string& name, int line,
                     int column) {
    std::string text = fmt::format("{}: {}", kind_name(kind), detail);
    if (line > 0) {
        if (column > 0) {
            text += fmt::format(" (in {}:{}:{})", name, line, column);
        } else {
            text += fmt::format(" (in {}:{})", name, line);
        }
    }
    for (const Error* c = cause; c != nullptr; c = c->cause()) {
        text += fmt::format("; caused by {}: {}", kind_name(c->kind()), c->detail());
    }
    return text;
}

}  // namespace

Error::Error(ErrorKind kind, std::string detail, std::shared_ptr<const Error> cause)
    : Error(kind, std::move(detail), std::move(cause), std::string(), 0, 0) {}

Error::Error(ErrorKind kind, std::string detail, std::shared_ptr<const Error> cause, std::string template_name,
             int line, int column)
    : base::Error(describe(kind, detail, cause.get(), template_name, line, column)),
      kind_(kind),
      detail_(std::move(detail)),
      cause_(std::move(cause)),
      template_name_(std::move(template_name)),
      line_(line),
      column_(column) {}

Error Error::located(std::string template_name, int line, int column) const {
    return Error(kind_, detail_, cause_, std::move(template_name), line, column);
}

}  // namespace jinja
