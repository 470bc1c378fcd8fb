// Request handling: generate requests become sequences; tokenize and
// detokenize are answered at once.
#include "platform/base/error.hpp"
#include "platform/base/strings.hpp"
#include "platform/base/utf8.hpp"
#include "platform/log/log.hpp"
#include "velto-nimbrel-core/engine/engine.hpp"
#include "velto-nimbrel-core/engine/request_intake.hpp"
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

// A request's prompt as tokens and text, with its media.
struct Prompt {
    std::vector<std::uint32_t> tokens;
    std::string text;
    std::optional<std::vector<DynamicImage>> images;
    std::optional<std::vector<AudioInput>> audios;
    std::optional<std::vector<VideoInput>> videos;
};

// The stop tokens of a request: single-token stop texts become ids.
struct StopSet {
    std::vector<std::uint32_t> ids;
    std::vector<std::string> texts;
};

void check_accepted(Pipeline& p, const GenerationRequest& request) {
    const auto chat_template = p.pipeline_chat_template();
    if (is_chat_payload(request.payload) && !(chat_template && chat_template->chat_template))
        reject(
            "Received messages for a model which does not have a chat template. Either use a different model or "
            "pass a single string as the prompt");
    if (!category_accepts(p.category().kind, request_category(request.payload)))
        reject("Received a request incompatible for this model's category.");
}

void render_chat(Pipeline& p, const GenerationRequest& request, const ChatMessages& messages,
                 std::optional<bool> thinking, std::optional<ReasoningEffort> effort, Prompt& out) {
    auto processor = p.request_processor();
    if (!processor) fail_request("The pipeline has no request processor.");
    try {
        ProcessedPrompt rendered =
            processor->process(p, messages, true, true, thinking, effort, request.tools.value_or(ToolDefinitions{}));
        out.tokens = std::move(rendered.tokens);
        out.text = std::move(rendered.text);
    } catch (const base::Error& e) {
        fail_request(e.what());
    }
}

Prompt prompt_of(Pipeline& p, const GenerationRequest& request, const SharedTokenizer& tokenizer) {
    Prompt out;
    std::visit(
        [&](const auto& payload) {
            using T = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<T, ChatMessagesPayload>) {
                render_chat(p, request, payload.messages, payload.enable_thinking, payload.reasoning_effort, out);
            } else if constexpr (std::is_same_v<T, MultimodalChatPayload>) {
                out.images = payload.images;
                out.audios = payload.audios;
                out.videos = payload.videos;
                render_chat(p, request, payload.messages, payload.enable_thinking, payload.reasoning_effort, out);
            } else if constexpr (std::is_same_v<T, CompletionTextPayload> || std::is_same_v<T, EmbedTextPayload>) {
                if (!tokenizer) reject("Completion requests require the pipeline to have a tokenizer");
                try {
                    out.tokens = tokenizer->encode_ids(payload.text, true);
                } catch (const base::Error& e) {
                    fail_request(e.what());
                }
                out.text = payload.text;
            } else if constexpr (std::is_same_v<T, CompletionTokenIdsPayload> ||
                                 std::is_same_v<T, EmbedTokenIdsPayload>) {
                if (!tokenizer) reject("Completion requests w/ raw tokens require the pipeline to have a tokenizer");
                try {
                    out.text = tokenizer->decode(payload.token_ids, false);
                } catch (const base::Error& e) {
                    fail_request(e.what());
                }
                out.tokens = payload.token_ids;
            } else {
                out.tokens = {kPlaceholderToken};
                out.text = payload.prompt;
            }
        },
        request.payload);
    if (out.tokens.empty()) reject("Received an empty prompt.");
    return out;
}

// A prompt over the model's length is refused, or truncated when the request
// allows it: text models drop its start to leave room for generation,
// embedding models its end.
void fit_prompt(std::vector<std::uint32_t>& tokens, ModelCategory::Kind category, std::size_t max_seq_len,
                const GenerationRequest& request) {
    const bool text_like = category == ModelCategory::Kind::Text || category == ModelCategory::Kind::Vision;
    if (!text_like && category != ModelCategory::Kind::Embedding) return;
    const std::size_t l = tokens.size();
    const std::size_t m = max_seq_len;
    if (l <= m) return;
    if (!request.truncate_sequence)
        reject(fmt::format("Prompt sequence length is greater than {}, perhaps consider using `truncate_sequence`?", m));
    const std::size_t over = l - m;
    if (text_like) {
        const std::size_t reserve = request.sampling.max_len ? std::min(m, *request.sampling.max_len) : 1;
        const std::size_t keep = m > reserve ? m - reserve : 0;
        const std::size_t start = l > keep ? l - keep : 0;
        tokens.erase(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(start));
        PV_WARN(
            "Prompt for request {} was {} tokens over the model maximum length. The first {} tokens were "
            "truncated to make space for generation.",
            request.request_id, over, start);
    } else {
        tokens.resize(m);
        PV_WARN(
            "Prompt for request {} was {} tokens over the model maximum length. The last {} tokens were "
            "truncated to make space for generation.",
            request.request_id, over, over);
    }
    if (tokens.empty()) reject("Received an empty prompt.");
}

StopSet stop_set_of(const SamplingSettings& sampling, const constraint::TokenEnvironment* env,
                    const SharedTokenizer& tokenizer) {
    StopSet out;
    if (!sampling.stop_toks) return out;
    const StopTokens& stop = *sampling.stop_toks;
    if (stop.kind == StopTokens::Kind::Ids) {
        for (std::uint32_t id : stop.ids)
            if (env && id < env->vocab_size() && !env->token_bytes(id).empty() && env->token_has_extensions(id))
                reject(fmt::format("Stop token {} is also a prefix of other tokens and cannot be used as a stop token.",
                                   base::debug_quote(base::utf8::to_valid_lossy(env->token_bytes(id)))));
        out.ids = stop.ids;
        return out;
    }
    for (const std::string& text : stop.seqs) {
        if (!tokenizer) reject("Completion requests require the pipeline to have a tokenizer");
        std::vector<std::uint32_t> ids;
        try {
            ids = tokenizer->encode_ids(text, true);
        } catch (const base::Error& e) {
            fail_request(e.what());
        }
        if (ids.size() == 1 && !(env && env->token_has_extensions(ids[0])))
            out.ids.push_back(ids[0]);
        else
            out.texts.push_back(text);
    }
    return out;
}

std::shared_ptr<const Sampler> sampler_of(const GenerationRequest& request, const SharedTokenizer& tokenizer) {
    const SamplingSettings& s = request.sampling;
    try {
        return std::make_shared<const Sampler>(
            Sampler::create({.temperature = s.temperature.value_or(1.0),
                             .top_n_logprobs = s.top_n_logprobs,
                             .tokenizer = tokenizer,
                             .frequency_penalty = s.frequency_penalty,
                             .presence_penalty = s.presence_penalty,
                             .repetition_penalty = s.repetition_penalty,
                             .dry = s.dry,
                             .top_k = s.top_k ? static_cast<std::int64_t>(*s.top_k) : -1,
                             .top_p = s.top_p.value_or(1.0),
                             .min_p = s.min_p.value_or(0.0),
                             .logits_processors = request.logits_processors}));
    } catch (const base::Error& e) {
        fail_request(e.what());
    }
}

// What the choices of one request share.
struct Choices {
    const GenerationRequest& request;
    const PipelineMetadata& metadata;
    const Prompt& prompt;
    const StopSet& stop;
    std::shared_ptr<SequenceGroup> group;
    std::shared_ptr<const Sampler> sampler;
};

// The sequence of choice `index`, without its constraint and id.
SequenceParams params_of(const Choices& c, std::size_t index) {
    const GenerationRequest& request = c.request;
    SequenceParams params;
    params.tokens = c.prompt.tokens;
    params.prompt = c.prompt.text;
    params.timestamp_ms = now_millis();
    params.creation_time = params.timestamp_ms / 1000;
    params.layers = c.metadata.num_hidden_layers;
    params.response_sender = request.response_channel;
    params.sampler = c.sampler;
    params.stop_tokens = c.stop.ids;
    params.stop_strings = c.stop.texts;
    params.max_len = request.sampling.max_len;
    params.return_logprobs = request.include_logprobs;
    params.is_xlora = c.metadata.is_xlora;
    params.group = c.group;
    params.response_index = index;
    params.suffix = request.suffix_text;
    const auto* completion = std::get_if<CompletionTextPayload>(&request.payload);
    if (completion && completion->repeat_prompt) params.prefix = c.prompt.text;
    params.input_images = c.prompt.images;
    params.input_audios = c.prompt.audios;
    params.input_videos = c.prompt.videos;
    if (request.tools && !request.tools->empty()) params.tool_call_matcher = request.tool_call_matcher;
    if (const auto* image = std::get_if<ImageGenerationPayload>(&request.payload)) {
        params.image_gen_response_format = image->image_format;
        params.diffusion_params = image->size;
        params.image_output = image->output_path;
    }
    params.single_step = request_category(request.payload) != RequestCategory::Text;
    params.return_raw_logits = request.return_raw_logits;
    params.eos_tokens = c.metadata.eos_tok;
    return params;
}

// Zero K and V tensors for every plain layer that keeps a cache, sized for the
// prompt rounded up to the cache's growth step of 512 positions. Text and
// vision models only.
std::optional<KvPairs> preallocated_cache_of(Pipeline& p, const PipelineMetadata& metadata, std::size_t prompt_len) {
    const ModelCategory::Kind category = p.category().kind;
    if (category != ModelCategory::Kind::Text && category != ModelCategory::Kind::Vision) return std::nullopt;
    const bool normal = p.cache().kind() == ModelCache::Kind::Normal;
    const std::vector<bool> plain = normal ? p.cache().plain_layers() : std::vector<bool>{};
    if (!metadata.model_metadata) {
        if (normal) base::panic("If a model has a NormalCache it must have a model metadata");
        return std::nullopt;
    }
    const ModelConfigDescription& config = *metadata.model_metadata;
    const std::size_t capacity = (prompt_len + 511) / 512 * 512;
    const tensor::DType dtype = metadata.activation_dtype.value_or(tensor::DType::F32);
    const tensor::Device device = p.device();
    KvPairs out;
    try {
        for (std::size_t layer = 0; layer < config.num_layers(); ++layer) {
            if (layer < plain.size() && plain[layer] && config.layer_has_kv_cache(layer)) {
                const std::size_t heads = config.num_kv_heads(layer);
                tensor::Tensor k = tensor::zeros({1, heads, capacity, config.k_head_dim(layer)}, dtype, device);
                tensor::Tensor v = tensor::zeros({1, heads, capacity, config.v_head_dim(layer)}, dtype, device);
                out.emplace_back(KvPair{std::move(k), std::move(v)});
            } else {
                out.emplace_back(std::nullopt);
            }
        }
    } catch (const base::Error&) {
        fail_request("Failed to allocate preallocated KV cache.");
    }
    return out;
}

bool has_media(const MultimodalInputs& mm) {
    return (mm.input_images && !mm.input_images->empty()) || (mm.input_audios && !mm.input_audios->empty()) ||
           (mm.input_videos && !mm.input_videos->empty());
}

}  // namespace

bool category_accepts(ModelCategory::Kind model, RequestCategory request) {
    switch (model) {
        case ModelCategory::Kind::Text:
        case ModelCategory::Kind::Vision:
            return request == RequestCategory::Text;
        case ModelCategory::Kind::Diffusion:
            return request == RequestCategory::Diffusion;
        case ModelCategory::Kind::Speech:
            return request == RequestCategory::Speech;
        case ModelCategory::Kind::Embedding:
            return request == RequestCategory::Embedding;
    }
    return false;
}

void Engine::handle_request(Request request) {
    std::visit(
        [&](auto& kind) {
            using T = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<T, std::unique_ptr<GenerationRequest>>) {
                if (!kind) return;
                GenerationRequest& g = *kind;
                // The loop's own submissions are answered directly.
                const bool wants_tools =
                    !g.internal && is_chat_payload(g.payload) &&
                    ((!tools.tool_callbacks.empty() && g.tools && !g.tools->empty()) || g.max_tool_turns ||
                     g.tool_callback_url || g.search_options);
                if (wants_tools) {
                    start_tool_loop(std::move(g));
                    return;
                }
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

// A request offering tools gets a detector of tool calls, unless its caller gave one.
static void attach_tool_call_matcher(GenerationRequest& request) {
    if (request.tool_call_matcher || !request.tools || request.tools->empty()) return;
    const tools::ToolChoice choice = request.tool_selection == ToolSelection::Disabled ? tools::ToolChoice::none()
                                     : request.tool_selection == ToolSelection::Named
                                         ? tools::ToolChoice{tools::ToolChoice::Kind::Tool, {}}
                                         : tools::ToolChoice::automatic();
    try {
        request.tool_call_matcher = tools::request_tool_call_matcher(choice, *request.tools);
    } catch (const base::Error& e) {
        fail_request(e.what());
    }
}

void Engine::add_request(GenerationRequest request) {
    ResponseSender& sender = request.response_channel;
    bool queued = false;
    try {
        auto p = pipeline->lock();
        check_accepted(*p, request);
        const auto metadata = p->metadata();
        const auto tokenizer = p->tokenizer();
        Prompt prompt = prompt_of(*p, request, tokenizer);
        fit_prompt(prompt.tokens, p->category().kind, metadata->max_seq_len, request);
        const StopSet stop =
            stop_set_of(request.sampling, metadata->tok_env ? metadata->tok_env->environment().get() : nullptr, tokenizer);

        std::optional<std::size_t> best_of;
        if (const auto* completion = std::get_if<CompletionTextPayload>(&request.payload))
            best_of = completion->candidate_count;
        const std::size_t n = request.sampling.n_choices;
        auto group = std::make_shared<SequenceGroup>(n, best_of, request.stream, is_chat_payload(request.payload));
        const std::shared_ptr<const Sampler> sampler = sampler_of(request, tokenizer);
        if (n == 0) reject("Number of choices must be greater than 0.");

        attach_tool_call_matcher(request);
        const bool text_request = request_category(request.payload) == RequestCategory::Text;
        const Choices choices{request, *metadata, prompt, stop, group, sampler};
        for (std::size_t i = 0; i < n; ++i) {
            std::unique_ptr<constraint::Matcher> grammar;
            try {
                grammar = build_sequence_constraint(request.constraint, metadata->tok_env.get());
            } catch (const base::Error& e) {
                reject(std::string("Invalid grammar. ") + e.what());
            }
            SequenceParams params = params_of(choices, i);
            params.constraint = std::move(grammar);
            params.preallocated_cache = preallocated_cache_of(*p, *metadata, prompt.tokens.size());
            params.id = sequence_ids.current();
            auto seq = std::make_unique<Sequence>(std::move(params));
            if (text_request) counters->new_sequences->fetch_add(1);
            enqueue_sequence(*p, std::move(seq));
            queued = true;
        }
    } catch (const Rejected& r) {
        answer_rejection(sender, r);
    } catch (const base::Error& e) {
        // A failure of a component the request reached (the prefix cache, the inputs processor).
        answer_rejection(sender, Rejected{false, e.what()});
    }
    if (queued) intake.new_work.notify_one();
}

// Readies a new sequence (reasoning parser, recurrent-state slot, media inputs,
// prefix-cache hit) and hands it to the scheduler.
void Engine::enqueue_sequence(Pipeline& p, std::unique_ptr<Sequence> seq) {
    const auto metadata = p.metadata();
    if (tools.reasoning_setup) tools.reasoning_setup(p, *seq);
    if (!metadata->no_kv_cache && p.cache().kind() == ModelCache::Kind::Hybrid)
        seq->set_recurrent_state_idx(p.cache().hybrid()->allocate_slot());
    if (has_media(seq->multimodal())) {
        auto processor = p.request_processor();
        if (auto inputs = processor ? processor->inputs_processor() : nullptr) {
            std::vector<Sequence*> one{seq.get()};
            inputs->build_step_inputs({.sequences = one,
                                       .tokenizer = p.tokenizer(),
                                       .is_prompt = true,
                                       .is_xlora = metadata->is_xlora,
                                       .device = p.device(),
                                       .no_kv_cache = metadata->no_kv_cache,
                                       .processor_config = p.processor_config(),
                                       .mapper = p.layer_mapper()});
        }
    }
    std::optional<MatchingCache> match;
    {
        auto pc = prefix_cacher.lock();
        const MultimodalInputs& m = seq->multimodal();
        match = prefix_cacher->search(seq->tokens(), m.input_images ? &m.image_hashes : nullptr,
                                      m.input_audios ? &m.audio_hashes : nullptr,
                                      m.input_videos ? &m.video_hashes : nullptr);
    }
    if (match) {
        counters->prefix_cache_hits->fetch_add(1);
        if (match->recurrent_snapshot && seq->recurrent_state_idx() && p.cache().kind() == ModelCache::Kind::Hybrid) {
            try {
                p.cache().hybrid()->restore_slot_state(*seq->recurrent_state_idx(), *match->recurrent_snapshot);
            } catch (const base::Error& e) {
                PV_WARN("Failed to restore recurrent state from prefix cache: {}", e.what());
            }
        }
        seq->keep_last_images(match->uncached_images);
        seq->keep_last_audios(match->uncached_audios);
        seq->keep_last_videos(match->uncached_videos);
        seq->prefill_from_cache(std::move(match->normal), std::move(match->remaining_tokens), match->matched_len);
    }
    sequence_ids.advance();
    auto lock = scheduler.lock();
    scheduler->enqueue_sequence(std::move(seq));
}

}  // namespace velto_nimbrel_core::engine
