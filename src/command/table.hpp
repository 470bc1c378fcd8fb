#pragma once
// The command table: every command the page may call, by its whole name, with
// its mode (synchronous on the thread that delivered the call, or a task on
// the runtime), its arguments in decoding order and its body.
//
// All names are in the table from the start (command_table.cpp); a name
// without a body answers "<name> is not available yet". A command group
// plugs its bodies in from its own file, in its registration function
// (declared in groups.hpp, called once when the table is built):
//
//     void register_settings_commands(CommandTable& table) {
//         table.implement("get_environment", [](Call& call) {
//             auto env = current_environment(call.app);
//             return env ? Reply::text(environment_name(*env)) : Reply::null();
//         });
//     }
//
// Before a body runs, the dispatch decodes the arguments that the table lists,
// in order; the first that fails answers the shell's argument error and the
// body does not run. The body reads the values through `call.args` (the same
// readers: `call.args.string("username")`, `i32`, `optional_i64`, ...), which
// then cannot fail. A record argument is only checked for presence: its body
// reads it (`call.args.json("artwork")`) and reports its reader's fault with
// `call.args.fail("artwork", cause)`.
//
// A body answers a Reply; an exception it throws (base::Error and the like)
// answers its message as a JSON string, except a base::Panic, which ends the
// call unanswered (the shell then rejects it). Asynchronous bodies may block (network, files): each call runs
// on a task of its own.

#include "platform/shell/app.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::command {

enum class Mode { Sync, Async };

enum class ArgType {
    String,
    OptionalString,
    I32,
    I64,
    OptionalI64,
    OptionalBool,
    Preset,       // optional: one of the five prompt-enhancer presets
    Environment,  // "development" or "production"
    VoteType,     // "up" or "down"
    Record,       // a JSON value read by the body's record reader
};

struct ArgSpec {
    std::string_view key;
    ArgType type;
};

// The prompt-enhancer presets, in their fixed order.
inline constexpr std::string_view kPresetNames[] = {"gemma_e2b", "gemma_e4b", "phi35_mini", "qwen25_3b",
                                                   "qwen25_1_5b"};

// What a body answers: a JSON value (the call resolves) or a JSON error value
// (it rejects).
struct Reply {
    bool ok = true;
    std::string json = "null";

    static Reply null() { return {}; }
    static Reply value(std::string json) { return {true, std::move(json)}; }
    static Reply text(std::string_view text);
    static Reply boolean(bool b) { return {true, b ? "true" : "false"}; }
    static Reply error(std::string json) { return {false, std::move(json)}; }
    static Reply error_text(std::string_view message);
};

// One call as a body sees it.
struct Call {
    std::string_view command;
    shell::AppHandle app;
    const shell::Args& args;
};

using Body = std::function<Reply(Call& call)>;

struct CommandEntry {
    std::string_view name;
    Mode mode;
    std::vector<ArgSpec> args;
    Body body;  // empty: not available yet
};

class CommandTable {
public:
    // The table of every command with no bodies plugged in.
    static CommandTable with_all_commands();

    // Gives the command `name` its body; panics for a name that is not in the
    // table, so that a misspelt registration fails at start.
    void implement(std::string_view name, Body body);

    // The entry of exactly `name` (case-sensitive, whole name), or nullptr.
    const CommandEntry* find(std::string_view name) const;
    const std::vector<CommandEntry>& entries() const { return entries_; }

    // Answers the call (synchronous command) or starts its task (asynchronous
    // command) and returns true; false for a name that is not in the table,
    // leaving the call to the shell.
    bool dispatch(shell::Invocation&& call) const;

private:
    void add(std::string_view name, Mode mode, std::vector<ArgSpec> args);
    std::vector<CommandEntry> entries_;
    // Entries by name length (every name has 8 to 35 bytes).
    std::vector<std::vector<std::uint8_t>> by_length_;
};

// Runs one call of `entry` on this thread: decodes its arguments, runs its
// body, answers.
void run_command(const CommandEntry& entry, shell::Invocation& call);

// The application's table, with every group's bodies, built once.
const CommandTable& command_table();

// The shell's command handler.
bool command_dispatch(shell::Invocation&& call);

}  // namespace app_lib::command
