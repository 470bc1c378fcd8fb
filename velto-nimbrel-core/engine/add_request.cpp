// Request handling: generate requests become sequences; tokenize and
// detokenize are answered at once.
#include "platform/base/error.hpp"
#include "platform/base/utf8.hpp"
#include "platform/log/log.hpp"
#include "velto-nimbrel-core/engine/engine.hpp"
#include "velto-nimbrel-core/pipeline/chat_template/chat_template.hpp"
#include "velto-nimbrel-core/pipeline/sampling.hpp"
#include "velto-nimbrel-core/tools/matcher.hpp"

#include <fmt/format.h>

#include <limits>

namespace velto_nimbrel_core::engine {
namespace {

constexpr std::string_view kLogTarget = "velto_nimbrel_core::engine::add_request";
constexpr std::uint32_t kPlaceholderToken = std::numeric_limits<std::uint32_t>::max();

// A refusal or failure answered on the request's own channel.
struct Rejected {
    bool validation;
    std::string message;
};

[[noreturn]] void reject(std::string message) { throw Rejected{true, std::move(message)}; }
[[noreturn]] void fail_request(std::string message) { throw Rejected{false, std::move(message)}; }

void answer_rejection(ResponseSender& sender, const Rejected& r) {
    const bool ok = r.validation ? sender.send(ValidationError{r.message}) : sender.send(InternalError{r.message});
    if (!ok) PV_WARN("Receiver disconnected");
}

// A text written in double quotes with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view bytes) {
    const std::string text = base::utf8::to_valid_lossy(bytes);
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

bool category_accepts(ModelCategory::Kind category, std::size_t payload) {
    switch (category) {
        case ModelCategory::Kind::Text:
        case ModelCategory::Kind::Vision:
            return payload <= 3;
        case ModelCategory::Kind::Diffusion:
            return payload == 4;
        case ModelCategory::Kind::Speech:
            return payload == 5;
        case ModelCategory::Kind::Embedding:
            return payload == 6 || payload == 7;
    }
    return false;
}

std::unique_ptr<constraint::Matcher> build_sequence_constraint(const OutputConstraint& c,
                                                              const constraint::ParserFactory* env) {
    if (c.kind == OutputConstraint::Kind::None) return nullptr;
    constraint::GrammarSet grammar;
    switch (c.kind) {
        case OutputConstraint::Kind::Regex: grammar = constraint::GrammarSet::regex(c.text); break;
        case OutputConstraint::Kind::Lark: grammar = constraint::GrammarSet::lark(c.text); break;
        case OutputConstraint::Kind::JsonSchema: grammar = constraint::GrammarSet::json_schema(c.text); break;
        case OutputConstraint::Kind::Grammar: grammar = c.grammar.value_or(constraint::GrammarSet{}); break;
        case OutputConstraint::Kind::None: break;
    }
    if (env == nullptr) base::fail("No token environment (llg_factory) found.");
    return env->create_matcher(grammar);
}

}  // namespace

void Engine::handle_request(Request request) {
    std::visit(
        [&](auto& kind) {
            using T = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<T, std::unique_ptr<GenerationRequest>>) {
                if (!kind) return;
                GenerationRequest& g = *kind;
                const bool wants_tools =
                    is_chat_payload(g.payload) &&
                    ((!tool_callbacks.empty() && g.tools && !g.tools->empty()) || g.max_tool_turns ||
                     g.tool_callback_url || g.search_options);
                if (wants_tools && tool_loop) {
                    tool_loop(shared_from_this(), std::move(g));
                    return;
                }
                if (wants_tools) PV_WARN("No tool-calling loop is available; answering without running tools.");
                add_request(std::move(g));
            } else if constexpr (std::is_same_v<T, RequantizeRequest>) {
                auto p = pipeline->lock();
                try {
                    p->requantize(kind.target);
                } catch (const base::Error& e) {
                    PV_WARN("ISQ requantization failed: {}", e.what());
                }
            } else if constexpr (std::is_same_v<T, TokenizeRequest>) {
                tokenize(std::move(kind));
            } else if constexpr (std::is_same_v<T, DetokenizeRequest>) {
                detokenize(std::move(kind));
            } else if constexpr (std::is_same_v<T, TerminateAllSequencesNextStepRequest>) {
                terminate_all_next_step->store(true);
            }
        },
        request.kind);
}

void Engine::tokenize(TokenizeRequest request) {
    TokenizerAnswer<std::vector<std::uint32_t>> answer;
    {
        auto p = pipeline->lock();
        try {
            if (const auto* text = std::get_if<std::string>(&request.input)) {
                const auto tokenizer = p->tokenizer();
                if (!tokenizer) base::fail("Pipeline does not include a toksnizer.");
                answer.value = tokenizer->encode_ids(*text, request.add_special_tokens);
            } else {
                auto processor = p->request_processor();
                if (!processor) base::fail("Pipeline does not include a request processor.");
                answer.value = processor
                                   ->process(*p, std::get<ChatMessages>(request.input), request.add_generation_prompt,
                                             request.add_special_tokens, request.enable_thinking,
                                             request.reasoning_effort, request.tools.value_or(ToolDefinitions{}))
                                   .tokens;
            }
        } catch (const base::Error& e) {
            answer.error = e.what();
        }
    }
    if (!request.response_channel.send(std::move(answer))) PV_WARN("Receiver disconnected");
}

void Engine::detokenize(DetokenizeRequest request) {
    TokenizerAnswer<std::string> answer;
    {
        auto p = pipeline->lock();
        const auto tokenizer = p->tokenizer();
        if (!tokenizer) {
            answer.error = "Pipeline does not include a toksnizer.";
        } else {
            try {
                answer.value = tokenizer->decode(request.token_ids, request.skip_special_tokens);
            } catch (const base::Error& e) {
                answer.error = e.what();
            }
        }
    }
    if (!request.response_channel.send(std::move(answer))) PV_WARN("Receiver disconnected");
}

void Engine::add_request(GenerationRequest request) {
    ResponseSender& sender = request.response_channel;
    bool queued = false;
    try {
        auto p = pipeline->lock();
        const bool is_chat = is_chat_payload(request.payload);
        const auto chat_template = p->pipeline_chat_template();
        if (is_chat && !(chat_template && chat_template->chat_template))
            reject(
                "Received messages for a model which does not have a chat template. Either use a different model or "
                "pass a single string as the prompt");
        const ModelCategory category = p->category();
        if (!category_accepts(category.kind, request.payload.index()))
            reject("Received a request incompatible for this model's category.");
        const auto metadata = p->metadata();
        const auto tokenizer = p->tokenizer();

        std::vector<std::uint32_t> prompt_tokens;
        std::string prompt_text;
        std::optional<std::vector<DynamicImage>> images;
        std::optional<std::vector<AudioInput>> audios;
        std::optional<std::vector<VideoInput>> videos;
        auto render = [&](const ChatMessages& messages, std::optional<bool> thinking,
                          std::optional<ReasoningEffort> effort) {
            auto processor = p->request_processor();
            if (!processor) fail_request("The pipeline has no request processor.");
            try {
                ProcessedPrompt rendered = processor->process(*p, messages, true, true, thinking, effort,
                                                              request.tools.value_or(ToolDefinitions{}));
                prompt_tokens = std::move(rendered.tokens);
                prompt_text = std::move(rendered.text);
            } catch (const base::Error& e) {
                fail_request(e.what());
            }
        };
        std::visit(
            [&](auto& payload) {
                using T = std::decay_t<decltype(payload)>;
                if constexpr (std::is_same_v<T, ChatMessagesPayload>) {
                    render(payload.messages, payload.enable_thinking, payload.reasoning_effort);
                } else if constexpr (std::is_same_v<T, MultimodalChatPayload>) {
                    images = payload.images;
                    audios = payload.audios;
                    videos = payload.videos;
                    render(payload.messages, payload.enable_thinking, payload.reasoning_effort);
                } else if constexpr (std::is_same_v<T, CompletionTextPayload> || std::is_same_v<T, EmbedTextPayload>) {
                    if (!tokenizer) reject("Completion requests require the pipeline to have a tokenizer");
                    try {
                        prompt_tokens = tokenizer->encode_ids(payload.text, true);
                    } catch (const base::Error& e) {
                        fail_request(e.what());
                    }
                    prompt_text = payload.text;
                } else if constexpr (std::is_same_v<T, CompletionTokenIdsPayload> ||
                                     std::is_same_v<T, EmbedTokenIdsPayload>) {
                    if (!tokenizer) reject("Completion requests w/ raw tokens require the pipeline to have a tokenizer");
                    try {
                        prompt_text = tokenizer->decode(payload.token_ids, false);
                    } catch (const base::Error& e) {
                        fail_request(e.what());
                    }
                    prompt_tokens = payload.token_ids;
                } else {
                    prompt_tokens = {kPlaceholderToken};
                    prompt_text = payload.prompt;
                }
            },
            request.payload);
        if (prompt_tokens.empty()) reject("Received an empty prompt.");

        const bool text_like = category.kind == ModelCategory::Kind::Text || category.kind == ModelCategory::Kind::Vision;
        if (text_like || category.kind == ModelCategory::Kind::Embedding) {
            const std::size_t l = prompt_tokens.size();
            const std::size_t m = metadata->max_seq_len;
            if (l > m) {
                if (!request.truncate_sequence)
                    reject(fmt::format("Prompt sequence length is greater than {}, perhaps consider using "
                                       "`truncate_sequence`?",
                                       m));
                const std::size_t over = l - m;
                if (text_like) {
                    const std::size_t reserve = request.sampling.max_len ? std::min(m, *request.sampling.max_len) : 1;
                    const std::size_t keep = m > reserve ? m - reserve : 0;
                    const std::size_t start = l > keep ? l - keep : 0;
                    prompt_tokens.erase(prompt_tokens.begin(), prompt_tokens.begin() + static_cast<std::ptrdiff_t>(start));
                    PV_WARN(
                        "Prompt for request {} was {} tokens over the model maximum length. The first {} tokens were "
                        "truncated to make space for generation.",
                        request.request_id, over, start);
                } else {
                    prompt_tokens.resize(m);
                    PV_WARN(
                        "Prompt for request {} was {} tokens over the model maximum length. The last {} tokens were "
                        "truncated to make space for generation.",
                        request.request_id, over, over);
                }
                if (prompt_tokens.empty()) reject("Received an empty prompt.");
            }
        }

        std::vector<std::uint32_t> stop_ids;
        std::vector<std::string> stop_texts;
        const auto* env = metadata->tok_env ? metadata->tok_env->environment().get() : nullptr;
        if (const auto& stop = request.sampling.stop_toks) {
            if (stop->kind == StopTokens::Kind::Ids) {
                for (std::uint32_t id : stop->ids)
                    if (env && id < env->vocab_size() && !env->token_bytes(id).empty() && env->token_has_extensions(id))
                        reject(fmt::format(
                            "Stop token {} is also a prefix of other tokens and cannot be used as a stop token.",
                            quoted(env->token_bytes(id))));
                stop_ids = stop->ids;
            } else {
                for (const std::string& text : stop->seqs) {
                    if (!tokenizer) reject("Completion requests require the pipeline to have a tokenizer");
                    std::vector<std::uint32_t> ids;
                    try {
                        ids = tokenizer->encode_ids(text, true);
                    } catch (const base::Error& e) {
                        fail_request(e.what());
                    }
                    if (ids.size() == 1 && !(env && env->token_has_extensions(ids[0])))
                        stop_ids.push_back(ids[0]);
                    else
                        stop_texts.push_back(text);
                }
            }
        }

        std::optional<std::size_t> best_of;
        if (const auto* c = std::get_if<CompletionTextPayload>(&request.payload)) best_of = c->candidate_count;
        const std::size_t n = request.sampling.n_choices;
        auto group = std::make_shared<SequenceGroup>(n, best_of, request.stream, is_chat);
        const SamplingSettings& s = request.sampling;
        std::shared_ptr<const Sampler> sampler;
        try {
            sampler = std::make_shared<const Sampler>(Sampler::create(
                s.temperature.value_or(1.0), s.top_n_logprobs, tokenizer, s.frequency_penalty, s.presence_penalty,
                s.repetition_penalty, s.dry, s.top_k ? static_cast<std::int64_t>(*s.top_k) : -1, s.top_p.value_or(1.0),
                s.min_p.value_or(0.0), request.logits_processors));
        } catch (const base::Error& e) {
            fail_request(e.what());
        }
        if (n == 0) reject("Number of choices must be greater than 0.");

        if (!request.tool_call_matcher && request.tools && !request.tools->empty()) {
            try {
                request.tool_call_matcher = tools::request_tool_call_matcher(
                    request.tool_selection == ToolSelection::Disabled ? tools::ToolChoice::none()
                    : request.tool_selection == ToolSelection::Named  ? tools::ToolChoice{tools::ToolChoice::Kind::Tool, {}}
                                                                      : tools::ToolChoice::automatic(),
                    *request.tools);
            } catch (const base::Error& e) {
                fail_request(e.what());
            }
        }
        const std::size_t payload_kind = request.payload.index();
        const auto* image_request = std::get_if<ImageGenerationPayload>(&request.payload);
        const auto* completion = std::get_if<CompletionTextPayload>(&request.payload);
        for (std::size_t i = 0; i < n; ++i) {
            std::unique_ptr<constraint::Matcher> grammar;
            try {
                grammar = build_sequence_constraint(request.constraint, metadata->tok_env.get());
            } catch (const base::Error& e) {
                reject(std::string("Invalid grammar. ") + e.what());
            }
            SequenceParams params;
            params.tokens = prompt_tokens;
            params.prompt = prompt_text;
            params.timestamp_ms = now_millis();
            params.creation_time = params.timestamp_ms / 1000;
            params.layers = metadata->num_hidden_layers;
            params.response_sender = sender;
            params.sampler = sampler;
            params.stop_tokens = stop_ids;
            params.stop_strings = stop_texts;
            params.max_len = s.max_len;
            params.return_logprobs = request.include_logprobs;
            params.is_xlora = metadata->is_xlora;
            params.group = group;
            params.response_index = i;
            params.constraint = std::move(grammar);
            params.suffix = request.suffix_text;
            if (completion && completion->repeat_prompt) params.prefix = prompt_text;
            params.input_images = images;
            params.input_audios = audios;
            params.input_videos = videos;
            if (request.tools && !request.tools->empty()) params.tool_call_matcher = request.tool_call_matcher;
            if (image_request) {
                params.image_gen_response_format = image_request->image_format;
                params.diffusion_params = image_request->size;
                params.image_output = image_request->output_path;
            }
            params.single_step = payload_kind >= 4;
            params.return_raw_logits = request.return_raw_logits;
            params.eos_tokens = metadata->eos_tok;
            std::unique_ptr<Sequence> seq;
            {
                auto id_lock = spin_lock(id_mutex);
                params.id = next_sequence_id;
                seq = std::make_unique<Sequence>(std::move(params));
            }
            if (payload_kind <= 3) throughput_logger->new_sequences->fetch_add(1);
            if (reasoning_setup) reasoning_setup(*p, *seq);
            if (!metadata->no_kv_cache && p->cache().kind() == ModelCache::Kind::Hybrid)
                seq->set_recurrent_state_idx(p->cache().hybrid()->allocate_slot());
            const auto& mm = seq->multimodal();
            const bool has_media = (mm.input_images && !mm.input_images->empty()) ||
                                   (mm.input_audios && !mm.input_audios->empty()) ||
                                   (mm.input_videos && !mm.input_videos->empty());
            if (has_media) {
                auto processor = p->request_processor();
                if (auto inputs = processor ? processor->inputs_processor() : nullptr) {
                    std::vector<Sequence*> one{seq.get()};
                    inputs->build_step_inputs(tokenizer, one, true, metadata->is_xlora,
                                                                     p->device(), metadata->no_kv_cache, std::nullopt,
                                                                     false, p->processor_config(), std::nullopt,
                                                                     p->layer_mapper());
                }
            }
            std::optional<MatchingCache> match;
            {
                auto pc = spin_lock(prefix_cacher_mutex);
                const MultimodalInputs& m = seq->multimodal();
                match = prefix_cacher->search(seq->tokens(), m.input_images ? &m.image_hashes : nullptr,
                                              m.input_audios ? &m.audio_hashes : nullptr,
                                              m.input_videos ? &m.video_hashes : nullptr);
            }
            if (match) {
                throughput_logger->prefix_cache_hits->fetch_add(1);
                if (match->recurrent_snapshot && seq->recurrent_state_idx() &&
                    p->cache().kind() == ModelCache::Kind::Hybrid) {
                    try {
                        p->cache().hybrid()->restore_slot_state(*seq->recurrent_state_idx(), *match->recurrent_snapshot);
                    } catch (const base::Error& e) {
                        PV_WARN("Failed to restore recurrent state from prefix cache: {}", e.what());
                    }
                }
                seq->keep_last_images(match->uncached_images);
                seq->keep_last_audios(match->uncached_audios);
                seq->keep_last_videos(match->uncached_videos);
                seq->prefill_from_cache(std::move(match->normal), std::move(match->remaining_tokens),
                                        match->matched_len);
            }
            {
                auto id_lock = spin_lock(id_mutex);
                ++next_sequence_id;
            }
            {
                auto lock = spin_lock(scheduler_mutex);
                scheduler->enqueue_sequence(std::move(seq));
            }
            queued = true;
        }
    } catch (const Rejected& r) {
        answer_rejection(sender, r);
    } catch (const base::Error& e) {
        // A failure of a component the request reached (the prefix cache, the inputs processor).
        answer_rejection(sender, Rejected{false, e.what()});
    }
    if (queued) new_work_signal.notify_one();
}

}  // namespace velto_nimbrel_core::engine
