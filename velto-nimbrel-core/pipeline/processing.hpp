#pragma once
// Request processors (chat messages to prompt tokens) and inputs processors
// (a step's sequences to one model-inputs record).

#include "platform/base/error.hpp"
#include "platform/json/value.hpp"
#include "platform/tensor/device.hpp"
#include "platform/tokenizers/tokenizer.hpp"
#include "velto-nimbrel-core/pipeline/step_cache.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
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
    virtual ProcessedPrompt process(Pipeline& pipeline, const ChatMessages& messages, bool add_generation_prompt,
                                    bool add_special_tokens, std::optional<bool> enable_thinking,
                                    std::optional<ReasoningEffort> reasoning_effort,
                                    const ToolDefinitions& tools) = 0;
    virtual std::shared_ptr<const InputsProcessor> inputs_processor() const = 0;
    virtual std::vector<std::string> extra_special_tokens() const { return {}; }
    virtual TemplateAction template_action() const = 0;
};

}  // namespace velto_nimbrel_core
