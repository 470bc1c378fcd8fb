#include "src/command/table.hpp"

#include "platform/base/error.hpp"
#include "platform/runtime/task.hpp"

#include <fmt/format.h>

namespace app_lib::command {

namespace {

constexpr std::size_t kLongestName = 35;

// Decodes one argument by the rules of its type; throws shell::ArgumentError.
void decode(const shell::Args& args, const ArgSpec& spec) {
    switch (spec.type) {
        case ArgType::String: args.string(spec.key); return;
        case ArgType::OptionalString: args.optional_string(spec.key); return;
        case ArgType::I32: args.i32(spec.key); return;
        case ArgType::I64: args.i64(spec.key); return;
        case ArgType::OptionalI64: args.optional_i64(spec.key); return;
        case ArgType::OptionalBool: args.optional_bool(spec.key); return;
        case ArgType::Preset:
            args.optional_one_of(spec.key, {kPresetNames[0], kPresetNames[1], kPresetNames[2], kPresetNames[3],
                                            kPresetNames[4]});
            return;
        case ArgType::Environment: args.one_of(spec.key, {"development", "production"}); return;
        case ArgType::VoteType: args.one_of(spec.key, {"up", "down"}); return;
        case ArgType::Record: args.json(spec.key); return;
    }
}

Reply not_available(std::string_view name) { return Reply::error_text(fmt::format("{} is not available yet", name)); }

}  // namespace

Reply Reply::text(std::string_view text) { return {true, shell::json_string(text)}; }
Reply Reply::error_text(std::string_view message) { return {false, shell::json_string(message)}; }

void CommandTable::add(std::string_view name, Mode mode, std::vector<ArgSpec> args) {
    if (name.empty() || name.size() > kLongestName) base::panicf("command name `{}` has an unexpected length", name);
    if (find(name)) base::panicf("command `{}` is listed twice", name);
    if (by_length_.empty()) by_length_.resize(kLongestName + 1);
    by_length_[name.size()].push_back(static_cast<std::uint8_t>(entries_.size()));
    entries_.push_back({name, mode, std::move(args), {}});
}

void CommandTable::implement(std::string_view name, Body body) {
    for (CommandEntry& e : entries_) {
        if (e.name != name) continue;
        e.body = std::move(body);
        return;
    }
    base::panicf("command `{}` is not in the command table", name);
}

const CommandEntry* CommandTable::find(std::string_view name) const {
    if (name.size() >= by_length_.size()) return nullptr;
    for (std::uint8_t i : by_length_[name.size()])
        if (entries_[i].name == name) return &entries_[i];
    return nullptr;
}

void run_command(const CommandEntry& entry, shell::Invocation& call) {
    Reply reply;
    try {
        shell::Args args(call);
        for (const ArgSpec& spec : entry.args) decode(args, spec);
        if (!entry.body) {
            reply = not_available(entry.name);
        } else {
            Call c{entry.name, call.app(), args};
            reply = entry.body(c);
        }
    } catch (const base::Panic&) {
        throw;  // a broken invariant ends the task; the dropped call is rejected
    } catch (const std::exception& e) {
        // Argument errors and the bodies' own failures alike answer their text.
        reply = Reply::error_text(e.what());
    }
    if (reply.ok)
        call.resolve(std::move(reply.json));
    else
        call.reject(std::move(reply.json));
}

bool CommandTable::dispatch(shell::Invocation&& call) const {
    const CommandEntry* entry = find(call.command());
    if (!entry) return false;
    if (entry->mode == Mode::Sync) {
        run_command(*entry, call);
        return true;
    }
    runtime::spawn([entry, call = std::move(call)]() mutable { run_command(*entry, call); });
    return true;
}

bool command_dispatch(shell::Invocation&& call) { return command_table().dispatch(std::move(call)); }

}  // namespace app_lib::command
