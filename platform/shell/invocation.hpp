#pragma once
// One call from a page: a command name with its JSON arguments, answered
// exactly once with a JSON value (the promise resolves) or a JSON error value
// (it rejects). Arguments and answers travel as JSON text.

#include "platform/base/error.hpp"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

class AppHandle;

namespace detail {
struct Call;
}

// Where a call came from.
struct CallSource {
    std::string window_label;
    std::string url;     // the page's address when it called
    bool local = false;  // a page of the application's own origin
};

struct Answer {
    bool ok = false;
    std::string json;  // the value, or the error value
};

class Invocation {
public:
    explicit Invocation(std::unique_ptr<detail::Call> call);
    Invocation(Invocation&&) noexcept;
    Invocation& operator=(Invocation&&) noexcept;
    // An invocation dropped without an answer rejects its call, so that no
    // promise waits for ever.
    ~Invocation();

    const std::string& command() const;
    // The page sent raw bytes instead of an argument object.
    bool has_bytes_payload() const;
    // The argument object as JSON text ("{}" when the page sent none), or the bytes.
    const std::string& payload() const;
    const CallSource& source() const;
    AppHandle app() const;

    // Each answers the call; only the first answer counts. Callable from any thread.
    void resolve(std::string json);
    void reject(std::string json);
    void reject_text(std::string_view message);  // the message as a JSON string
    bool answered() const;

    // False once moved from.
    explicit operator bool() const { return call_ != nullptr; }

private:
    std::unique_ptr<detail::Call> call_;
};

// The shell's argument error: "invalid args `key` for command `name`: cause".
class ArgumentError : public base::Error {
public:
    using base::Error::Error;
};

std::string argument_error(std::string_view command, std::string_view key, std::string_view cause);

// Reads a command's arguments by key. Each reader throws ArgumentError with
// the shell's argument message; members that no reader asks for are ignored.
class Args {
public:
    explicit Args(const Invocation& call);
    Args(std::string_view command, std::string_view payload_json, bool bytes_payload = false);
    ~Args();
    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;

    std::string string(std::string_view key) const;
    std::optional<std::string> optional_string(std::string_view key) const;
    std::int32_t i32(std::string_view key) const;
    std::int64_t i64(std::string_view key) const;
    std::optional<std::int64_t> optional_i64(std::string_view key) const;
    std::optional<bool> optional_bool(std::string_view key) const;
    // A name out of a fixed list, as a unit enumeration reads it.
    std::string one_of(std::string_view key, std::initializer_list<std::string_view> names) const;
    std::optional<std::string> optional_one_of(std::string_view key,
                                               std::initializer_list<std::string_view> names) const;
    // The member as JSON text, for a record reader; the optional form gives
    // nothing for null or an absent key.
    std::string json(std::string_view key) const;
    std::optional<std::string> optional_json(std::string_view key) const;

    // Throws the argument error for `key` with a reader's own cause.
    [[noreturn]] void fail(std::string_view key, std::string_view cause) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// `text` as a JSON string literal, quotes included.
std::string json_string(std::string_view text);

}  // namespace shell
