#pragma once
// Request processors (chat messages to prompt tokens) and inputs processors
// (a step's sequences to one model-inputs record).

#include "platform/base/error.hpp"
#include "platform/json/value.hpp"
#include "platform/tensor/device.hpp"
#include "platform/tokenizers/tokenizer.hpp"
#include "velto-nimbrel-core/pipeline/step_cache.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <variant>
#include <vector>

namespace velto_nimbrel_core {

class Pipeline;
class Sequence;
class DeviceMapper;

// Chat messages: each a JSON object ("role", "content", "name", "tool_calls").
using ChatMessages = std::vector<json::Value>;
// Tool definitions as the chat template reads them.
using ToolDefinitions = std::vector<json::Value>;

enum class ReasoningEffort : std::uint8_t { Low, Medium, High };

enum class TemplateAction : std::uint8_t { Keep = 0, FlattenText = 1 };

// A model-inputs record of any type; the forward pass recovers its own.
class ErasedInputs {
public:
    ErasedInputs() = default;
    template <typename T>
    static ErasedInputs of(T value) {
        ErasedInputs e;
        e.value_ = std::make_shared<T>(std::move(value));
        e.type_ = std::type_index(typeid(T));
        return e;
    }
    // Panics with "Downcast failed." when the record is of another type.
    template <typename T>
    T& get() const {
        if (!value_ || type_ != std::type_index(typeid(T))) base::panic("Downcast failed.");
        return *static_cast<T*>(value_.get());
    }
    bool has_value() const { return value_ != nullptr; }

private:
    std::shared_ptr<void> value_;
    std::type_index type_ = std::type_index(typeid(void));
};

struct StepInputs {
    // Row i of the inputs belongs to sequence sequence_indices[i] of the batch.
    std::vector<std::size_t> sequence_indices;
    ErasedInputs inputs;
};

class InputsProcessor {
public:
    virtual ~InputsProcessor() = default;
    // Throws base::Error.
    virtual StepInputs build_step_inputs(std::shared_ptr<const tokenizers::Tokenizer> tokenizer,
                                         std::vector<Sequence*>& sequences, bool is_prompt, bool is_xlora,
                                         const tensor::Device& device, bool no_kv_cache,
                                         std::optional<std::pair<std::size_t, std::size_t>> last_n_context_len,
                                         bool return_raw_logits, std::shared_ptr<const void> extra_config,
                                         std::optional<PagedStepMetadata> paged_metadata,
                                         const DeviceMapper* mapper) const = 0;
    // 0 text, speech and diffusion; 1 vision; 2 embedding.
    virtual int kind() const = 0;
};

struct ProcessedPrompt {
    std::vector<std::uint32_t> tokens;
    std::string text;
};

class Processor {
public:
    virtual ~Processor() = default;
    // Renders and tokenises a chat request's messages; throws base::Error.
    // The default renders with `apply_chat_template` under this processor's
    // template action and encodes the prompt with the pipeline's tokenizer.
    virtual ProcessedPrompt process(Pipeline& pipeline, const ChatMessages& messages, bool add_generation_prompt,
                                    bool add_special_tokens, std::optional<bool> enable_thinking,
                                    std::optional<ReasoningEffort> reasoning_effort, const ToolDefinitions& tools);
    virtual std::shared_ptr<const InputsProcessor> inputs_processor() const = 0;
    virtual std::vector<std::string> extra_special_tokens() const { return {}; }
    virtual TemplateAction template_action() const = 0;
};

// The processor of the text pipelines: default `process`, a new text inputs
// processor per call, no extra special tokens, `Keep`.
class DefaultProcessor final : public Processor {
public:
    std::shared_ptr<const InputsProcessor> inputs_processor() const override;
    TemplateAction template_action() const override { return TemplateAction::Keep; }
};

std::shared_ptr<Processor> new_default_processor();

namespace pipeline {

// What rendering a chat template takes. Absent `enable_thinking` and
// `reasoning_effort` stay absent: the renderer applies its own defaults.
struct ChatTemplateRenderInputs {
    ChatMessages messages;
    bool add_generation_prompt = false;
    std::optional<bool> enable_thinking;
    std::optional<ReasoningEffort> reasoning_effort;
    // The template: one text, or named templates ("name", "template").
    std::variant<std::string, std::vector<std::map<std::string, std::string>>> chat_template;
    std::optional<std::string> bos_token;
    std::optional<std::string> eos_token;
    std::optional<std::string> unk_token;
    ToolDefinitions tools;
};

// The chat-template renderer; throws base::Error with the template's error.
using ChatTemplateRenderer = std::function<std::string(ChatTemplateRenderInputs inputs)>;

// The process-wide renderer used by `apply_chat_template`:
// `chat_template::render_chat_template` until another is installed.
void install_chat_template_renderer(ChatTemplateRenderer renderer);

// `FlattenText`: every list-valued "content" becomes the texts of its parts
// (string "text" fields), joined in order with line feeds; a list without
// any becomes an empty list. Other fields and text contents stay as they are.
ChatMessages flatten_text_contents(ChatMessages messages);

// Renders the messages with the pipeline's chat template. Throws base::Error
// ("`apply_chat_template` expects the pipeline to have a chat template.", or
// the renderer's error).
std::string apply_chat_template(Pipeline& pipeline, ChatMessages messages, bool add_generation_prompt,
                                std::optional<bool> enable_thinking, std::optional<ReasoningEffort> reasoning_effort,
                                TemplateAction action, ToolDefinitions tools);

}  // namespace pipeline

}  // namespace velto_nimbrel_core
