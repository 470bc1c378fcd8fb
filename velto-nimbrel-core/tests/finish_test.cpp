// Finishing or extending sequences, streamed chunks and whole answers,
// driven token by token through a fake pipeline.
#include "tools/testing/testing.hpp"
#include "velto-nimbrel-core/pipeline/sampling.hpp"
#include "velto-nimbrel-core/tests/fakes.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <set>

namespace {

using namespace velto_nimbrel_core;
using namespace fakes;

struct Driver {
    FakePipeline pipeline;
    PrefixCacher cacher{16, false, false};
    const std::vector<std::uint32_t> eos = {kEos};

    void feed(Sequence& seq, std::uint32_t token, float logprob = -0.25f) {
        pipeline::finish_or_add_toks_to_seq(pipeline, cacher, seq, Logprobs{token, logprob, token_bytes(token), {}},
                                            std::span<const std::uint32_t>(eos), true);
    }
    // Feeds tokens until the sequence finishes (or the tokens run out).
    void run(Sequence& seq, const std::vector<std::uint32_t>& tokens) {
        for (std::uint32_t t : tokens) {
            if (seq.is_finished()) return;
            feed(seq, t);
        }
    }
};

std::string chat_text(const Response& r) { return std::get<ChatCompletion>(r).choices.at(0).message.content.value_or("<none>"); }

std::string streamed_text(const std::vector<Response>& rs, std::size_t choice = 0) {
    std::string out;
    for (const auto& r : rs) {
        if (const auto* c = std::get_if<ChatCompletionChunk>(&r)) {
            for (const auto& ch : c->choices)
                if (ch.index == choice) out += ch.delta.content.value_or("");
        } else if (const auto* t = std::get_if<TextCompletionChunk>(&r)) {
            for (const auto& ch : t->choices)
                if (ch.index == choice) out += ch.text;
        }
    }
    return out;
}

TEST(Finish, WholeAnswersByStopReason) {
    struct Case {
        const char* name;
        FixtureOptions options;
        std::vector<std::uint32_t> tokens;
        std::string text;
        std::string finish_reason;
    };
    const Case cases[] = {
        {"end token text stays out", {}, {kHello, kWorld, kEos, kFoo}, "hello world", "stop"},
        {"stop token", {.stop_tokens = {kBar}}, {kFoo, kBar, kFoo}, "foo", "stop"},
        {"max_len 1 keeps its token", {.max_len = 1}, {kFoo, kBar}, "foo", "length"},
        {"stop string cut one token later", {.stop_strings = {"STOP"}}, {kFoo, kSt, kOp, kBar, kA}, "foo ", "stop"},
        {"empty stop string", {.stop_strings = {""}}, {kFoo, kBar}, "", "stop"},
        {"sentencepiece spaces replaced", {}, {kSpmX, kSpmX, kEos}, " x x", "stop"},
    };
    for (const Case& c : cases) {
        Driver d;
        auto f = make_sequences(c.options);
        d.run(*f.seqs[0], c.tokens);
        ASSERT_TRUE(f.seqs[0]->is_finished()) << c.name;
        auto rs = drain(f.receiver);
        ASSERT_EQ(rs.size(), 1u) << c.name;
        EXPECT_EQ(chat_text(rs[0]), c.text) << c.name;
        EXPECT_EQ(std::get<ChatCompletion>(rs[0]).choices[0].finish_reason, c.finish_reason) << c.name;
    }
}

TEST(Finish, CanceledFromOutsideUnlessTheTokenEnds) {
    for (auto [token, reason] : {std::pair{kFoo, "canceled"}, std::pair{kEos, "stop"}}) {
        Driver d;
        auto f = make_sequences({});
        d.feed(*f.seqs[0], kHello);
        f.seqs[0]->set_state(SequenceState::done(StopReason::canceled()));
        d.feed(*f.seqs[0], token);
        EXPECT_EQ(std::get<ChatCompletion>(drain(f.receiver).at(0)).choices[0].finish_reason, reason);
    }
}

TEST(Finish, WholeAnswerWaitsForEveryChoiceAndRanksCompletions) {
    Driver d;
    auto f = make_sequences({.n = 3, .chat = false, .best_of = 1, .prefix = "<", .suffix = ">"});
    const std::vector<std::pair<std::uint32_t, float>> first = {{kFoo, -1.0f}, {kBar, -0.1f}, {kA, -2.0f}};
    for (std::size_t i = 0; i < 3; ++i) {
        d.feed(*f.seqs[i], first[i].first, first[i].second);
        d.feed(*f.seqs[i], kEos, 0.0f);
        if (i < 2) {
            EXPECT_TRUE(drain(f.receiver).empty()) << "sent before every choice was in";
        }
    }
    auto rs = drain(f.receiver);
    ASSERT_EQ(rs.size(), 1u);
    const auto& done = std::get<TextCompletion>(rs[0]);
    ASSERT_EQ(done.choices.size(), 1u);
    EXPECT_EQ(done.choices[0].text, "<bar>");
    EXPECT_EQ(done.object, "text_completion");
    EXPECT_EQ(done.system_fingerprint, "local");
}

TEST(Finish, LogprobsOfAWholeAnswer) {
    Driver d;
    auto f = make_sequences({.return_logprobs = true});
    d.feed(*f.seqs[0], kHello);
    d.feed(*f.seqs[0], kEos);
    const auto c_all = drain(f.receiver);
    const auto& c = std::get<ChatCompletion>(c_all.at(0));
    ASSERT_TRUE(c.choices[0].logprobs && c.choices[0].logprobs->content);
    const auto& list = *c.choices[0].logprobs->content;
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].token, "hello");
    EXPECT_EQ(list[0].logprob, -0.25f);
}

TEST(Streaming, OneChunkPerTokenWithUsageOnTheLast) {
    Driver d;
    auto f = make_sequences({.streaming = true});
    d.run(*f.seqs[0], {kHello, kSpmX, kEos});
    auto rs = drain(f.receiver);
    ASSERT_EQ(rs.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& c = std::get<ChatCompletionChunk>(rs[i]);
        EXPECT_EQ(c.object, "chat.completion.chunk");
        ASSERT_EQ(c.choices.size(), 1u);
        EXPECT_EQ(c.choices[0].finish_reason.has_value(), i == 2);
        EXPECT_EQ(c.usage.has_value(), i == 2);
    }
    EXPECT_EQ(streamed_text(rs), "hello x");  // "▁" replaced
    EXPECT_EQ(std::get<ChatCompletionChunk>(rs[2]).usage->completion_tokens, 3u);
}

TEST(Streaming, NeverHandsOutTextThatAStopStringCuts) {
    for (bool chat : {true, false}) {
        Driver d;
        auto f = make_sequences({.streaming = true, .chat = chat, .stop_strings = {"STOP"}});
        d.feed(*f.seqs[0], kFoo);
        EXPECT_EQ(streamed_text(drain(f.receiver)), "foo");  // nothing to hold back yet
        std::vector<Response> rest;
        for (std::uint32_t t : {kSt, kOp, kBar}) {
            d.feed(*f.seqs[0], t);
            for (auto& r : drain(f.receiver)) rest.push_back(std::move(r));
        }
        EXPECT_TRUE(f.seqs[0]->is_finished());
        // Only the blank before the stop string was handed out, as the whole answer keeps it.
        EXPECT_EQ(streamed_text(rest), " ") << "stop-string text leaked";
        ASSERT_FALSE(rest.empty());
        if (chat) {
            EXPECT_EQ(std::get<ChatCompletionChunk>(rest.back()).choices[0].finish_reason, "stop");
        }
    }
    // A held prefix that does not become the stop string is handed out.
    Driver d;
    auto f = make_sequences({.streaming = true, .stop_strings = {"STOP"}});
    d.run(*f.seqs[0], {kFoo, kSt, kBar, kEos});
    EXPECT_EQ(streamed_text(drain(f.receiver)), "foo ST bar");
}

TEST(Streaming, AnIncompleteLastCharacterStillEndsTheStream) {
    Driver d;
    auto f = make_sequences({.streaming = true, .max_len = 2});
    d.run(*f.seqs[0], {kA, kEAcuteA});
    auto rs = drain(f.receiver);
    ASSERT_EQ(rs.size(), 2u);
    const auto& last = std::get<ChatCompletionChunk>(rs.back());
    EXPECT_EQ(last.choices[0].finish_reason, "length");
    EXPECT_TRUE(last.usage);
}

TEST(Streaming, SeveralChoicesGiveAtMostOneEntryPerChoice) {
    Driver d;
    auto f = make_sequences({.n = 2, .streaming = true});
    Sequence& a = *f.seqs[0];
    Sequence& b = *f.seqs[1];
    d.feed(a, kA);
    d.feed(b, kEAcuteA);  // b has nothing to hand out yet
    d.feed(a, kB);        // a's slot is taken: what is collected goes first
    d.feed(b, kEAcuteB);
    d.feed(a, kEos);
    d.feed(b, kEos);
    auto rs = drain(f.receiver);
    ASSERT_FALSE(rs.empty());
    for (const auto& r : rs) {
        const auto& c = std::get<ChatCompletionChunk>(r);
        std::set<std::uint64_t> seen;
        for (const auto& ch : c.choices) EXPECT_TRUE(seen.insert(ch.index).second) << "two entries of one choice";
    }
    EXPECT_EQ(streamed_text(rs, 0), "a b");
    EXPECT_EQ(streamed_text(rs, 1), "\xC3\xA9");
    EXPECT_TRUE(std::get<ChatCompletionChunk>(rs.back()).usage);
}

TEST(Streaming, ToolCallsAreHeldUntilCompleteThenStop) {
    Driver d;
    auto f = make_sequences({.streaming = true, .matcher = std::make_shared<FakeToolCallMatcher>()});
    d.feed(*f.seqs[0], kCallOpen);
    d.feed(*f.seqs[0], kGetTime);
    EXPECT_TRUE(drain(f.receiver).empty());
    d.feed(*f.seqs[0], kCallClose);
    EXPECT_TRUE(f.seqs[0]->is_finished());
    auto rs = drain(f.receiver);
    ASSERT_EQ(rs.size(), 1u);
    const auto& ch = std::get<ChatCompletionChunk>(rs[0]).choices.at(0);
    EXPECT_EQ(ch.finish_reason, "tool_calls");
    ASSERT_TRUE(ch.delta.tool_calls);
    EXPECT_EQ(ch.delta.tool_calls->at(0).name, "get_time");
    EXPECT_FALSE(ch.delta.content);

    Driver w;
    auto whole = make_sequences({.matcher = std::make_shared<FakeToolCallMatcher>()});
    w.run(*whole.seqs[0], {kCallOpen, kGetTime, kCallClose, kFoo});
    const auto c_all = drain(whole.receiver);
    const auto& c = std::get<ChatCompletion>(c_all.at(0));
    EXPECT_EQ(c.choices[0].finish_reason, "tool_calls");
    EXPECT_FALSE(c.choices[0].message.content);
}

TEST(Finish, GoneReceivers) {
    {
        Driver d;
        auto f = make_sequences({.streaming = true});
        { auto gone = std::move(f.receiver); }
        d.feed(*f.seqs[0], kFoo);  // no error: the sequence is canceled
        EXPECT_EQ(f.seqs[0]->get_state(), SequenceState::done(StopReason::canceled()));
    }
    Driver d;
    auto f = make_sequences({});
    { auto gone = std::move(f.receiver); }
    d.feed(*f.seqs[0], kFoo);
    try {
        d.feed(*f.seqs[0], kEos);
        FAIL();
    } catch (const base::Error& e) {
        EXPECT_STREQ(e.what(), "channel closed");
    }
}

TEST(Finish, FinishedSequencesGoToThePrefixCache) {
    Driver d;
    auto f = make_sequences({});
    f.seqs[0]->normal_cache()[0] = std::make_unique<FakeKvCache>(std::vector<float>{1, 2}, 64);
    d.run(*f.seqs[0], {kFoo, kEos});
    EXPECT_EQ(d.cacher.entry_count(), 1u);
    EXPECT_GE(d.pipeline.reset_request_state_calls.load(), 1);
}

TEST(Sampling, OneFailingSequenceFailsAlone) {
    Driver d;
    auto f = make_sequences({.n = 3, .temperature = 1.0});
    std::vector<Sequence*> seqs;
    for (auto& s : f.seqs) seqs.push_back(s.get());
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<tensor::Tensor> logits = {peaked_logits(kEos), tensor::from_vector(std::vector<float>(kVocab, nan)),
                                          peaked_logits(kFoo)};
    pipeline::sample_sequences(d.pipeline, seqs, logits, d.cacher, false, make_sampling_rng());
    EXPECT_TRUE(seqs[0]->is_finished());
    EXPECT_EQ(seqs[1]->get_state().kind, SequenceState::Kind::Error);
    EXPECT_EQ(seqs[2]->tokens().back(), kFoo);  // extended in the same step
    auto rs = drain(f.receiver);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_NE(std::get<InternalError>(rs[0]).message.find("Invalid sampling probability"), std::string::npos);
}

TEST(Sampling, ARejectedDrawIsMaskedByTheConstraint) {
    auto f = make_sequences({});
    Sequence& s = *f.seqs[0];
    s.set_constraint(token_env()->create_matcher(constraint::GrammarSet::regex(" foo( foo)*")));
    const Logprobs r = pipeline::sample_one_sequence(peaked_logits(kBar).reshape({1, 1, kVocab}), s, false, make_sampling_rng());
    EXPECT_EQ(r.token, kFoo);
    EXPECT_EQ(s.constraint()->consumed_tokens(), 1u);
    // An accepted draw needs no mask.
    const Logprobs again = pipeline::sample_one_sequence(peaked_logits(kFoo), s, false, make_sampling_rng());
    EXPECT_EQ(again.token, kFoo);
}

// A tool call opened by "<call>" continues under a grammar that allows only
// "get_time</call>".
class GrammarMatcher final : public ToolCallMatcher {
public:
    ToolCallPrefix is_tool_call_prefix(std::string_view text) const override { return inner_.is_tool_call_prefix(text); }
    ParsedToolCalls parse_tool_calls(std::string_view text) const override { return inner_.parse_tool_calls(text); }
    std::optional<constraint::GrammarSet> tool_call_grammar_for_text(std::string_view text) const override {
        if (text == "<call>") return constraint::GrammarSet::regex("get_time</call>");
        return std::nullopt;
    }
    std::optional<constraint::GrammarSet> tool_call_grammar_for_recipient(std::optional<std::string_view>) const override {
        return std::nullopt;
    }

private:
    FakeToolCallMatcher inner_;
};

TEST(Finish, AToolCallSwitchesItsGrammarOnAndOff) {
    Driver d;
    auto f = make_sequences({.matcher = std::make_shared<GrammarMatcher>()});
    Sequence& s = *f.seqs[0];
    pv_testing::LogCapture logs;
    d.feed(s, kCallOpen);
    ASSERT_NE(s.constraint(), nullptr);
    EXPECT_TRUE(s.tool_grammar_activated());
    EXPECT_TRUE(logs.contains("Activated tool call grammar"));
    const auto rng = make_sampling_rng();
    // The model's favourite is refused; the grammar's token is drawn.
    const Logprobs first = pipeline::sample_one_sequence(peaked_logits(kBar), s, false, rng);
    EXPECT_EQ(first.token, kGetTime);
    d.feed(s, first.token);
    const Logprobs second = pipeline::sample_one_sequence(peaked_logits(kBar), s, false, rng);
    EXPECT_EQ(second.token, kCallClose);
    EXPECT_EQ(s.constraint(), nullptr);  // body complete: the grammar is gone
    EXPECT_FALSE(s.tool_grammar_activated());
    EXPECT_TRUE(logs.contains("Deactivated tool call grammar (body complete)"));
    d.feed(s, second.token);
    const auto rs = drain(f.receiver);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(std::get<ChatCompletion>(rs[0]).choices[0].finish_reason, "tool_calls");
}

// Takes " a" as reasoning and everything else as content.
class FakeReasoning final : public ReasoningParser {
public:
    ReasoningParserKind kind() const override { return ReasoningParserKind::Tag; }
    void process_token(std::uint32_t) override {}
    void process_text(std::string_view bytes) override {
        if (bytes == " a") {
            reasoning_ += "a";
            new_reasoning_ += "a";
        } else {
            content_ += bytes;
            new_content_ += bytes;
        }
    }
    void finalize() override { finalized = true; }
    std::optional<std::string> take_content_delta() override { return take(new_content_); }
    std::optional<std::string> take_reasoning_delta() override { return take(new_reasoning_); }
    std::optional<std::string> content() const override { return content_.empty() ? std::nullopt : std::optional(content_); }
    std::optional<std::string> reasoning_content() const override {
        return reasoning_.empty() ? std::nullopt : std::optional(reasoning_);
    }
    bool has_tool_calls() const override { return false; }
    std::vector<ToolCallRecord> take_tool_calls() override { return {}; }
    bool take_tool_call_started() override { return false; }
    std::optional<std::string> pending_tool_call_recipient() const override { return std::nullopt; }
    bool finalized = false;

private:
    static std::optional<std::string> take(std::string& s) {
        if (s.empty()) return std::nullopt;
        return std::exchange(s, {});
    }
    std::string content_, reasoning_, new_content_, new_reasoning_;
};

TEST(Finish, ReasoningAndContentAreSeparated) {
    for (bool streaming : {false, true}) {
        Driver d;
        auto f = make_sequences({.streaming = streaming});
        auto parser = std::make_unique<FakeReasoning>();
        FakeReasoning* raw = parser.get();
        f.seqs[0]->set_reasoning_parser(ReasoningParserKind::Tag, std::move(parser));
        d.run(*f.seqs[0], {kA, kA, kFoo, kEos});
        EXPECT_TRUE(raw->finalized);
        const auto rs = drain(f.receiver);
        if (!streaming) {
            ASSERT_EQ(rs.size(), 1u);
            const auto& m = std::get<ChatCompletion>(rs[0]).choices[0].message;
            EXPECT_EQ(m.content, " foo");
            EXPECT_EQ(m.reasoning_content, "aa");
            continue;
        }
        std::string content, reasoning;
        for (const auto& r : rs) {
            const auto& ch = std::get<ChatCompletionChunk>(r).choices.at(0);
            content += ch.delta.content.value_or("");
            reasoning += ch.delta.reasoning_content.value_or("");
        }
        EXPECT_EQ(content, " foo");
        EXPECT_EQ(reasoning, "aa");
    }
}

}  // namespace
