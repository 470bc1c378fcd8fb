#include "platform/json/error.hpp"

#include <fmt/format.h>

namespace json {

namespace {
std::string display(const std::string& message, std::uint64_t line, std::uint64_t column) {
    if (line == 0) return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}
}  // namespace

Error::Error(std::string message, std::uint64_t line, std::uint64_t column)
    : base::Error(display(message, line, column)),
      message_(std::move(message)),
      line_(line),
      column_(column) {}

}  // namespace json
