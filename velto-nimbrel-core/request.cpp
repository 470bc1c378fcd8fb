#include "velto-nimbrel-core/request.hpp"

namespace velto_nimbrel_core {
namespace {

// One overload per payload type: a new payload kind does not compile until it
// is given its category here.
struct CategoryOf {
    RequestCategory operator()(const ChatMessagesPayload&) const { return RequestCategory::Text; }
    RequestCategory operator()(const CompletionTextPayload&) const { return RequestCategory::Text; }
    RequestCategory operator()(const CompletionTokenIdsPayload&) const { return RequestCategory::Text; }
    RequestCategory operator()(const MultimodalChatPayload&) const { return RequestCategory::Text; }
    RequestCategory operator()(const ImageGenerationPayload&) const { return RequestCategory::Diffusion; }
    RequestCategory operator()(const SpeechSynthesisPayload&) const { return RequestCategory::Speech; }
    RequestCategory operator()(const EmbedTextPayload&) const { return RequestCategory::Embedding; }
    RequestCategory operator()(const EmbedTokenIdsPayload&) const { return RequestCategory::Embedding; }
};

}  // namespace

RequestCategory request_category(const RequestPayload& payload) { return std::visit(CategoryOf{}, payload); }

bool is_chat_payload(const RequestPayload& payload) {
    return std::holds_alternative<ChatMessagesPayload>(payload) || std::holds_alternative<MultimodalChatPayload>(payload);
}

}  // namespace velto_nimbrel_core
