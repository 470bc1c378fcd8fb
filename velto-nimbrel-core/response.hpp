#pragma once
// The answers an engine sends on a request's own response channel, and the
// split of a received response into an answer or a failure.
//
//     auto [tx, rx] = runtime::channel<Response>(16);
//     ... put tx into the request, send it to the engine ...
//     Response r = *rx.recv();
//     auto result = into_result(std::move(r));
//     if (auto* answer = std::get_if<ResponseAnswer>(&result)) {
//         if (auto* done = std::get_if<ChatCompletion>(answer)) use(done->choices[0].message.content);
//     } else {
//         const ResponseFailure& failure = *std::get<std::unique_ptr<ResponseFailure>>(result);
//         report(failure_message(failure));
//     }

#include "platform/runtime/channel.hpp"
#include "platform/tensor/tensor.hpp"
#include "velto-nimbrel-core/output_parsing.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velto_nimbrel_core {

using u128 = unsigned __int128;

// One top alternative of a sampled token (log-probabilities are base 10).
struct TopLogprob {
    std::uint32_t token = 0;
    float logprob = 0.0f;
    std::optional<std::string> bytes;
};

struct TokenLogprob {
    std::string token;
    std::optional<std::vector<std::uint8_t>> bytes;
    float logprob = 0.0f;
    std::vector<TopLogprob> top_logprobs;
};

struct ChoiceLogprobs {
    std::optional<std::vector<TokenLogprob>> content;
};

struct Usage {
    std::uint64_t completion_tokens = 0;
    std::uint64_t prompt_tokens = 0;
    std::uint64_t total_tokens = 0;
    float avg_tokens_per_sec = 0.0f;
    float avg_prompt_tokens_per_sec = 0.0f;
    float avg_completion_tokens_per_sec = 0.0f;
    float total_time_sec = 0.0f;
    float prompt_time_sec = 0.0f;
    float completion_time_sec = 0.0f;
};

struct ChatMessage {
    std::string role = "assistant";
    std::optional<std::string> content;
    std::optional<std::vector<ToolCallRecord>> tool_calls;  // absent rather than empty
    std::optional<std::string> reasoning_content;
};
using ChatDelta = ChatMessage;

struct ChatChoice {
    std::string finish_reason;
    std::uint64_t index = 0;
    ChatMessage message;
    std::optional<ChoiceLogprobs> logprobs;
};

struct ChatChunkChoice {
    std::optional<std::string> finish_reason;
    std::uint64_t index = 0;
    ChatDelta delta;
    std::optional<TokenLogprob> logprobs;
};

struct TextChoice {
    std::string finish_reason;
    std::uint64_t index = 0;
    std::string text;
    std::optional<ChoiceLogprobs> logprobs;
};

struct TextChunkChoice {
    std::string text;
    std::uint64_t index = 0;
    std::optional<TokenLogprob> logprobs;
    std::optional<std::string> finish_reason;
};

struct ChatCompletion {
    std::string id;
    std::vector<ChatChoice> choices;
    std::uint64_t created = 0;
    std::string model;
    std::string system_fingerprint = "local";
    std::string object = "chat.completion";
    Usage usage;
};

struct TextCompletion {
    std::string id;
    std::vector<TextChoice> choices;
    std::uint64_t created = 0;
    std::string model;
    std::string system_fingerprint = "local";
    std::string object = "text_completion";
    Usage usage;
};

struct ChatCompletionChunk {
    std::string id;
    std::vector<ChatChunkChoice> choices;
    u128 created = 0;
    std::string model;
    std::string system_fingerprint = "local";
    std::string object = "chat.completion.chunk";
    std::optional<Usage> usage;
};

struct TextCompletionChunk {
    std::string id;
    std::vector<TextChunkChoice> choices;
    u128 created = 0;
    std::string model;
    std::string system_fingerprint = "local";
    std::string object = "text_completion";
};

// Exactly one of `url` and `b64_data` is present.
struct ImageChoice {
    std::optional<std::string> url;
    std::optional<std::string> b64_data;
};

struct ImageAnswer {
    u128 created = 0;
    std::vector<ImageChoice> choices;
};

// Only bit 0 counts: 0 writes a file and answers its location, 1 answers
// the PNG inline as base64 text.
enum class ImageResponseFormat : std::uint8_t { Url = 0, Base64 = 1 };

// ---- the twelve response kinds, in their fixed order

struct InternalError {
    std::string message;
};
struct ValidationError {
    std::string message;
};
struct ModelError {
    std::string message;
    ChatCompletion partial;
};
struct CompletionModelError {
    std::string message;
    TextCompletion partial;
};
struct SpeechAnswer {
    std::shared_ptr<const std::vector<float>> pcm;
    std::uint64_t rate = 0;
    std::uint64_t channels = 0;
};
struct RawAnswer {
    std::vector<tensor::Tensor> logits;
    std::vector<std::uint32_t> tokens;
};
struct EmbeddingsAnswer {
    std::vector<float> embedding;
    std::uint64_t prompt_tokens = 0;
    std::uint64_t total_tokens = 0;
};

using Response = std::variant<InternalError,         // 0
                              ValidationError,       // 1
                              ModelError,            // 2
                              ChatCompletion,        // 3 Done
                              ChatCompletionChunk,   // 4 Chunk
                              CompletionModelError,  // 5
                              TextCompletion,        // 6 CompletionDone
                              TextCompletionChunk,   // 7 CompletionChunk
                              ImageAnswer,           // 8 ImageGeneration
                              SpeechAnswer,          // 9 Speech
                              RawAnswer,             // 10 Raw
                              EmbeddingsAnswer>;     // 11 Embeddings

// The kind names of the tags above ("InternalError", "Done", "Chunk", ...).
const char* response_kind_name(const Response& response);

using ResponseSender = runtime::Sender<Response>;
using ResponseReceiver = runtime::Receiver<Response>;

// Answers, in this order: Done, Chunk, CompletionDone, CompletionChunk,
// ImageGeneration, Speech, Raw, Embeddings.
using ResponseAnswer = std::variant<ChatCompletion, ChatCompletionChunk, TextCompletion, TextCompletionChunk,
                                    ImageAnswer, SpeechAnswer, RawAnswer, EmbeddingsAnswer>;
// Failures, in this order: InternalError, ValidationError, ModelError, CompletionModelError.
using ResponseFailure = std::variant<InternalError, ValidationError, ModelError, CompletionModelError>;
using ResponseResult = std::variant<ResponseAnswer, std::unique_ptr<ResponseFailure>>;

// Moves the payload; never fails.
ResponseResult into_result(Response response);

// The error object's text, or the model error's message.
const std::string& failure_message(const ResponseFailure& failure);

}  // namespace velto_nimbrel_core
