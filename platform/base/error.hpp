#pragma once
// Failures and broken invariants.
//
// A failure is a `base::Error` carrying the system's English message; it is
// caught only where the system turns it into a value. A broken invariant is a
// `base::Panic`: it ends the thread or task that hit it and nothing catches it
// to carry on.

#include <fmt/format.h>

#include <stdexcept>
#include <string>

namespace base {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
    explicit Error(const char* message) : std::runtime_error(message) {}
};

class Panic : public std::logic_error {
public:
    explicit Panic(const std::string& message) : std::logic_error(message) {}
};

[[noreturn]] void panic(const std::string& message);

// Throws `Error` with a {fmt}-formatted message.
template <typename... Args>
[[noreturn]] void fail(fmt::format_string<Args...> format, Args&&... args) {
    throw Error(fmt::format(format, std::forward<Args>(args)...));
}

// Panics with a {fmt}-formatted message.
template <typename... Args>
[[noreturn]] void panicf(fmt::format_string<Args...> format, Args&&... args) {
    panic(fmt::format(format, std::forward<Args>(args)...));
}

// The message of the exception currently being handled, for catch-all sites.
std::string current_exception_message();

}  // namespace base
