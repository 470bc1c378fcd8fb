#include "velto-nimbrel-core/pipeline/processing.hpp"

#include "velto-nimbrel-core/pipeline/chat_template/chat_template.hpp"
#include "velto-nimbrel-core/pipeline/inputs_processor.hpp"
#include "velto-nimbrel-core/pipeline/prompt_text_processors.hpp"
#include "velto-nimbrel-core/pipeline/tests/recording_pipeline.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velto_nimbrel_core;
using namespace velto_nimbrel_core::pipeline;
using json::Value;

// Renders each message as "role:content" (a list content as "[N parts]")
// and records what it was given.
struct FakeRenderer {
    std::vector<ChatTemplateRenderInputs> seen;
    std::optional<std::string> error;
    void install() {
        install_chat_template_renderer([this](ChatTemplateRenderInputs in) {
            if (error) base::fail("{}", *error);
            std::string out;
            for (const Value& m : in.messages) {
                const Value& c = m.as_object().find("content") ? *m.as_object().find("content") : Value();
                out += m.as_object().find("role")->as_string() + ":" +
                       (c.is_string() ? c.as_string() : fmt::format("[{} parts]", c.size())) + " ";
            }
            seen.push_back(std::move(in));
            return out;
        });
    }
    ~FakeRenderer() { install_chat_template_renderer({}); }
};

Value part(std::initializer_list<json::Object::Member> members) { return Value::object(members); }

Value message(Value content) { return Value::object({{"role", "user"}, {"content", std::move(content)}, {"name", "n"}}); }

TEST(FlattenText, ContentLists) {
    struct Case {
        const char* name;
        Value content;
        Value expected;
    };
    const Case cases[] = {
        {"an image part and a text part",
         Value::array({part({{"type", "image"}}), part({{"type", "text"}, {"text", "look"}})}), Value("look")},
        {"every text part, in order", Value::array({part({{"text", "one"}}), part({{"text", "two"}})}),
         Value("one\ntwo")},
        {"a number text is skipped", Value::array({part({{"text", 3}}), part({{"text", "later"}})}), Value("later")},
        {"no text at all", Value::array({part({{"type", "image"}})}), Value::array()},
        {"an empty list", Value::array(), Value::array()},
        {"a text content", Value("as is"), Value("as is")},
    };
    for (const Case& c : cases) {
        const ChatMessages out = flatten_text_contents({message(c.content)});
        ASSERT_EQ(out.size(), 1u) << c.name;
        EXPECT_EQ(*out[0].as_object().find("content"), c.expected) << c.name;
        // Other fields keep their values and places.
        EXPECT_EQ(out[0].as_object().at_index(0).first, "role") << c.name;
        EXPECT_EQ(out[0].as_object().at_index(2).first, "name") << c.name;
    }
}

std::shared_ptr<ChatTemplate> template_record() {
    auto t = std::make_shared<ChatTemplate>();
    t->chat_template = std::string("{{ messages }}");
    t->bos_token = std::string("<s>");
    chat_template::AddedTokensDecoder eos;
    eos.content = "</s>";
    t->eos_token = eos;
    return t;
}

TEST(ApplyChatTemplate, RendersWithTheRecordsTokensAndTheAction) {
    FakeRenderer r;
    r.install();
    pipeline_tests::RecordingPipeline p;
    p.chat_template_ = template_record();
    const ChatMessages messages{message(Value::array({part({{"text", "hi"}})}))};
    EXPECT_EQ(apply_chat_template(p, messages, true, std::nullopt, std::nullopt, TemplateAction::Keep, {}),
              "user:[1 parts] ");
    EXPECT_EQ(apply_chat_template(p, messages, true, false, ReasoningEffort::High, TemplateAction::FlattenText, {}),
              "user:hi ");
    ASSERT_EQ(r.seen.size(), 2u);
    EXPECT_EQ(r.seen[0].bos_token, std::string("<s>"));
    EXPECT_EQ(r.seen[0].eos_token, std::string("</s>"));
    EXPECT_EQ(r.seen[0].unk_token, std::nullopt);
    EXPECT_EQ(r.seen[0].enable_thinking, std::nullopt);
    EXPECT_EQ(r.seen[0].reasoning_effort, std::nullopt);
    EXPECT_EQ(r.seen[1].enable_thinking, false);
    EXPECT_EQ(r.seen[1].reasoning_effort, ReasoningEffort::High);
    EXPECT_TRUE(r.seen[1].add_generation_prompt);
}

TEST(DefaultProcessor, Failures) {
    struct Case {
        const char* name;
        bool has_template, has_tokenizer;
        std::optional<std::string> render_error;
        std::string message;
        std::size_t renders;
    };
    const Case cases[] = {
        {"no chat template", false, true, std::nullopt,
         "`apply_chat_template` expects the pipeline to have a chat template.", 0},
        {"a template error", true, true, std::string("unknown filter 'x'"), "unknown filter 'x'", 0},
        {"no tokenizer after rendering", true, false, std::nullopt,
         "Default `Processor::process` requires the model to have a tokenizer.", 1},
    };
    for (const Case& c : cases) {
        FakeRenderer r;
        r.install();
        r.error = c.render_error;
        pipeline_tests::RecordingPipeline p;
        if (c.has_template) p.chat_template_ = template_record();
        if (!c.has_tokenizer) p.tokenizer_ = nullptr;
        try {
            DefaultProcessor().process(p, {message(Value("hello"))}, true, true, std::nullopt, std::nullopt, {});
            ADD_FAILURE() << c.name;
        } catch (const base::Error& e) {
            EXPECT_EQ(e.what(), c.message) << c.name;
        }
        EXPECT_EQ(r.seen.size(), c.renders) << c.name;
    }
}

TEST(DefaultProcessor, TokenisesTheRenderedPrompt) {
    FakeRenderer r;
    r.install();
    pipeline_tests::RecordingPipeline p;
    p.chat_template_ = template_record();
    DefaultProcessor processor;
    const ProcessedPrompt out =
        processor.process(p, {message(Value("hello world"))}, true, false, std::nullopt, std::nullopt, {});
    EXPECT_EQ(out.text, "user:hello world ");
    EXPECT_EQ(out.tokens, fakes::tokenizer()->encode_ids("user:hello world ", false));
    EXPECT_EQ(processor.template_action(), TemplateAction::Keep);
    EXPECT_TRUE(processor.extra_special_tokens().empty());
    const auto a = new_default_processor(), b = new_default_processor();
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(a->inputs_processor()->kind(), InputsProcessorKind::Text);
    EXPECT_NE(dynamic_cast<const TextInputsProcessor*>(b->inputs_processor().get()), nullptr);
}

TEST(PromptTextProcessors, RefuseChatMessagesAndFeedPrompts) {
    pipeline_tests::RecordingPipeline p;
    struct Case {
        std::shared_ptr<Processor> processor;
        std::string refusal;
    };
    const Case cases[] = {
        {std::make_shared<SpeechProcessor>(),
         "SpeechProcessor::process should not be used. It does not expect chat messages."},
        {std::make_shared<DiffusionProcessor>(),
         "DiffusionProcessor::process should not be used. It does not expect chat messages."},
    };
    for (const Case& c : cases) {
        try {
            c.processor->process(p, {message(Value("x"))}, true, true, std::nullopt, std::nullopt, {});
            ADD_FAILURE() << c.refusal;
        } catch (const base::Error& e) {
            EXPECT_EQ(e.what(), c.refusal);
        }
        EXPECT_EQ(c.processor->template_action(), TemplateAction::FlattenText);
        EXPECT_EQ(c.processor->inputs_processor()->kind(), InputsProcessorKind::Text);
    }

    auto f = fakes::make_sequences({.n = 2});
    std::vector<Sequence*> seqs{f.seqs[0].get(), f.seqs[1].get()};
    auto call = [&](const InputsProcessor& ip) {
        return ip.build_step_inputs({.sequences = seqs, .is_prompt = true});
    };
    // The speech inputs processor holds no state: every call gives a fresh one.
    const SpeechProcessor speech_processor;
    const auto first = speech_processor.inputs_processor(), second = speech_processor.inputs_processor();
    EXPECT_NE(first.get(), second.get());
    EXPECT_NE(dynamic_cast<const SpeechInputsProcessor*>(first.get()), nullptr);
    EXPECT_EQ(first.use_count(), 1);
    const StepInputs speech = call(*first);
    EXPECT_EQ(speech.sequence_indices, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(speech.inputs.get<SpeechInputs>(), (SpeechInputs{"prompt", "prompt"}));
    try {
        call(DiffusionInputsProcessor());
        ADD_FAILURE();
    } catch (const base::Error& e) {
        EXPECT_STREQ(e.what(), "Diffusion model params must be present");
    }
    seqs[0]->multimodal().diffusion_params = DiffusionParams{64, 32};
    const StepInputs diffusion = call(DiffusionInputsProcessor());
    EXPECT_EQ(diffusion.inputs.get<DiffusionInputs>().params.width, 32u);
    EXPECT_EQ(diffusion.inputs.get<DiffusionInputs>().prompts.size(), 2u);
}

}  // namespace
