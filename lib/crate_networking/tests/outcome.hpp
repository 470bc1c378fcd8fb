#pragma once
// Reading a record and writing it back, as one comparable text.

#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace outcome {

// "ok " + the record written back, or the reader's error text.
template <class T> std::string of(std::string_view input) {
    try {
        return "ok " + json::write(json::kind<T>(), json::read<T>(input));
    } catch (const json::Error& e) {
        return e.what();
    }
}

// The same through a whole-body reader and a writer.
template <class T>
std::string of(std::string_view input, T (*read)(std::string_view), std::string (*write)(const T&)) {
    try {
        return "ok " + write(read(input));
    } catch (const json::Error& e) {
        return e.what();
    }
}

// From a parsed value (messages without position).
template <class T> std::string of_value(const json::Value& input) {
    try {
        return "ok " + json::write(json::kind<T>(), json::from_value<T>(input));
    } catch (const json::Error& e) {
        return e.what();
    }
}

inline std::string strip_position(const std::string& s) {
    const auto at = s.rfind(" at line ");
    return at == std::string::npos ? s : s.substr(0, at);
}

struct Case {
    std::string input;
    // "ok <written>", or an error text; an error text without " at line "
    // is compared with the position left out.
    std::string expected;
};

inline void expect(const std::string& got, const Case& c) {
    if (c.expected.rfind("ok ", 0) == 0 || c.expected.find(" at line ") != std::string::npos) {
        EXPECT_EQ(got, c.expected) << "input: " << c.input;
    } else {
        EXPECT_EQ(strip_position(got), c.expected) << "input: " << c.input << "\n  full: " << got;
    }
}

template <class T> void run(const Case* begin, const Case* end) {
    for (const Case* c = begin; c != end; ++c) expect(of<T>(c->input), *c);
}

}  // namespace outcome
