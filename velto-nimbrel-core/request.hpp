#pragma once
// The messages an engine receives on its request channel.
//
//     auto [tx, rx] = runtime::channel<Response>(64);
//     GenerationRequest g;
//     g.payload = ChatMessagesPayload{{json::Value::object({{"role", "user"}, {"content", "Hi"}})}};
//     g.sampling.max_len = 64;
//     g.response_channel = tx;
//     engine_sender.send(Request::generate(std::move(g)));

#include "platform/json/value.hpp"
#include "platform/runtime/channel.hpp"
#include "velto-nimbrel-core/dynamic_image.hpp"
#include "velto-nimbrel-core/output_parsing.hpp"
#include "velto-nimbrel-core/pipeline/processing.hpp"
#include "velto-nimbrel-core/response.hpp"
#include "velto-nimbrel-core/sampler.hpp"
#include "velto-nimbrel-core/search/search_types.hpp"
#include "velto-nimbrel-core/sequence.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velto_nimbrel_quant {
enum class IsqType : std::uint8_t;
}

namespace velto_nimbrel_core {

struct ChatMessagesPayload {
    ChatMessages messages;
    std::optional<bool> enable_thinking;
    std::optional<ReasoningEffort> reasoning_effort;
};
struct CompletionTextPayload {
    std::string text;
    std::optional<std::size_t> candidate_count;  // best-of
    bool repeat_prompt = false;
};
struct CompletionTokenIdsPayload {
    std::vector<std::uint32_t> token_ids;
};
struct MultimodalChatPayload {
    std::vector<DynamicImage> images;
    std::vector<AudioInput> audios;
    std::vector<VideoInput> videos;
    ChatMessages messages;
    std::optional<bool> enable_thinking;
    std::optional<ReasoningEffort> reasoning_effort;
};
struct ImageGenerationPayload {
    std::string prompt;
    std::optional<std::string> output_path;
    DiffusionParams size;
    ImageResponseFormat image_format = ImageResponseFormat::Url;
};
struct SpeechSynthesisPayload {
    std::string prompt;
};
struct EmbedTextPayload {
    std::string text;
};
struct EmbedTokenIdsPayload {
    std::vector<std::uint32_t> token_ids;
};

// Kinds in this order: chat, completion text, completion token ids,
// multimodal chat, image generation, speech, embed text, embed token ids.
using RequestPayload =
    std::variant<ChatMessagesPayload, CompletionTextPayload, CompletionTokenIdsPayload, MultimodalChatPayload,
                 ImageGenerationPayload, SpeechSynthesisPayload, EmbedTextPayload, EmbedTokenIdsPayload>;

// What a payload asks for, by its type: generated text (chat, completion and
// multimodal chat), an image, speech, or embeddings.
enum class RequestCategory : std::uint8_t { Text, Diffusion, Speech, Embedding };
RequestCategory request_category(const RequestPayload& payload);

// Chat and multimodal chat: rendered with the chat template.
bool is_chat_payload(const RequestPayload& payload);

struct OutputConstraint {
    enum class Kind : std::uint8_t { Regex, Lark, JsonSchema, Grammar, None };
    Kind kind = Kind::None;
    std::string text;                                // Regex, Lark, JsonSchema (as JSON text)
    std::optional<constraint::GrammarSet> grammar;  // Grammar
};

enum class ToolSelection : std::uint8_t { Disabled, Automatic, Named };

struct GenerationRequest {
    SamplingSettings sampling;
    std::optional<std::string> suffix_text;
    std::optional<ToolDefinitions> tools;
    std::optional<ToolSelection> tool_selection;
    std::optional<json::Value> named_tool;  // ToolSelection::Named
    // Present with any of these three, a chat request goes to the
    // tool-calling loop (`Engine::start_tool_loop`).
    std::optional<WebSearchOptions> search_options;
    std::optional<std::size_t> max_tool_turns;
    std::optional<std::string> tool_callback_url;
    RequestPayload payload;
    OutputConstraint constraint;
    ResponseSender response_channel;
    std::uint64_t request_id = 0;
    bool include_logprobs = false;
    bool stream = false;
    bool return_raw_logits = false;
    bool truncate_sequence = false;
    std::vector<std::shared_ptr<const LogitsProcessor>> logits_processors;
    // Made by whoever builds the request's tool-call detection; when absent
    // the engine builds it from `tools` and `tool_selection`.
    std::shared_ptr<const ToolCallMatcher> tool_call_matcher;
    // Submitted by the tool-calling loop to its own engine: never enters a
    // further loop.
    bool internal = false;
};

// The answer of Tokenize and Detokenize: the value or an error message.
template <typename T>
struct TokenizerAnswer {
    std::optional<T> value;
    std::string error;
};

struct TokenizeRequest {
    std::variant<ChatMessages, std::string> input;
    std::optional<ToolDefinitions> tools;
    runtime::Sender<TokenizerAnswer<std::vector<std::uint32_t>>> response_channel;
    bool add_generation_prompt = true;
    bool add_special_tokens = true;
    std::optional<bool> enable_thinking{};
    std::optional<ReasoningEffort> reasoning_effort{};
};

struct DetokenizeRequest {
    std::vector<std::uint32_t> token_ids;
    runtime::Sender<TokenizerAnswer<std::string>> response_channel;
    bool skip_special_tokens = false;
};

struct TerminateRequest {};
struct TerminateAllSequencesNextStepRequest {};
struct RequantizeRequest {
    velto_nimbrel_quant::IsqType target;
};

struct Request {
    std::variant<std::unique_ptr<GenerationRequest>, RequantizeRequest, TokenizeRequest, DetokenizeRequest,
                 TerminateRequest, TerminateAllSequencesNextStepRequest>
        kind;

    static Request generate(GenerationRequest g) { return {std::make_unique<GenerationRequest>(std::move(g))}; }
    static Request terminate() { return {TerminateRequest{}}; }
    static Request terminate_all_sequences_next_step() { return {TerminateAllSequencesNextStepRequest{}}; }
    bool is_terminate() const { return kind.index() == 4; }
};

// An engine's request channel holds at most this many requests.
inline constexpr std::size_t kRequestChannelCapacity = 10'000;

using RequestSender = runtime::Sender<Request>;
using RequestReceiver = runtime::Receiver<Request>;

}  // namespace velto_nimbrel_core
