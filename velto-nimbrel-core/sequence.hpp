#pragma once
// One generation stream (one choice of one request), its states, its stop
// check and token bookkeeping, and the group shared by a request's choices.
//
// A sequence has one owner at a time (a scheduler queue or the step that
// borrows it); only its state sits behind a lock of its own. The group is
// shared by the choices of a request and locked by spinning.

#include "platform/constraint/constraint.hpp"
#include "platform/tensor/tensor.hpp"
#include "velto-nimbrel-core/dynamic_image.hpp"
#include "velto-nimbrel-core/output_parsing.hpp"
#include "velto-nimbrel-core/paged_attention/media_cache_key.hpp"
#include "velto-nimbrel-core/pipeline/model_cache.hpp"
#include "velto-nimbrel-core/response.hpp"
#include "velto-nimbrel-core/sampler.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace velto_nimbrel_core {

namespace paged_attention {
class KvCacheManager;
}

struct StopReason {
    enum class Kind : std::uint8_t {
        Eos,
        StopTok,
        Length,
        ModelLength,
        StopString,
        Canceled,
        GeneratedImage,
        GeneratedSpeech,
        ToolCalls
    };
    Kind kind = Kind::Eos;
    std::uint32_t token = 0;                // StopTok
    std::size_t limit = 0;                  // Length, ModelLength
    std::size_t stop_string_idx = 0;        // StopString
    std::size_t completion_bytes_pos = 0;   // StopString

    static StopReason eos() { return {Kind::Eos}; }
    static StopReason stop_tok(std::uint32_t t) { return {Kind::StopTok, t}; }
    static StopReason length(std::size_t l) { return {Kind::Length, 0, l}; }
    static StopReason model_length(std::size_t l) { return {Kind::ModelLength, 0, l}; }
    static StopReason stop_string(std::size_t idx, std::size_t pos) { return {Kind::StopString, 0, 0, idx, pos}; }
    static StopReason canceled() { return {Kind::Canceled}; }
    static StopReason generated_image() { return {Kind::GeneratedImage}; }
    static StopReason generated_speech() { return {Kind::GeneratedSpeech}; }
    static StopReason tool_calls() { return {Kind::ToolCalls}; }

    // "stop", "length", "canceled", "generated_image", "generated_speech", "tool_calls".
    const char* finish_reason() const;
    friend bool operator==(const StopReason&, const StopReason&) = default;
};

struct SequenceState {
    enum class Kind : std::uint8_t {
        Done,
        RunningPrompt,
        RunningCompletion,
        Waiting,
        Error,
        RunningPrefillPrompt,
        FinishedIgnored
    };
    Kind kind = Kind::Waiting;
    StopReason reason;  // Done only

    static SequenceState done(StopReason r) { return {Kind::Done, r}; }
    static SequenceState running_prompt() { return {Kind::RunningPrompt, {}}; }
    static SequenceState running_completion() { return {Kind::RunningCompletion, {}}; }
    static SequenceState waiting() { return {Kind::Waiting, {}}; }
    static SequenceState error() { return {Kind::Error, {}}; }
    static SequenceState running_prefill_prompt() { return {Kind::RunningPrefillPrompt, {}}; }
    static SequenceState finished_ignored() { return {Kind::FinishedIgnored, {}}; }
    friend bool operator==(const SequenceState&, const SequenceState&) = default;
};

struct DiffusionParams {
    std::size_t height = 0;
    std::size_t width = 0;
};

// What the senders and inputs processors read of a request's media.
struct MultimodalInputs {
    std::optional<DiffusionParams> diffusion_params;
    ImageResponseFormat image_gen_response_format = ImageResponseFormat::Url;
    std::optional<std::string> image_output;  // the output path of an image request
    std::optional<std::vector<DynamicImage>> input_images;
    std::vector<std::uint64_t> image_hashes;
    std::optional<std::vector<AudioInput>> input_audios;
    std::vector<std::uint64_t> audio_hashes;
    std::optional<std::vector<VideoInput>> input_videos;
    std::vector<std::uint64_t> video_hashes;  // one per frame, videos in order
    std::vector<paged_attention::MediaCacheKey> media_cache_keys;
    // Set by the step that expanded the prompt's media placeholders.
    bool prompt_expanded = false;
    // Cached by the vision inputs processors with the sequence.
    std::optional<tensor::Tensor> cached_pixel_values;
    std::optional<tensor::Tensor> cached_img_thw;
    std::optional<tensor::Tensor> cached_vid_thw;

    static MultimodalInputs create(std::optional<std::vector<DynamicImage>> images,
                                   std::optional<std::vector<AudioInput>> audios,
                                   std::optional<std::vector<VideoInput>> videos,
                                   std::optional<DiffusionParams> diffusion_params, ImageResponseFormat format,
                                   std::optional<std::string> image_output);
};

// Content hashes of media (SipHash-1-3, zero key). An image's covers its
// width, height and pixel layout with its samples.
std::uint64_t hash_image(const DynamicImage& image);
std::vector<std::uint64_t> hash_items_siphash(const std::vector<DynamicImage>& images);
std::uint64_t hash_audio(const AudioInput& audio);

struct SequenceGroup;

// What a new sequence is made from (the arguments of Sequence::new).
struct SequenceParams {
    std::vector<std::uint32_t> tokens{};
    std::string prompt{};
    std::size_t id = 0;
    std::uint64_t timestamp_ms = 0;
    std::size_t layers = 1;
    ResponseSender response_sender{};
    std::shared_ptr<const Sampler> sampler{};
    std::vector<std::uint32_t> stop_tokens{};
    std::vector<std::string> stop_strings{};
    std::optional<std::size_t> max_len{};
    bool return_logprobs = false;
    bool is_xlora = false;
    std::shared_ptr<SequenceGroup> group{};
    std::size_t response_index = 0;
    std::uint64_t creation_time = 0;
    std::unique_ptr<constraint::Matcher> constraint{};
    std::optional<std::string> suffix{};
    std::optional<std::string> prefix{};
    std::optional<std::vector<DynamicImage>> input_images{};
    std::optional<std::vector<AudioInput>> input_audios{};
    std::optional<std::vector<VideoInput>> input_videos{};
    std::shared_ptr<const ToolCallMatcher> tool_call_matcher{};
    ImageResponseFormat image_gen_response_format = ImageResponseFormat::Url;
    bool single_step = false;
    std::optional<DiffusionParams> diffusion_params{};
    std::optional<std::string> image_output{};
    std::optional<KvPairs> preallocated_cache{};
    bool return_raw_logits = false;
    std::vector<std::uint32_t> eos_tokens{};
};

class Sequence {
public:
    explicit Sequence(SequenceParams params);
    Sequence(const Sequence&) = delete;
    Sequence& operator=(const Sequence&) = delete;

    // ---- identity
    std::size_t id() const { return id_; }
    std::size_t response_index() const { return response_index_; }
    std::uint64_t creation_time() const { return creation_time_; }
    std::uint64_t timestamp() const { return timestamp_; }
    const ResponseSender& response_sender() const { return response_sender_; }
    ResponseSender& response_sender() { return response_sender_; }
    const std::shared_ptr<SequenceGroup>& group() const { return group_; }
    const std::shared_ptr<const Sampler>& sampler() const { return sampler_; }
    const std::string& prompt() const { return prompt_; }
    void set_prompt(std::string prompt) { prompt_ = std::move(prompt); }

    // ---- tokens
    const std::vector<std::uint32_t>& tokens() const { return tokens_; }
    std::size_t prompt_len() const { return prompt_len_; }
    const std::optional<std::vector<std::uint32_t>>& prefill_prompt_toks() const { return prefill_prompt_toks_; }
    // The token list that keys caches and block hashes.
    const std::vector<std::uint32_t>& tokens_for_caching() const {
        return prefill_prompt_toks_ ? *prefill_prompt_toks_ : tokens_;
    }
    std::size_t token_offset() const { return token_offset_; }
    std::size_t prefix_cache_len() const { return prefix_cache_len_; }
    void set_prefix_cache_len(std::size_t len) { prefix_cache_len_ = len; }
    bool is_tmp() const { return is_tmp_; }
    void set_is_tmp(bool tmp) { is_tmp_ = tmp; }
    const std::string& completion_bytes() const { return completion_bytes_; }
    std::size_t last_completion_bytes_len() const { return last_completion_bytes_len_; }
    std::size_t stream_idx() const { return stream_idx_; }
    void set_stream_idx(std::size_t idx) { stream_idx_ = idx; }
    const std::vector<Logprobs>& logprobs() const { return logprobs_; }
    float cumulative_logprob() const { return cumulative_logprob_; }
    float last_logprob() const { return last_logprob_; }
    const std::optional<StopReason>& last_is_done() const { return last_is_done_; }

    // ---- settings
    const std::vector<std::uint32_t>& stop_tokens() const { return stop_tokens_; }
    const std::vector<std::string>& stop_strings() const { return stop_strings_; }
    const std::vector<std::uint32_t>& eos_tokens() const { return eos_tokens_; }
    std::optional<std::size_t> max_len() const { return max_len_; }
    bool return_logprobs() const { return return_logprobs_; }
    bool return_raw_logits() const { return return_raw_logits_; }
    bool single_step() const { return single_step_; }
    const std::optional<std::string>& prefix() const { return prefix_; }
    const std::optional<std::string>& suffix() const { return suffix_; }

    // ---- constraint, tools, reasoning
    constraint::Matcher* constraint() const { return constraint_.get(); }
    void set_constraint(std::unique_ptr<constraint::Matcher> c) { constraint_ = std::move(c); }
    const std::shared_ptr<const ToolCallMatcher>& tool_call_matcher() const { return tool_call_matcher_; }
    bool tool_grammar_activated() const { return tool_grammar_activated_; }
    void set_tool_grammar_activated(bool on) { tool_grammar_activated_ = on; }
    ReasoningParser* reasoning_parser() const { return reasoning_parser_.get(); }
    ReasoningParserKind reasoning_parser_kind() const { return reasoning_parser_kind_; }
    // Drops the previous parser.
    void set_reasoning_parser(ReasoningParserKind kind, std::unique_ptr<ReasoningParser> parser);

    // ---- per-layer caches
    LayerCaches& normal_cache() { return normal_cache_; }
    const LayerCaches& normal_cache() const { return normal_cache_; }
    LayerCaches& normal_draft_cache() { return normal_draft_cache_; }
    KvPairs& cache() { return cache_; }
    KvPairs& draft_cache() { return draft_cache_; }
    std::optional<KvPairs>& xlora_cache() { return xlora_cache_; }
    std::optional<tensor::Tensor>& xlora_scalings() { return xlora_scalings_; }
    const std::optional<KvPairs>& preallocated_cache() const { return preallocated_cache_; }
    std::optional<std::size_t> recurrent_state_idx() const { return recurrent_state_idx_; }
    void set_recurrent_state_idx(std::optional<std::size_t> idx) { recurrent_state_idx_ = idx; }

    // ---- media
    MultimodalInputs& multimodal() { return multimodal_; }
    const MultimodalInputs& multimodal() const { return multimodal_; }

    // ---- timing
    std::optional<std::chrono::steady_clock::time_point> prompt_start;
    std::optional<std::uint64_t> prompt_time;       // ms
    std::optional<std::uint64_t> prompt_timestamp;  // ms since the epoch
    float prompt_tok_per_sec = 0.0f;
    // How often bucketing sent this running sequence back to waiting since it last ran.
    std::uint64_t urgency = 0;

    // ---- state (behind the sequence's own lock)
    SequenceState get_state() const;
    void set_state(SequenceState state);
    bool is_running() const;     // RunningPrompt or RunningCompletion
    bool is_prompt() const;      // RunningPrompt or RunningPrefillPrompt
    bool is_completion() const;  // RunningCompletion
    bool is_waiting() const;
    bool is_finished() const;    // Done or FinishedIgnored

    // Prefill tokens, then is_tmp, then the caches, then the token list.
    std::size_t len() const;

    // The stop check for a token just sampled (before it is appended).
    std::optional<StopReason> is_done(std::uint32_t token, std::span<const std::uint32_t> eos_tokens, bool check_eos,
                                      std::size_t max_seq_len) const;
    // Accepts a sampled token. The bytes of an end-of-sequence or stop token
    // never reach the completion.
    void add_token(const Logprobs& logprobs, std::string_view bytes, const std::optional<StopReason>& stop);
    // The completion text not yet streamed; none while it ends inside a character.
    std::optional<std::string> peek_delta() const;

    void replace_tokens(std::vector<std::uint32_t> tokens,
                        const std::shared_ptr<runtime::Mutex<paged_attention::KvCacheManager>>& kv_cache_manager);
    void prefill_from_cache(LayerCaches caches, std::vector<std::uint32_t> remaining_tokens, std::size_t offset);
    void keep_last_images(std::size_t n);
    void keep_last_audios(std::size_t n);
    // Keeps the last videos whose frames cover the `frames` uncached frames.
    void keep_last_videos(std::size_t frames);
    void set_prefill_toks(std::vector<std::uint32_t> tokens) { prefill_prompt_toks_ = std::move(tokens); }
    void clear_prefill_toks() { prefill_prompt_toks_.reset(); }

    // ---- the group
    // Updates the group's timing and token totals.
    void record_state_time();
    void add_chat_choice_to_group(ChatChoice choice);
    void add_image_choice_to_group(ImageChoice choice);
    void add_speech_pcm_to_group(std::shared_ptr<const std::vector<float>> pcm, std::uint64_t rate,
                                 std::uint64_t channels);
    void add_raw_choice_to_group(std::vector<tensor::Tensor> logits);
    void add_embedding_choice_to_group(std::vector<float> embedding);
    void add_completion_choice_to_group(TextChoice choice);

private:
    std::size_t id_;
    std::size_t response_index_;
    std::uint64_t creation_time_;
    std::uint64_t timestamp_;
    ResponseSender response_sender_;
    std::shared_ptr<SequenceGroup> group_;
    std::shared_ptr<const Sampler> sampler_;
    std::string prompt_;

    std::vector<std::uint32_t> tokens_;
    std::size_t prompt_len_;
    std::optional<std::vector<std::uint32_t>> prefill_prompt_toks_;
    std::size_t token_offset_ = 0;
    std::size_t prefix_cache_len_ = 0;
    bool is_tmp_ = false;
    std::string completion_bytes_;
    std::size_t last_completion_bytes_len_ = 0;
    std::size_t stream_idx_ = 0;
    std::vector<Logprobs> logprobs_;
    float cumulative_logprob_ = 0.0f;
    float last_logprob_ = 0.0f;
    std::optional<StopReason> last_is_done_;

    std::vector<std::uint32_t> stop_tokens_;
    std::vector<std::string> stop_strings_;
    std::vector<std::uint32_t> eos_tokens_;
    std::optional<std::size_t> max_len_;
    bool return_logprobs_;
    bool return_raw_logits_;
    bool single_step_;
    std::optional<std::string> prefix_;
    std::optional<std::string> suffix_;

    std::unique_ptr<constraint::Matcher> constraint_;
    std::shared_ptr<const ToolCallMatcher> tool_call_matcher_;
    bool tool_grammar_activated_ = false;
    std::unique_ptr<ReasoningParser> reasoning_parser_;
    ReasoningParserKind reasoning_parser_kind_ = ReasoningParserKind::None;

    LayerCaches normal_cache_;
    LayerCaches normal_draft_cache_;
    KvPairs cache_;
    KvPairs draft_cache_;
    std::optional<KvPairs> xlora_cache_;
    std::optional<tensor::Tensor> xlora_scalings_;
    std::optional<KvPairs> preallocated_cache_;
    std::optional<std::size_t> recurrent_state_idx_;

    MultimodalInputs multimodal_;

    mutable std::shared_mutex state_mutex_;
    SequenceState state_;
};

// The record shared by the choices of one request. Every field is read and
// written with `mutex` held (see `lock_group`).
struct SequenceGroup {
    SequenceGroup(std::size_t n_choices, std::optional<std::size_t> best_of, bool is_streaming, bool is_chat);

    std::mutex mutex;

    std::optional<std::size_t> best_of;
    std::uint64_t total_prompt_time = 0;  // ms
    std::uint64_t total_time = 0;
    std::uint64_t total_completion_time = 0;
    std::size_t n_choices;  // still expected; lowered when a choice fails
    std::size_t total_prompt_toks = 0;
    std::size_t total_toks = 0;
    bool is_streaming;
    bool is_chat;

    std::vector<ChatChoice> choices;
    std::vector<ImageChoice> image_choices;
    struct SpeechEntry {
        std::shared_ptr<const std::vector<float>> pcm;
        std::uint64_t rate = 0;
        std::uint64_t channels = 0;
    };
    std::vector<SpeechEntry> speech_pcms;
    std::vector<std::pair<std::vector<tensor::Tensor>, std::vector<std::uint32_t>>> raw_choices;
    std::vector<std::vector<float>> embedding_choices;
    std::vector<std::pair<float, TextChoice>> completion_choices;
    std::vector<ChatChunkChoice> chat_streaming_chunks;
    std::vector<TextChunkChoice> completion_streaming_chunks;

    // Per choice index: the choice has ended (finished or failed) for streaming.
    std::vector<bool> stream_ended;

    Usage usage() const;
    // With best-of k, the k choices of highest cumulative log-probability
    // (stable); otherwise all in the order they were added.
    std::vector<TextChoice> ranked_completion_choices() const;
};

// Takes the group's mutex by spinning (try, yield, retry).
std::unique_lock<std::mutex> lock_group(SequenceGroup& group);

// The text with every leading Unicode white-space character removed.
std::string trim_leading_whitespace(std::string_view text);

std::uint64_t now_millis();
std::uint64_t now_seconds();

}  // namespace velto_nimbrel_core
