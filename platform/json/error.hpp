#pragma once
// The one error of JSON reading: a message and, for text and stream input, a
// line and a column. `what()` is the display text: the message alone when
// there is no position (line 0), else the message followed by
// " at line L column C".

#include "platform/base/error.hpp"

#include <cstdint>
#include <string>

namespace json {

class Error : public base::Error {
public:
    explicit Error(std::string message, std::uint64_t line = 0, std::uint64_t column = 0);

    const std::string& message() const { return message_; }
    std::uint64_t line() const { return line_; }
    std::uint64_t column() const { return column_; }
    bool has_position() const { return line_ != 0; }

private:
    std::string message_;
    std::uint64_t line_;
    std::uint64_t column_;
};

}  // namespace json
