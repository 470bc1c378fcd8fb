// The real roads: requests through the engine handle, and the builds.

#include "src/command/prompt_enhancer_engine.hpp"

#include "platform/base/error.hpp"
#include "platform/json/json.hpp"
#include "velto-nimbrel-core/engine_handle.hpp"
#include "velto-nimbrel-core/pipeline/processing.hpp"
#include "velto-nimbrel-core/request.hpp"
#include "velto-nimbrel-core/response.hpp"

namespace app_lib::command {

namespace {

namespace core = velto_nimbrel_core;
using K = InferenceError::Kind;

InferenceError from_engine(const core::ResponseFailure& failure) {
    if (std::holds_alternative<core::InternalError>(failure)) return {K::Inference, core::failure_message(failure)};
    if (std::holds_alternative<core::ValidationError>(failure))
        return {K::RequestValidation, core::failure_message(failure)};
    return {K::Model, core::failure_message(failure)};
}

// Sends one request to the default model and waits for its one answer.
std::variant<core::ResponseAnswer, InferenceError> send(core::EngineHandle& handle, core::GenerationRequest request,
                                                        core::ResponseReceiver& rx) {
    auto sender = handle.sender_for_model(std::nullopt);
    if (auto* e = std::get_if<core::EngineError>(&sender)) return InferenceError{K::Transparent, e->to_string()};
    if (!std::get<core::RequestSender>(sender).send(core::Request::generate(std::move(request))))
        return InferenceError{K::Channel, "channel closed"};
    auto response = rx.recv();
    if (!response) return InferenceError{K::Channel, "channel closed unexpectedly"};
    auto result = core::into_result(std::move(*response));
    if (auto* failure = std::get_if<std::unique_ptr<core::ResponseFailure>>(&result)) return from_engine(**failure);
    return std::get<core::ResponseAnswer>(std::move(result));
}

class EngineChat final : public EnhancerModel {
public:
    explicit EngineChat(std::shared_ptr<core::EngineHandle> handle) : handle_(std::move(handle)) {}
    std::variant<ChatAnswer, InferenceError> send_chat(const ChatRequest& r) override {
        auto [tx, rx] = runtime::channel<core::Response>(1);
        core::GenerationRequest g;
        core::ChatMessages messages;
        for (const auto& m : r.messages) messages.push_back(json::Value::object({{"role", m.role}, {"content", m.content}}));
        g.payload = core::ChatMessagesPayload{std::move(messages), {}, {}};
        g.sampling.temperature = r.temperature;
        g.sampling.top_k = r.top_k;
        g.sampling.top_p = r.top_p;
        g.sampling.max_len = r.max_tokens;
        g.sampling.n_choices = r.n_choices;
        g.response_channel = tx;
        g.stream = false;
        auto answer = send(*handle_, std::move(g), rx);
        if (auto* e = std::get_if<InferenceError>(&answer)) return *e;
        auto* done = std::get_if<core::ChatCompletion>(&std::get<core::ResponseAnswer>(answer));
        if (!done) return InferenceError{K::UnexpectedResponseType, "Done"};
        ChatAnswer out;
        for (const auto& c : done->choices) out.choices.push_back(c.message.content);
        return out;
    }

private:
    std::shared_ptr<core::EngineHandle> handle_;
};

class EngineImage final : public ImageModel {
public:
    explicit EngineImage(std::shared_ptr<core::EngineHandle> handle) : handle_(std::move(handle)) {}
    std::variant<ImageAnswer, InferenceError> generate_image(const ImageRequest& r) override {
        auto [tx, rx] = runtime::channel<core::Response>(1);
        core::GenerationRequest g;
        core::ImageGenerationPayload payload;
        payload.prompt = r.prompt;
        payload.output_path = r.target.string();
        payload.size = core::DiffusionParams{r.height, r.width};
        payload.image_format = core::ImageResponseFormat::Url;
        g.payload = std::move(payload);
        g.sampling.top_k = 1;
        g.sampling.n_choices = 1;
        g.response_channel = tx;
        auto answer = send(*handle_, std::move(g), rx);
        if (auto* e = std::get_if<InferenceError>(&answer)) return *e;
        auto* image = std::get_if<core::ImageAnswer>(&std::get<core::ResponseAnswer>(answer));
        if (!image) return InferenceError{K::UnexpectedResponseType, "ImageGeneration"};
        ImageAnswer out;
        for (const auto& c : image->choices) out.locations.push_back(c.url);
        return out;
    }

private:
    std::shared_ptr<core::EngineHandle> handle_;
};

}  // namespace

ModelHandle engine_chat_model(std::shared_ptr<core::EngineHandle> handle) {
    return std::make_shared<EngineChat>(std::move(handle));
}

std::shared_ptr<ImageModel> engine_image_model(std::shared_ptr<core::EngineHandle> handle) {
    return std::make_shared<EngineImage>(std::move(handle));
}

}  // namespace app_lib::command

// ---- the builds

#include "velto-nimbrel/gguf_model_builder.hpp"
#include "velto-nimbrel/multimodal_model_builder.hpp"
#include "velto-nimbrel/text_model_builder.hpp"

namespace app_lib::command {

EnhancerBuilder engine_enhancer_builder() {
    return [](const PresetBuild& build) -> ModelHandle {
        namespace vn = velto_nimbrel;
        const vn::TokenSource token{vn::TokenSource::Literal{build.token}};
        switch (build.kind) {
            case BuilderKind::Gguf: {
                vn::GgufModelBuilder b(build.model_id, build.gguf_files);
                b.token_source = token;
                b.with_logging = build.engine_logging;
                // The GGUF loader maps no devices automatically; everything runs on the processor.
                b.device_mapping = vn::core::device_map::ManualDeviceMap{};
                return engine_chat_model(std::move(b).build());
            }
            case BuilderKind::Text: {
                vn::TextModelBuilder b(build.model_id);
                b.token_source = token;
                if (build.isq_q4k) b.isq.value = vn::IsqType::Q4K;
                return engine_chat_model(std::move(b).build());
            }
            case BuilderKind::Multimodal: {
                vn::MultimodalModelBuilder b(build.model_id);
                b.token_source = token;
                if (build.isq_q4k) b.isq.value = vn::IsqType::Q4K;
                if (build.dtype_f16) b.dtype = vn::ModelDType::F16;
                return engine_chat_model(std::move(b).build());
            }
        }
        base::fail("unknown builder kind");
    };
}

}  // namespace app_lib::command
