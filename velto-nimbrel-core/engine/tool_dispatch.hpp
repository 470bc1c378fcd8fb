#pragma once
// The tool steps of the tool-calling loop: each adds the assistant message
// with the call, runs its tool, adds the tool's output as the tool message and
// resets the tool selection. Tools never fail the request: every failure
// becomes output text.

#include "velto-nimbrel-core/engine/engine.hpp"
#include "velto-nimbrel-core/search/search_types.hpp"

#include "platform/log/thread_destination.hpp"

#include <optional>
#include <string>

namespace velto_nimbrel_core::engine {

// Inserts an empty system message unless the first message is "system" or "developer".
void ensure_system_message(ChatMessages& messages);
// The assistant message carrying one call (its arguments as JSON when they parse).
void append_tool_call_message(ChatMessages& messages, const ToolCallRecord& call);
void append_tool_result(ChatMessages& messages, const std::string& name, const std::string& output);

// The messages of a chat or vision-chat request; panics for another payload.
ChatMessages& request_messages(GenerationRequest& request);

// The log destination of one search or extraction call's blocking part: a
// console (plain text on standard output, Info and above) of its own.
logging::Config new_console_log_dispatch();

std::string run_search_tool(Engine& engine, const ToolCallRecord& call, const std::optional<WebSearchOptions>& options);
std::string run_extraction(Engine& engine, const ToolCallRecord& call, const std::optional<WebSearchOptions>& options);
std::string run_custom_tool(Engine& engine, const ToolCallRecord& call);
// Posts the call to the URL; never fails.
std::string call_tool_callback_url(const std::string& url, const json::Value& body, const std::string& name);

GenerationRequest run_search_tool_step(GenerationRequest request, const ToolCallRecord& call, Engine& engine,
                                       const std::optional<WebSearchOptions>& options);
GenerationRequest run_extraction_tool(GenerationRequest request, const ToolCallRecord& call, Engine& engine,
                                      const std::optional<WebSearchOptions>& options);
GenerationRequest run_custom_tool_step(GenerationRequest request, const ToolCallRecord& call, Engine& engine);
GenerationRequest run_tool_callback_blocking(GenerationRequest request, const ToolCallRecord& call,
                                             const std::string& url);

}  // namespace velto_nimbrel_core::engine
