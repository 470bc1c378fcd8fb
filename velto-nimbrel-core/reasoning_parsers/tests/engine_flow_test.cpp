// A chat request through the engine with a scripted pipeline: the chat
// template renders the prompt, a think-tagged answer streams as reasoning and
// content deltas, and a call of an offered tool ends with "tool_calls".

#include "velto-nimbrel-core/engine/engine_instructions.hpp"
#include "velto-nimbrel-core/pipeline/chat_template/chat_template.hpp"
#include "velto-nimbrel-core/pipeline/reasoning.hpp"
#include "velto-nimbrel-core/reasoning_parsers/tag_based.hpp"
#include "velto-nimbrel-core/tests/fakes.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velto_nimbrel_core;
using namespace fakes;

// The fake vocabulary's ids with other bytes: what the model "writes".
constraint::VocabularyDescription vocabulary() {
    constraint::VocabularyDescription v;
    v.tokens = {"<eos>", "<think>", "plan", "</think>", " answer", R"({"name": "get_time", )", R"("arguments": {}})",
                "x", "y", "z", "w", "v", "u", "t", "s", ""};
    v.special_tokens = {{kEos, "<eos>"}};
    v.eos_tokens = {kEos};
    return v;
}

// Renders with the real template path and records the prompt it rendered.
class RenderingProcessor final : public Processor {
public:
    explicit RenderingProcessor(FakePipeline* owner) : inner_(owner) {}
    std::shared_ptr<const InputsProcessor> inputs_processor() const override { return inner_.inputs_processor(); }
    TemplateAction template_action() const override { return TemplateAction::Keep; }

private:
    FakeProcessor inner_;
};

class TemplatedPipeline final : public FakePipeline {
public:
    bool template_text = true;  // false: a template record without a template
    TemplatedPipeline() {
        auto m = std::make_shared<PipelineMetadata>(*metadata_);
        m->tok_env = std::make_shared<const constraint::ParserFactory>(constraint::TokenEnvironment::create(vocabulary()));
        metadata_ = m;
    }
    std::shared_ptr<const ChatTemplate> pipeline_chat_template() const override {
        auto t = std::make_shared<ChatTemplate>();
        if (!template_text) return t;
        t->chat_template = std::string(
            "{% for m in messages %}<{{ m.role }}>{{ m.content }}{% endfor %}"
            "{% if tools is defined %}[{{ tools|map(attribute='function.name')|join(',') }}]{% endif %}"
            "{% if add_generation_prompt %}<think>{% endif %}{# </think> #}");
        return t;
    }
    std::shared_ptr<Processor> request_processor() override { return std::make_shared<RenderingProcessor>(this); }
};

struct Client {
    ResponseSender tx;
    ResponseReceiver rx;
    Client() {
        auto [t, r] = runtime::channel<Response>(1024);
        tx = t;
        rx = std::move(r);
    }
};

engine::EngineOptions options() {
    engine::EngineOptions o;
    o.reasoning_setup = pipeline::make_reasoning_setup(reasoning_parsers::default_reasoning_parsers());
    return o;
}

TEST(EngineFlow, ThinkTagsStreamAsReasoningAndContent) {
    auto fake = std::make_unique<TemplatedPipeline>();
    // The prompt ends in "<think>": the answer starts inside the reasoning.
    fake->choose = script({2, 3, 4});
    auto e = start_engine(std::move(fake), options());
    Client c;
    e.instance.sender.send(Request::generate(chat_request("hi", c.tx, true)));
    std::string reasoning, content;
    for (const Response& r : collect(c.rx)) {
        const auto* chunk = std::get_if<ChatCompletionChunk>(&r);
        ASSERT_NE(chunk, nullptr) << response_kind_name(r);
        for (const auto& ch : chunk->choices) {
            reasoning += ch.delta.reasoning_content.value_or("");
            content += ch.delta.content.value_or("");
        }
    }
    EXPECT_EQ(reasoning, "plan");
    EXPECT_EQ(content, " answer");
    e.stop();
}

TEST(EngineFlow, OfferedToolCallEndsWithToolCalls) {
    auto fake = std::make_unique<TemplatedPipeline>();
    fake->choose = script({3, 5, 6});
    auto e = start_engine(std::move(fake), options());
    Client c;
    GenerationRequest g = chat_request("time?", c.tx);
    g.tools = ToolDefinitions{json::Value::object(
        {{"type", "function"}, {"function", json::Value::object({{"name", "get_time"}})}})};
    e.instance.sender.send(Request::generate(std::move(g)));
    const auto rs = collect(c.rx);
    ASSERT_EQ(rs.size(), 1u);
    const auto* done = std::get_if<ChatCompletion>(&rs[0]);
    ASSERT_NE(done, nullptr) << response_kind_name(rs[0]);
    EXPECT_EQ(done->choices[0].finish_reason, "tool_calls");
    ASSERT_TRUE(done->choices[0].message.tool_calls);
    ASSERT_EQ(done->choices[0].message.tool_calls->size(), 1u);
    EXPECT_EQ(done->choices[0].message.tool_calls->at(0).name, "get_time");
    EXPECT_EQ(done->choices[0].message.tool_calls->at(0).arguments, "{}");
    EXPECT_EQ(done->choices[0].message.content, std::nullopt);
    e.stop();
}

TEST(EngineFlow, TemplateRecordWithoutTemplateIsRefused) {
    auto fake = std::make_unique<TemplatedPipeline>();
    fake->template_text = false;
    auto e = start_engine(std::move(fake), options());
    for (int round = 0; round < 2; ++round) {  // the engine thread lives on
        auto [tx, rx] = runtime::channel<TokenizerAnswer<std::vector<std::uint32_t>>>(4);
        TokenizeRequest t{ChatMessages{json::Value::object({{"role", "user"}, {"content", "hi"}})}, std::nullopt, tx};
        e.instance.sender.send(Request{std::move(t)});
        auto answer = rx.recv();
        ASSERT_TRUE(answer);
        EXPECT_FALSE(answer->value);
        EXPECT_EQ(answer->error, "The model's chat template record has no template to render the chat with.");
    }
    e.stop();
}

}  // namespace
