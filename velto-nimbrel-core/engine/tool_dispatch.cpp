#include "velto-nimbrel-core/engine/tool_dispatch.hpp"

#include "platform/base/error.hpp"
#include "platform/base/utf8.hpp"
#include "platform/http/status.hpp"
#include "platform/html/bm25.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "velto-nimbrel-core/search/ranking.hpp"
#include "velto-nimbrel-core/search/web_tools.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

namespace velto_nimbrel_core {

const json::Record<SearchFunctionParameters>& json_description(const SearchFunctionParameters*) {
    static const json::Record<SearchFunctionParameters> r("SearchFunctionParameters",
                                                          {json::field("query", &SearchFunctionParameters::query)});
    return r;
}
const json::Record<ExtractFunctionParameters>& json_description(const ExtractFunctionParameters*) {
    static const json::Record<ExtractFunctionParameters> r("ExtractFunctionParameters",
                                                           {json::field("url", &ExtractFunctionParameters::url)});
    return r;
}

namespace engine {

namespace {

constexpr std::string_view kLogTarget = "velto_nimbrel_core::engine::tool_dispatch";
constexpr std::uint64_t kNoCount = std::numeric_limits<std::uint64_t>::max();

json::Value arguments_value(const std::string& text) {
    try {
        return json::parse(text);
    } catch (const base::Error&) {
        return json::Value(text);
    }
}

std::shared_ptr<const tokenizers::Tokenizer> tokenizer_of(Engine& engine) {
    std::shared_ptr<const tokenizers::Tokenizer> tok;
    {
        auto p = engine.pipeline->lock();
        tok = p->tokenizer();
    }
    if (!tok) base::panic("A tokenizer is expected for non-diffusion models.");
    return tok;
}

std::uint64_t count_tokens(const tokenizers::Tokenizer& tok, const std::string& text) {
    try {
        return tok.encode_ids(text, false).size();
    } catch (const base::Error&) {
        return kNoCount;
    }
}

json::Value hit_json(const SearchHit& h) {
    return json::Value::object(
        {{"title", h.title}, {"description", h.description}, {"url", h.url}, {"content", h.content}});
}

std::string failure_object(const std::string& error, const std::string& tool, const char* status) {
    return json::write(json::Value::object({{"error", error}, {"tool", tool}, {"status", status}}));
}

// The shared frame around one tool.
template <typename Tool>
GenerationRequest tool_step(GenerationRequest request, const ToolCallRecord& call, Tool&& tool) {
    append_tool_call_message(request_messages(request), call);
    const std::string output = tool();
    append_tool_result(request_messages(request), call.name, output);
    request.tool_selection = ToolSelection::Automatic;
    request.named_tool.reset();
    return request;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

void ensure_system_message(ChatMessages& messages) {
    if (!messages.empty()) {
        const json::Value* role = messages.front().find("role");
        if (role && role->is_string() && (role->as_string() == "system" || role->as_string() == "developer")) return;
    }
    messages.insert(messages.begin(), json::Value::object({{"role", "system"}, {"content", ""}}));
}

void append_tool_call_message(ChatMessages& messages, const ToolCallRecord& call) {
    json::Value function = json::Value::object({{"name", call.name}, {"arguments", arguments_value(call.arguments)}});
    json::Value one = json::Value::object({{"id", call.id}, {"type", "function"}, {"function", std::move(function)}});
    messages.push_back(
        json::Value::object({{"role", "assistant"}, {"content", ""}, {"tool_calls", json::Value::array({std::move(one)})}}));
}

void append_tool_result(ChatMessages& messages, const std::string& name, const std::string& output) {
    messages.push_back(json::Value::object({{"role", "tool"}, {"name", name}, {"content", output}}));
}

ChatMessages& request_messages(GenerationRequest& request) {
    if (auto* chat = std::get_if<ChatMessagesPayload>(&request.payload)) return chat->messages;
    if (auto* vision = std::get_if<MultimodalChatPayload>(&request.payload)) return vision->messages;
    base::panic("the tool-calling loop got a request without messages");
}

logging::Config new_console_log_dispatch() {
    logging::Config c;
    c.global = logging::LevelFilter::Info;
    c.outputs = {logging::stream_output(stdout, false)};
    return c;
}

std::string run_search_tool(Engine& engine, const ToolCallRecord& call, const std::optional<WebSearchOptions>& options) {
    SearchFunctionParameters params;
    try {
        params = json::read<SearchFunctionParameters>(call.arguments);
    } catch (const base::Error& e) {
        PV_ERROR("Failed to parse search tool arguments: {}", e.what());
        return json::write(json::Value::object({{"error", std::string("Invalid search arguments: ") + e.what()}}));
    }
    PV_INFO("Called search tool with query `{}`.", params.query);
    const auto start = std::chrono::steady_clock::now();
    const auto tok = tokenizer_of(engine);
    const std::size_t budget = search_token_budget(options);

    // The blocking part: the search and the capping, on this task's thread,
    // logging to a console of its own.
    std::vector<std::pair<SearchHit, std::uint64_t>> hits;
    try {
        const logging::ThreadDestination console(new_console_log_dispatch());
        std::vector<SearchHit> found =
            engine.tools.search_callback ? engine.tools.search_callback->search(params) : web_search(params);
        for (SearchHit& h : found) {
            try {
                SearchHit c = cap_hit_content(std::move(h), *tok, budget);
                const std::uint64_t n = count_tokens(*tok, c.content);
                hits.emplace_back(std::move(c), n);
            } catch (const base::Error&) {
                // A hit the tokenizer cannot handle is left out.
            }
        }
    } catch (const std::exception& e) {
        const logging::ThreadDestination console(new_console_log_dispatch());
        PV_ERROR("Search tool execution failed: {}", e.what());
        hits.clear();
    }
    std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.second < b.second; });

    std::vector<SearchHit> sorted;
    for (const auto& h : hits) sorted.push_back(h.first);
    std::vector<SearchHit> taken;
    std::uint64_t total = 0;
    auto take_in_order = [&](const std::vector<std::size_t>& order) {
        for (std::size_t i : order) {
            const std::uint64_t n = hits[i].second;
            if (n == kNoCount || total + n > budget) break;
            total += n;
            taken.push_back(hits[i].first);
        }
    };
    std::vector<std::size_t> by_position(hits.size());
    for (std::size_t i = 0; i < hits.size(); ++i) by_position[i] = i;
    {
        auto lock = engine.tools.search_embedder.lock();
        const SearchEmbedder* model = engine.tools.search_embedder.value.get();
        if (model) {
            std::vector<RankedChunk> ranked;
            bool ranked_ok = true;
            try {
                ranked = rank_search_results(params.query, sorted, *model);
            } catch (const base::Error& e) {
                PV_WARN("Search result ranking failed: {}", e.what());
                ranked_ok = false;
            }
            if (ranked_ok && !ranked.empty()) {
                for (const RankedChunk& c : ranked) {
                    if (c.token_count == 0) continue;
                    if (total + c.token_count > budget) break;
                    if (c.result_index >= sorted.size()) base::panic("ranked chunk names no search result");
                    total += c.token_count;
                    SearchHit h = sorted[c.result_index];
                    h.content = c.text;
                    taken.push_back(std::move(h));
                }
            } else {
                take_in_order(by_position);
            }
        } else {
            PV_WARN("No embedding model loaded; falling back to BM25 ranking for web search results.");
            double words = 0;
            for (const SearchHit& h : sorted) words += static_cast<double>(html::bm25_tokens(h.content).size());
            const float avg = sorted.empty() ? 256.f : static_cast<float>(words / static_cast<double>(sorted.size()));
            html::Bm25 index(avg, 1.2f, 0.75f);
            for (std::size_t i = 0; i < sorted.size(); ++i) index.add(i, sorted[i].content);
            take_in_order(index.rank(params.query));
        }
    }
    json::Value list = json::Value::array();
    for (const SearchHit& h : taken) list.push_back(hit_json(h));
    const std::string out = json::write(json::Value::object({{"output", std::move(list)}}));
    PV_INFO("Web search executed in {:.2f}s, using {} tokens of {} search results.",
            static_cast<float>(seconds_since(start)), total, taken.size());
    return out;
}

std::string run_extraction(Engine& engine, const ToolCallRecord& call, const std::optional<WebSearchOptions>& options) {
    ExtractFunctionParameters params;
    try {
        params = json::read<ExtractFunctionParameters>(call.arguments);
    } catch (const base::Error& e) {
        PV_ERROR("Failed to parse extraction tool arguments: {}", e.what());
        return json::write(json::Value::object({{"error", std::string("Invalid extraction arguments: ") + e.what()}}));
    }
    PV_INFO("Called extraction tool with url `{}`.", params.url);
    const auto start = std::chrono::steady_clock::now();
    const auto tok = tokenizer_of(engine);
    const std::size_t budget = search_token_budget(options);
    ExtractedPage page;
    {
        const logging::ThreadDestination console(new_console_log_dispatch());
        page = extract_website_content(params);
    }
    try {
        page = cap_page_content(std::move(page), *tok, budget);
    } catch (const base::Error& e) {
        PV_ERROR("Failed to cap extraction content: {}", e.what());
        return json::write(json::Value::object({{"error", std::string("Extraction processing failed: ") + e.what()}}));
    }
    // Whatever the page holds, the output is one JSON object.
    const std::string out = json::write(json::Value::object(
        {{"output", json::Value::object({{"url", page.url}, {"content", page.content}})}}));
    PV_INFO("Extraction executed in {:.2f}s, using {} tokens.", seconds_since(start), count_tokens(*tok, out));
    return out;
}

std::string run_custom_tool(Engine& engine, const ToolCallRecord& call) {
    auto it = engine.tools.tool_callbacks.find(call.name);
    if (it == engine.tools.tool_callbacks.end() || !it->second.callback) {
        PV_ERROR("Tool `{}` not found in registered callbacks.", call.name);
        return failure_object("Tool `" + call.name + "` is not registered.", call.name, "not_found");
    }
    try {
        return it->second.callback->call(FunctionCall{call.name, call.arguments});
    } catch (const std::exception& e) {
        PV_ERROR("Tool `{}` execution failed: {}", call.name, e.what());
        return failure_object(e.what(), call.name, "failed");
    }
}

std::string call_tool_callback_url(const std::string& url, const json::Value& body, const std::string& name) {
    try {
        const http::Client client = tool_http_client();
        http::Response r = send_checked(client, http::Method::Post, url,
                                        {{"User-Agent", tool_user_agent()}, {"Content-Type", "application/json"}},
                                        json::write(body));
        if (!http::is_success(r.status()))
            throw base::Error("HTTP " + http::status_text(r.status()) + " from tool callback URL: " + url);
        std::string text = r.text();
        try {
            const json::Value v = json::parse(text);
            if (const json::Value* content = v.find("content"); content && content->is_string())
                return content->as_string();
        } catch (const base::Error&) {
        }
        return text;
    } catch (const std::exception& e) {
        PV_ERROR("HTTP tool callback for `{}` failed: {}", name, e.what());
        return failure_object(e.what(), name, "failed");
    }
}

GenerationRequest run_search_tool_step(GenerationRequest request, const ToolCallRecord& call, Engine& engine,
                                       const std::optional<WebSearchOptions>& options) {
    return tool_step(std::move(request), call, [&] { return run_search_tool(engine, call, options); });
}

GenerationRequest run_extraction_tool(GenerationRequest request, const ToolCallRecord& call, Engine& engine,
                                      const std::optional<WebSearchOptions>& options) {
    return tool_step(std::move(request), call, [&] { return run_extraction(engine, call, options); });
}

GenerationRequest run_custom_tool_step(GenerationRequest request, const ToolCallRecord& call, Engine& engine) {
    return tool_step(std::move(request), call, [&] { return run_custom_tool(engine, call); });
}

GenerationRequest run_tool_callback_blocking(GenerationRequest request, const ToolCallRecord& call,
                                             const std::string& url) {
    return tool_step(std::move(request), call, [&] {
        const json::Value body = json::Value::object({{"name", call.name}, {"arguments", arguments_value(call.arguments)}});
        return call_tool_callback_url(url, body, call.name);
    });
}

}  // namespace engine
}  // namespace velto_nimbrel_core
