#include "velto-nimbrel-core/response.hpp"

namespace velto_nimbrel_core {

const char* response_kind_name(const Response& response) {
    static const char* const kNames[] = {"InternalError",  "ValidationError", "ModelError",   "Done",
                                         "Chunk",          "CompletionModelError", "CompletionDone",
                                         "CompletionChunk", "ImageGeneration", "Speech",      "Raw",
                                         "Embeddings"};
    return kNames[response.index()];
}

ResponseResult into_result(Response response) {
    return std::visit(
        [](auto&& payload) -> ResponseResult {
            using T = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<T, InternalError> || std::is_same_v<T, ValidationError> ||
                          std::is_same_v<T, ModelError> || std::is_same_v<T, CompletionModelError>) {
                return std::make_unique<ResponseFailure>(std::move(payload));
            } else {
                return ResponseAnswer(std::move(payload));
            }
        },
        std::move(response));
}

const std::string& failure_message(const ResponseFailure& failure) {
    return std::visit([](const auto& f) -> const std::string& { return f.message; }, failure);
}

ParsedToolCalls parse_tool_calls_from_output(const ToolCallMatcher* matcher, std::string_view text) {
    if (matcher == nullptr) return ParsedToolCalls{std::string(text), {}};
    return matcher->parse_tool_calls(text);
}

}  // namespace velto_nimbrel_core
