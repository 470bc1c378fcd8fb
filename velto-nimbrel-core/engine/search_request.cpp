// The tool-calling loop: a chat request whose model may call tools is
// submitted to its own engine turn after turn; each answer with a tool call
// runs that tool and extends the conversation, until an answer without a call,
// a call no tool can run, or the turn limit.
#include "platform/base/error.hpp"
#include "platform/log/log.hpp"
#include "velto-nimbrel-core/engine/engine.hpp"
#include "velto-nimbrel-core/engine/tool_dispatch.hpp"
#include "velto-nimbrel-core/search/tool_definitions.hpp"
#include "velto-nimbrel-core/tools/tool.hpp"

#include <algorithm>
#include <set>

namespace velto_nimbrel_core::engine {

namespace {

constexpr std::string_view kLogTarget = "velto_nimbrel_core::engine::search_request";
constexpr std::size_t kDefaultTurnLimit = 16;

struct LoopState {
    std::shared_ptr<Engine> engine;
    GenerationRequest submission;
    GenerationRequest conversation;
    std::optional<std::string> tool_callback_url;
    std::optional<WebSearchOptions> search_options;
    ResponseSender caller;
    bool stream = false;
    // Tools the request defines itself: their calls never run a registered callback.
    std::set<std::string> own_tools;
};

enum class Step { Search, Extract, Custom, Url, None };

Step step_for(const LoopState& s, const std::string& name) {
    if (s.search_options && name == kSearchToolName) return Step::Search;
    if (s.search_options && name == kExtractToolName) return Step::Extract;
    if (s.engine->tools.tool_callbacks.count(name) && !s.own_tools.count(name)) return Step::Custom;
    if (s.tool_callback_url) return Step::Url;
    return Step::None;
}

GenerationRequest run_step(LoopState& s, Step step, const ToolCallRecord& call) {
    GenerationRequest c = std::move(s.conversation);
    switch (step) {
        case Step::Search: return run_search_tool_step(std::move(c), call, *s.engine, s.search_options);
        case Step::Extract: return run_extraction_tool(std::move(c), call, *s.engine, s.search_options);
        case Step::Custom: return run_custom_tool_step(std::move(c), call, *s.engine);
        case Step::Url: return run_tool_callback_blocking(std::move(c), call, *s.tool_callback_url);
        case Step::None: break;
    }
    return c;
}

const ToolCallRecord& first_call(const std::vector<ToolCallRecord>& calls) {
    if (calls.size() > 1) PV_WARN("Model returned {} tool calls; executing only the first.", calls.size());
    return calls.front();
}

// The next turn's submission from the extended conversation.
void next_turn(LoopState& s, GenerationRequest changed) {
    s.conversation = std::move(changed);
    s.conversation.response_channel = s.caller;
    s.submission = s.conversation;
}

constexpr auto kStopCheck = std::chrono::milliseconds(200);
constexpr std::string_view kEngineStopped = "The engine stopped before the request was answered.";

// The submission's next answer, or none once its channel closes or its
// engine has stopped (the engine's request channel closed) with nothing
// left to read: a stopped engine may never answer or drop what it took.
std::optional<Response> next_answer(ResponseReceiver& rx, const Engine& engine) {
    for (;;) {
        Response r;
        const runtime::RecvStatus status = rx.recv_until(r, runtime::deadline_after(kStopCheck));
        if (status == runtime::RecvStatus::Ok) return r;
        if (status == runtime::RecvStatus::Closed) return std::nullopt;
        if (engine.intake.sender.is_closed()) {
            if (rx.try_recv(r) == runtime::RecvStatus::Ok) return r;
            return std::nullopt;
        }
    }
}

void answer_stopped(LoopState& s) { s.caller.send(Response(InternalError{std::string(kEngineStopped)})); }

bool is_chat_answer(const Response& r) {
    return std::holds_alternative<ChatCompletion>(r) || std::holds_alternative<ChatCompletionChunk>(r);
}

void search_request(LoopState s) {
    const std::size_t limit = s.conversation.max_tool_turns.value_or(kDefaultTurnLimit);
    std::size_t turns = 0;
    for (;;) {
        auto [tx, rx] = runtime::channel<Response>(1);
        s.submission.response_channel = std::move(tx);
        s.submission.search_options.reset();
        s.submission.max_tool_turns.reset();
        s.submission.tool_callback_url.reset();
        s.submission.internal = true;
        const bool sent = s.engine->intake.sender.send(Request::generate(std::move(s.submission)));
        s.submission = GenerationRequest{};
        if (!sent) return answer_stopped(s);

        std::optional<ToolCallRecord> call;
        if (!s.stream) {
            std::optional<Response> r = next_answer(rx, *s.engine);
            if (!r) return answer_stopped(s);
            if (!is_chat_answer(*r)) {
                s.caller.send(std::move(*r));
                return;
            }
            auto* answer = std::get_if<ChatCompletion>(&*r);
            if (!answer) {
                s.caller.send(std::move(*r));
                return;
            }
            if (answer->choices.empty()) base::panic("a chat answer without choices");
            const auto& calls = answer->choices.front().message.tool_calls;
            if (!calls || calls->empty()) {
                s.caller.send(std::move(*r));
                return;
            }
            call = first_call(*calls);
            const Step step = turns >= limit ? Step::None : step_for(s, call->name);
            if (step == Step::None) {
                s.caller.send(std::move(*r));
                return;
            }
            next_turn(s, run_step(s, step, *call));
        } else {
            // The chunk carrying a tool call is held back; it reaches the
            // caller only when no tool runs for it.
            std::optional<ChatCompletionChunk> held;
            std::optional<ChatChunkChoice> saved;
            for (;;) {
                std::optional<Response> r = next_answer(rx, *s.engine);
                if (!r) {
                    if (!saved || !saved->finish_reason) return answer_stopped(s);
                    break;
                }
                if (!is_chat_answer(*r)) {
                    s.caller.send(std::move(*r));
                    return;
                }
                auto* chunk = std::get_if<ChatCompletionChunk>(&*r);
                if (!chunk) {
                    s.caller.send(std::move(*r));
                    return;
                }
                if (chunk->choices.empty()) base::panic("a chat chunk without choices");
                saved = chunk->choices.front();
                if (!saved->delta.tool_calls) s.caller.send(*chunk);
                else held = *chunk;
                if (saved->finish_reason) break;
            }
            if (!saved || !saved->delta.tool_calls || saved->delta.tool_calls->empty()) {
                if (held) s.caller.send(std::move(*held));
                return;
            }
            call = first_call(*saved->delta.tool_calls);
            const Step step = turns >= limit ? Step::None : step_for(s, call->name);
            if (step == Step::None) {
                if (held) s.caller.send(std::move(*held));
                return;
            }
            next_turn(s, run_step(s, step, *call));
        }
        ++turns;
    }
}

}  // namespace

void Engine::start_tool_loop(GenerationRequest request) {
    LoopState s;
    s.engine = shared_from_this();
    s.tool_callback_url = request.tool_callback_url;
    s.search_options = request.search_options;
    s.stream = request.stream;
    s.caller = request.response_channel;

    GenerationRequest loop = request;
    if (loop.tools)
        for (const tools::Tool& t : tools::tools_from_json(*loop.tools)) s.own_tools.insert(t.function.name);
    if (s.search_options) {
        if (!loop.tools) loop.tools.emplace();
        for (const tools::Tool& t : search_tool_definitions(*s.search_options)) loop.tools->push_back(tools::tool_to_json(t));
    }
    if (!tools.tool_callbacks.empty()) {
        if (!loop.tools) loop.tools.emplace();
        std::set<std::string> names;
        for (const tools::Tool& t : tools::tools_from_json(*loop.tools)) names.insert(t.function.name);
        for (const auto& [name, entry] : tools.tool_callbacks)
            if (!names.count(entry.tool.function.name)) loop.tools->push_back(tools::tool_to_json(entry.tool));
    }
    ensure_system_message(request_messages(loop));
    loop.tool_selection = ToolSelection::Automatic;
    loop.named_tool.reset();
    loop.search_options.reset();
    // A caller's ready detector stays; otherwise validation makes one from
    // the extended tool list.
    s.submission = loop;
    s.conversation = std::move(loop);

    runtime::JoinHandle<void> task = runtime::spawn([s = std::move(s)]() mutable { search_request(std::move(s)); });
    auto lock = tools.background_tasks.lock();
    auto& list = *tools.background_tasks;
    list.erase(std::remove_if(list.begin(), list.end(), [](const auto& h) { return h.is_finished(); }), list.end());
    list.push_back(std::move(task));
}

}  // namespace velto_nimbrel_core::engine
