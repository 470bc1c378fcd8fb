#include "platform/base/error.hpp"
#include "platform/log/log.hpp"
#include "velto-nimbrel-core/pipeline/sampling.hpp"
#include "velto-nimbrel-core/pipeline/streaming.hpp"

namespace velto_nimbrel_core::pipeline {
namespace {

constexpr std::string_view kLogTarget = "velto_nimbrel_core::pipeline::sampling";

std::optional<RecurrentStateSnapshot> hybrid_snapshot(Pipeline& pipeline, const Sequence& seq) {
    if (!seq.recurrent_state_idx()) return std::nullopt;
    ModelCache& cache = pipeline.cache();
    if (cache.kind() != ModelCache::Kind::Hybrid) return std::nullopt;
    try {
        auto hybrid = cache.hybrid();
        return hybrid->snapshot_slot_state(*seq.recurrent_state_idx());
    } catch (const base::Error&) {
        return std::nullopt;
    }
}

void store_in_prefix_cache(Pipeline& pipeline, PrefixCacher& prefix_cacher, const Sequence& seq) {
    prefix_cacher.add(seq, hybrid_snapshot(pipeline, seq));
    prefix_cacher.evict_caches();
}

std::vector<ToolCallRecord> numbered(std::vector<ToolCallRecord> calls) {
    for (std::size_t i = 0; i < calls.size(); ++i) calls[i].index = i;
    return calls;
}

TokenLogprob token_logprob_of(const Logprobs& lp, std::string token) {
    TokenLogprob out;
    out.token = std::move(token);
    if (lp.bytes) out.bytes = std::vector<std::uint8_t>(lp.bytes->begin(), lp.bytes->end());
    out.logprob = lp.logprob;
    if (lp.top_logprobs) out.top_logprobs = *lp.top_logprobs;
    return out;
}

void detect_tool_call_grammar(Sequence& seq, const constraint::ParserFactory& env) {
    const ToolCallMatcher* matcher = seq.tool_call_matcher().get();
    std::optional<constraint::GrammarSet> grammar;
    if (matcher)
        if (auto delta = seq.peek_delta()) grammar = matcher->tool_call_grammar_for_text(*delta);
    if (!grammar && seq.reasoning_parser_kind() == ReasoningParserKind::Harmony &&
        seq.reasoning_parser()->take_tool_call_started()) {
        const auto recipient = seq.reasoning_parser()->pending_tool_call_recipient();
        if (matcher)
            grammar = matcher->tool_call_grammar_for_recipient(recipient ? std::optional<std::string_view>(*recipient)
                                                                         : std::nullopt);
    }
    if (!grammar) return;
    try {
        seq.set_constraint(build_constraint_from_grammar(env, *grammar));
        PV_DEBUG("Activated tool call grammar");
        seq.set_tool_grammar_activated(true);
    } catch (const base::Error& e) {
        PV_WARN("Failed to build tool call grammar: {}. Continuing without constraint.", e.what());
    }
}

ChatChunkChoice chat_chunk_choice(Sequence& seq, const std::string& delta, std::optional<StopReason>& stop) {
    const ToolCallMatcher* matcher = seq.tool_call_matcher().get();
    ReasoningParser* parser = seq.reasoning_parser();
    const ReasoningParserKind kind = seq.reasoning_parser_kind();
    std::optional<std::string> content;
    std::optional<std::string> reasoning;
    if (kind == ReasoningParserKind::None) {
        content = parse_tool_calls_from_output(matcher, delta).remaining;
    } else {
        content = parser->take_content_delta();
        reasoning = parser->take_reasoning_delta();
    }
    std::vector<ToolCallRecord> calls;
    if (kind == ReasoningParserKind::Harmony) {
        if (stop && parser->has_tool_calls()) {
            stop = StopReason::tool_calls();
            calls = numbered(parser->take_tool_calls());
        }
    } else {
        calls = parse_tool_calls_from_output(matcher, delta).calls;
        if (!calls.empty()) stop = StopReason::tool_calls();
    }
    ChatChunkChoice choice;
    if (content) choice.delta.content = replace_sentencepiece_spaces(std::move(*content));
    if (!calls.empty()) choice.delta.tool_calls = std::move(calls);
    choice.delta.reasoning_content = std::move(reasoning);
    choice.index = seq.response_index();
    if (stop) choice.finish_reason = stop->finish_reason();
    if (seq.return_logprobs() && !seq.logprobs().empty()) choice.logprobs = token_logprob_of(seq.logprobs().back(), delta);
    return choice;
}

void finish_streaming(Pipeline& pipeline, PrefixCacher& prefix_cacher, Sequence& seq, std::optional<StopReason> stop,
                      bool use_prefix_cacher) {
    const ToolCallMatcher* matcher = seq.tool_call_matcher().get();
    if (matcher && !stop) {
        if (auto delta = seq.peek_delta()) {
            const ToolCallPrefix prefix = matcher->is_tool_call_prefix(*delta);
            // A possible tool call is handed out whole once decided.
            if (prefix.could_be_tool_call && !prefix.complete) return;
        }
    }
    if (stop && seq.reasoning_parser()) seq.reasoning_parser()->finalize();

    bool is_chat;
    {
        auto lock = lock_group(*seq.group());
        is_chat = seq.group()->is_chat;
    }
    std::optional<ChatChunkChoice> chat_choice;
    std::optional<TextChunkChoice> text_choice;
    if (auto delta = take_stream_delta(seq, stop)) {
        seq.set_stream_idx(delta->end);
        if (is_chat) {
            chat_choice = chat_chunk_choice(seq, delta->text, stop);
        } else {
            TextChunkChoice c;
            c.text = replace_sentencepiece_spaces(delta->text);
            c.index = seq.response_index();
            if (stop) c.finish_reason = stop->finish_reason();
            if (seq.return_logprobs() && !seq.logprobs().empty())
                c.logprobs = token_logprob_of(seq.logprobs().back(), delta->text);
            text_choice = std::move(c);
        }
        seq.record_state_time();
    }
    std::optional<Usage> usage;
    if (stop) {
        auto lock = lock_group(*seq.group());
        usage = seq.group()->usage();
        seq.group()->total_prompt_toks = 0;
        seq.group()->total_toks = 0;
    }
    const std::string model = pipeline.name();
    bool sent;
    {
        auto lock = lock_group(*seq.group());
        sent = is_chat ? add_chat_chunk_and_send(*seq.group(), seq, std::move(chat_choice), stop.has_value(), usage, model)
                       : add_completion_chunk_and_send(*seq.group(), seq, std::move(text_choice), stop.has_value(),
                                                       model);
    }
    if (!sent) {
        seq.set_state(SequenceState::done(StopReason::canceled()));
        pipeline.reset_request_state();
    }
    if (stop) {
        if (use_prefix_cacher) store_in_prefix_cache(pipeline, prefix_cacher, seq);
        seq.set_state(SequenceState::done(*stop));
        pipeline.reset_request_state();
    }
}

void finish_whole(Pipeline& pipeline, PrefixCacher& prefix_cacher, Sequence& seq, const StopReason& reason,
                  bool use_prefix_cacher) {
    seq.set_state(SequenceState::done(reason));
    const std::string model = pipeline.name();
    const auto tokenizer = pipeline.tokenizer();
    std::optional<std::vector<TokenLogprob>> token_logprobs;
    if (seq.return_logprobs()) {
        if (!tokenizer) base::fail("`finish_or_add_toks_to_seq` requires the pipeline to have a tokenizer");
        try {
            std::vector<TokenLogprob> list;
            for (const Logprobs& lp : seq.logprobs()) {
                const tokenizers::TokenId ids[] = {lp.token};
                list.push_back(token_logprob_of(lp, tokenizer->decode(ids, false)));
            }
            token_logprobs = std::move(list);
        } catch (const base::Error& e) {
            if (!seq.response_sender().send(InternalError{e.what()})) PV_WARN("Receiver disconnected");
            return;
        }
    }
    ReasoningParser* parser = seq.reasoning_parser();
    if (parser) parser->finalize();
    const std::string text = final_text(seq, reason);

    bool is_chat;
    {
        auto lock = lock_group(*seq.group());
        is_chat = seq.group()->is_chat;
    }
    if (is_chat) {
        const ToolCallMatcher* matcher = seq.tool_call_matcher().get();
        std::optional<std::string> content;
        std::optional<std::string> reasoning;
        std::vector<ToolCallRecord> calls;
        switch (seq.reasoning_parser_kind()) {
            case ReasoningParserKind::None: {
                ParsedToolCalls parsed = parse_tool_calls_from_output(matcher, text);
                content = std::move(parsed.remaining);
                calls = std::move(parsed.calls);
                break;
            }
            case ReasoningParserKind::Tag:
                content = parser->content();
                reasoning = parser->reasoning_content();
                if (content) {
                    // Calls replace the content they were read from.
                    ParsedToolCalls parsed = parse_tool_calls_from_output(matcher, *content);
                    calls = std::move(parsed.calls);
                    if (!calls.empty()) content = std::move(parsed.remaining);
                }
                break;
            case ReasoningParserKind::Harmony:
                content = parser->content();
                reasoning = parser->reasoning_content();
                calls = numbered(parser->take_tool_calls());
                break;
        }
        ChatChoice choice;
        choice.finish_reason = calls.empty() ? reason.finish_reason() : "tool_calls";
        choice.index = seq.response_index();
        // Whole answers treat "▁" as the chunks do.
        if (content) choice.message.content = replace_sentencepiece_spaces(std::move(*content));
        if (!calls.empty()) choice.message.tool_calls = std::move(calls);
        choice.message.reasoning_content = std::move(reasoning);
        if (token_logprobs) choice.logprobs = ChoiceLogprobs{std::move(token_logprobs)};
        seq.add_chat_choice_to_group(std::move(choice));
    } else {
        TextChoice choice;
        choice.finish_reason = reason.finish_reason();
        choice.index = seq.response_index();
        choice.text = replace_sentencepiece_spaces(text);
        if (token_logprobs) choice.logprobs = ChoiceLogprobs{std::move(token_logprobs)};
        seq.add_completion_choice_to_group(std::move(choice));
    }
    if (use_prefix_cacher) store_in_prefix_cache(pipeline, prefix_cacher, seq);
    seq.record_state_time();
    {
        auto lock = lock_group(*seq.group());
        send_whole_answer_if_complete(*seq.group(), seq, model);
    }
    pipeline.reset_request_state();
}

}  // namespace

void finish_or_add_toks_to_seq(Pipeline& pipeline, PrefixCacher& prefix_cacher, Sequence& seq, Logprobs logprobs,
                               std::optional<std::span<const std::uint32_t>> eos_tokens, bool use_prefix_cacher) {
    const auto metadata = pipeline.metadata();
    std::optional<StopReason> stop =
        seq.is_done(logprobs.token, eos_tokens.value_or(std::span<const std::uint32_t>{}), eos_tokens.has_value(),
                    metadata->max_seq_len);
    if (!metadata->tok_env) base::fail("`finish_or_add_toks_to_seq` requires the pipeline to have a token trie");
    const bool keep_special = seq.tool_call_matcher() != nullptr || seq.reasoning_parser() != nullptr;
    const constraint::TokenId ids[] = {logprobs.token};
    const std::string bytes = metadata->tok_env->environment()->decode(ids, keep_special);
    seq.add_token(logprobs, bytes, stop);

    if (const ToolCallMatcher* matcher = seq.tool_call_matcher().get()) {
        if (auto delta = seq.peek_delta()) {
            const ToolCallPrefix prefix = matcher->is_tool_call_prefix(*delta);
            if (prefix.complete) {
                try {
                    if (!matcher->parse_tool_calls(*delta).calls.empty()) {
                        seq.set_state(SequenceState::done(StopReason::eos()));
                        stop = StopReason::eos();
                    }
                } catch (const base::Error&) {
                }
            }
        }
    }
    if (seq.constraint() == nullptr && !stop) detect_tool_call_grammar(seq, *metadata->tok_env);

    bool streaming;
    {
        auto lock = lock_group(*seq.group());
        streaming = seq.group()->is_streaming;
    }
    if (streaming) {
        finish_streaming(pipeline, prefix_cacher, seq, stop, use_prefix_cacher);
        return;
    }
    if (stop) finish_whole(pipeline, prefix_cacher, seq, *stop, use_prefix_cacher);
}

}  // namespace velto_nimbrel_core::pipeline
