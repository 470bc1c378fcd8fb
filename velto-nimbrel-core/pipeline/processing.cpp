#include "velto-nimbrel-core/pipeline/processing.hpp"

#include "velto-nimbrel-core/pipeline/chat_template/chat_template.hpp"
#include "velto-nimbrel-core/pipeline/chat_template/render.hpp"
#include "velto-nimbrel-core/pipeline/inputs_processor.hpp"
#include "velto-nimbrel-core/pipeline/pipeline.hpp"

#include <mutex>

namespace velto_nimbrel_core {
namespace pipeline {
namespace {

std::mutex& renderer_mutex() {
    static std::mutex m;
    return m;
}

ChatTemplateRenderer& installed_renderer() {
    static ChatTemplateRenderer r = [](ChatTemplateRenderInputs in) {
        return chat_template::render_chat_template(std::move(in));
    };
    return r;
}

std::optional<std::string> token_text_of(const std::optional<chat_template::SpecialTokenValue>& value) {
    if (!value) return std::nullopt;
    return std::string(chat_template::token_text(*value));
}

json::Value flatten_content(const json::Array& parts) {
    std::optional<std::string> text;
    for (const json::Value& part : parts) {
        if (!part.is_object()) continue;
        const json::Value* t = part.as_object().find("text");
        if (t == nullptr || !t->is_string()) continue;
        if (text) {
            *text += "\n";
            *text += t->as_string();
        } else {
            text = t->as_string();
        }
    }
    if (!text) return json::Value::array();
    return json::Value(std::move(*text));
}

}  // namespace

void install_chat_template_renderer(ChatTemplateRenderer renderer) {
    std::lock_guard lock(renderer_mutex());
    installed_renderer() = std::move(renderer);
}

ChatMessages flatten_text_contents(ChatMessages messages) {
    for (json::Value& message : messages) {
        if (!message.is_object()) continue;
        json::Value* content = message.as_object().find("content");
        if (content == nullptr || !content->is_array()) continue;
        *content = flatten_content(content->as_array());
    }
    return messages;
}

std::string apply_chat_template(Pipeline& pipeline, ChatMessages messages, bool add_generation_prompt,
                                std::optional<bool> enable_thinking, std::optional<ReasoningEffort> reasoning_effort,
                                TemplateAction action, ToolDefinitions tools) {
    if (action == TemplateAction::FlattenText) messages = flatten_text_contents(std::move(messages));
    const std::shared_ptr<const ChatTemplate> record = pipeline.pipeline_chat_template();
    if (!record) base::fail("`apply_chat_template` expects the pipeline to have a chat template.");
    if (!record->chat_template) base::fail("The model's chat template record has no template to render the chat with.");
    ChatTemplateRenderInputs in;
    in.messages = std::move(messages);
    in.add_generation_prompt = add_generation_prompt;
    in.enable_thinking = enable_thinking;
    in.reasoning_effort = reasoning_effort;
    in.chat_template = *record->chat_template;
    in.bos_token = token_text_of(record->bos_token);
    in.eos_token = token_text_of(record->eos_token);
    in.unk_token = token_text_of(record->unk_token);
    in.tools = std::move(tools);
    ChatTemplateRenderer renderer;
    {
        std::lock_guard lock(renderer_mutex());
        renderer = installed_renderer();
    }
    if (!renderer) base::fail("No chat template renderer is installed.");
    return renderer(std::move(in));
}

}  // namespace pipeline

ProcessedPrompt Processor::process(Pipeline& pipeline, const ChatMessages& messages, bool add_generation_prompt,
                                   bool add_special_tokens, std::optional<bool> enable_thinking,
                                   std::optional<ReasoningEffort> reasoning_effort, const ToolDefinitions& tools) {
    std::string prompt = pipeline::apply_chat_template(pipeline, messages, add_generation_prompt, enable_thinking,
                                                       reasoning_effort, template_action(), tools);
    const std::shared_ptr<const tokenizers::Tokenizer> tokenizer = pipeline.tokenizer();
    if (!tokenizer) base::fail("Default `Processor::process` requires the model to have a tokenizer.");
    ProcessedPrompt out;
    out.tokens = tokenizer->encode_ids(prompt, add_special_tokens);
    out.text = std::move(prompt);
    return out;
}

std::shared_ptr<const InputsProcessor> DefaultProcessor::inputs_processor() const {
    return std::make_shared<const TextInputsProcessor>();
}

std::shared_ptr<Processor> new_default_processor() { return std::make_shared<DefaultProcessor>(); }

}  // namespace velto_nimbrel_core
