#include "velto-nimbrel-core/sequence.hpp"

#include "platform/base/error.hpp"
#include "platform/base/utf8.hpp"
#include "platform/log/log.hpp"
#include "velto-nimbrel-core/paged_attention/kv_cache_manager.hpp"
#include "velto-nimbrel-core/siphash.hpp"

#include <algorithm>
#include <cstring>
#include <thread>

namespace velto_nimbrel_core {
namespace {

constexpr std::string_view kLogTarget = "velto_nimbrel_core::sequence";

bool contains(std::span<const std::uint32_t> ids, std::uint32_t t) {
    return std::find(ids.begin(), ids.end(), t) != ids.end();
}

template <typename T>
void keep_last(std::optional<std::vector<T>>& list, std::size_t n) {
    if (list && list->size() > n) list->erase(list->begin(), list->end() - static_cast<std::ptrdiff_t>(n));
}

}  // namespace

std::uint64_t now_millis() {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    if (d.count() < 0) base::panic("Time travel has occurred!");
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::uint64_t now_seconds() { return now_millis() / 1000; }

std::string trim_leading_whitespace(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t pos = i;
        const auto cp = base::utf8::decode(text, pos);
        const bool space = cp && (*cp == ' ' || (*cp >= 0x09 && *cp <= 0x0D) || *cp == 0x85 || *cp == 0xA0 ||
                                  *cp == 0x1680 || (*cp >= 0x2000 && *cp <= 0x200A) || *cp == 0x2028 ||
                                  *cp == 0x2029 || *cp == 0x202F || *cp == 0x205F || *cp == 0x3000);
        if (!space) break;
        i = pos;
    }
    return std::string(text.substr(i));
}

const char* StopReason::finish_reason() const {
    switch (kind) {
        case Kind::Eos:
        case Kind::StopTok:
        case Kind::StopString:
            return "stop";
        case Kind::Length:
        case Kind::ModelLength:
            return "length";
        case Kind::Canceled:
            return "canceled";
        case Kind::GeneratedImage:
            return "generated_image";
        case Kind::GeneratedSpeech:
            return "generated_speech";
        case Kind::ToolCalls:
            return "tool_calls";
    }
    return "stop";
}

std::uint64_t hash_image(const DynamicImage& image) {
    SipHasher13 h;
    // Equal bytes in another shape or layout are another picture.
    h.write_u32(image.width);
    h.write_u32(image.height);
    h.write_u8(static_cast<std::uint8_t>(image.color));
    h.write_u64(image.byte_len());
    h.write(image.data.data(), image.data.size());
    return h.finish();
}

std::vector<std::uint64_t> hash_items_siphash(const std::vector<DynamicImage>& images) {
    std::vector<std::uint64_t> out;
    out.reserve(images.size());
    for (const DynamicImage& image : images) out.push_back(hash_image(image));
    return out;
}

std::uint64_t hash_audio(const AudioInput& audio) {
    SipHasher13 h;
    for (float s : audio.samples) {
        std::uint32_t bits;
        std::memcpy(&bits, &s, 4);
        h.write_u32(bits);
    }
    h.write_u32(audio.sample_rate);
    return h.finish();
}

MultimodalInputs MultimodalInputs::create(std::optional<std::vector<DynamicImage>> images,
                                          std::optional<std::vector<AudioInput>> audios,
                                          std::optional<std::vector<VideoInput>> videos,
                                          std::optional<DiffusionParams> diffusion_params,
                                          ImageResponseFormat format, std::optional<std::string> image_output) {
    MultimodalInputs m;
    if (images)
        for (const auto& img : *images) m.image_hashes.push_back(hash_image(img));
    if (audios)
        for (const auto& a : *audios) m.audio_hashes.push_back(hash_audio(a));
    if (videos)
        for (const auto& video : *videos)
            for (const auto& frame : video) m.video_hashes.push_back(hash_image(frame));
    m.input_images = std::move(images);
    m.input_audios = std::move(audios);
    m.input_videos = std::move(videos);
    m.diffusion_params = diffusion_params;
    m.image_gen_response_format = format;
    m.image_output = std::move(image_output);
    return m;
}

Sequence::Sequence(SequenceParams p)
    : id_(p.id),
      response_index_(p.response_index),
      creation_time_(p.creation_time),
      timestamp_(p.timestamp_ms),
      response_sender_(std::move(p.response_sender)),
      group_(std::move(p.group)),
      sampler_(std::move(p.sampler)),
      prompt_(std::move(p.prompt)),
      tokens_(std::move(p.tokens)),
      prompt_len_(tokens_.size()),
      stop_tokens_(std::move(p.stop_tokens)),
      stop_strings_(std::move(p.stop_strings)),
      eos_tokens_(std::move(p.eos_tokens)),
      max_len_(p.max_len),
      return_logprobs_(p.return_logprobs),
      return_raw_logits_(p.return_raw_logits),
      single_step_(p.single_step),
      prefix_(std::move(p.prefix)),
      suffix_(std::move(p.suffix)),
      constraint_(std::move(p.constraint)),
      tool_call_matcher_(std::move(p.tool_call_matcher)),
      preallocated_cache_(std::move(p.preallocated_cache)),
      multimodal_(MultimodalInputs::create(std::move(p.input_images), std::move(p.input_audios),
                                           std::move(p.input_videos), p.diffusion_params,
                                           p.image_gen_response_format, std::move(p.image_output))),
      state_(SequenceState::waiting()) {
    const std::size_t layers = std::max<std::size_t>(1, p.layers);
    normal_cache_.resize(layers);
    normal_draft_cache_.resize(layers);
    cache_.resize(layers);
    draft_cache_.resize(layers);
    if (p.is_xlora) xlora_cache_.emplace(layers);
}

void Sequence::set_reasoning_parser(ReasoningParserKind kind, std::unique_ptr<ReasoningParser> parser) {
    reasoning_parser_ = std::move(parser);
    reasoning_parser_kind_ = reasoning_parser_ ? kind : ReasoningParserKind::None;
}

SequenceState Sequence::get_state() const {
    std::shared_lock lock(state_mutex_);
    return state_;
}

void Sequence::set_state(SequenceState state) {
    if (state.kind == SequenceState::Kind::Error && group_) {
        auto lock = lock_group(*group_);
        if (group_->n_choices > 0) --group_->n_choices;
        if (response_index_ < group_->stream_ended.size()) group_->stream_ended[response_index_] = true;
    }
    std::unique_lock lock(state_mutex_);
    state_ = state;
}

bool Sequence::is_running() const {
    const auto k = get_state().kind;
    return k == SequenceState::Kind::RunningPrompt || k == SequenceState::Kind::RunningCompletion;
}
bool Sequence::is_prompt() const {
    const auto k = get_state().kind;
    return k == SequenceState::Kind::RunningPrompt || k == SequenceState::Kind::RunningPrefillPrompt;
}
bool Sequence::is_completion() const { return get_state().kind == SequenceState::Kind::RunningCompletion; }
bool Sequence::is_waiting() const { return get_state().kind == SequenceState::Kind::Waiting; }
bool Sequence::is_finished() const {
    const auto k = get_state().kind;
    return k == SequenceState::Kind::Done || k == SequenceState::Kind::FinishedIgnored;
}

std::size_t Sequence::len() const {
    if (prefill_prompt_toks_) return prefill_prompt_toks_->size();
    if (is_tmp_) return tokens_.size();
    if (xlora_cache_ && !xlora_cache_->empty() && xlora_cache_->front()) return xlora_cache_->front()->first.dim(2) + 1;
    if (!cache_.empty() && cache_.front()) return cache_.front()->second.dim(2) + 1;
    return tokens_.size();
}

std::optional<StopReason> Sequence::is_done(std::uint32_t token, std::span<const std::uint32_t> eos_tokens,
                                            bool check_eos, std::size_t max_seq_len) const {
    const std::size_t generated = tokens_.size() > prompt_len_ ? tokens_.size() - prompt_len_ : 0;
    if (check_eos && contains(eos_tokens, token)) return StopReason::eos();
    const SequenceState state = get_state();
    if (state.kind == SequenceState::Kind::Done && state.reason.kind == StopReason::Kind::Canceled)
        return StopReason::canceled();
    if (contains(stop_tokens_, token)) return StopReason::stop_tok(token);
    if (max_len_ && generated + 1 >= *max_len_) return StopReason::length(*max_len_);
    if (generated >= max_seq_len) return StopReason::model_length(max_seq_len);
    for (std::size_t i = 0; i < stop_strings_.size(); ++i) {
        const std::size_t pos = completion_bytes_.find(stop_strings_[i]);
        if (pos != std::string::npos) return StopReason::stop_string(i, pos);
    }
    return std::nullopt;
}

void Sequence::add_token(const Logprobs& logprobs, std::string_view bytes, const std::optional<StopReason>& stop) {
    const bool keeps_text =
        !stop || (stop->kind != StopReason::Kind::Eos && stop->kind != StopReason::Kind::StopTok);
    if (keeps_text) {
        completion_bytes_.append(bytes);
        last_completion_bytes_len_ = bytes.size();
    }
    last_logprob_ = logprobs.logprob;
    last_is_done_ = stop;
    if (reasoning_parser_) {
        if (reasoning_parser_kind_ == ReasoningParserKind::Harmony) reasoning_parser_->process_token(logprobs.token);
        if (keeps_text) reasoning_parser_->process_text(bytes);
    }
    cumulative_logprob_ += logprobs.logprob;
    tokens_.push_back(logprobs.token);
    logprobs_.push_back(logprobs);
    prefill_prompt_toks_.reset();
}

std::optional<std::string> Sequence::peek_delta() const {
    const std::string_view pending = std::string_view(completion_bytes_).substr(std::min(stream_idx_, completion_bytes_.size()));
    std::string text = base::utf8::to_valid_lossy(pending);
    static const std::string kReplacement = "\xEF\xBF\xBD";
    if (text.size() >= kReplacement.size() && text.compare(text.size() - kReplacement.size(), kReplacement.size(), kReplacement) == 0)
        return std::nullopt;
    if (stream_idx_ == 0) return trim_leading_whitespace(text);
    return text;
}

void Sequence::replace_tokens(std::vector<std::uint32_t> tokens,
                              const std::shared_ptr<runtime::Mutex<paged_attention::KvCacheManager>>& manager) {
    tokens_ = std::move(tokens);
    prompt_len_ = tokens_.size();
    if (!manager) return;
    auto guard = [&] {
        while (true) {
            if (auto g = manager->try_lock()) return std::move(*g);
            std::this_thread::yield();
        }
    }();
    guard->free_sequence(id_);
    if (!guard->allocate_slots(id_, tokens_.size(), {}))
        PV_WARN("Failed to reallocate KV cache slots for sequence {} ({} tokens)", id_, tokens_.size());
}

void Sequence::prefill_from_cache(LayerCaches caches, std::vector<std::uint32_t> remaining_tokens,
                                  std::size_t offset) {
    normal_cache_ = std::move(caches);
    prefill_prompt_toks_ = std::move(remaining_tokens);
    set_state(SequenceState::running_prefill_prompt());
    token_offset_ = offset;
    prefix_cache_len_ = offset;
}

void Sequence::keep_last_images(std::size_t n) {
    keep_last(multimodal_.input_images, n);
    multimodal_.cached_pixel_values.reset();
    multimodal_.cached_img_thw.reset();
    multimodal_.cached_vid_thw.reset();
}

void Sequence::keep_last_audios(std::size_t n) { keep_last(multimodal_.input_audios, n); }

void Sequence::keep_last_videos(std::size_t frames) {
    auto& videos = multimodal_.input_videos;
    if (!videos) return;
    std::size_t keep = 0;
    std::size_t covered = 0;
    while (keep < videos->size() && covered < frames) {
        covered += (*videos)[videos->size() - 1 - keep].size();
        ++keep;
    }
    keep_last(videos, keep);
}

std::unique_lock<std::mutex> lock_group(SequenceGroup& group) {
    std::unique_lock lock(group.mutex, std::try_to_lock);
    while (!lock.owns_lock()) {
        std::this_thread::yield();
        lock.try_lock();
    }
    return lock;
}

void Sequence::record_state_time() {
    const std::uint64_t now = now_millis();
    std::uint64_t prompt_ms = 0;
    if (prompt_time) {
        prompt_ms = *prompt_time;
    } else if (prompt_start) {
        prompt_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::steady_clock::now() - *prompt_start)
                                                   .count());
    }
    auto lock = lock_group(*group_);
    if (prompt_timestamp) {
        group_->total_completion_time = now >= *prompt_timestamp ? now - *prompt_timestamp : 0;
        group_->total_prompt_time = prompt_ms;
    }
    group_->total_time = now >= timestamp_ ? now - timestamp_ : 0;
    group_->total_prompt_toks = prompt_len_;
    group_->total_toks = len();
}

void Sequence::add_chat_choice_to_group(ChatChoice choice) {
    {
        auto lock = lock_group(*group_);
        group_->choices.push_back(std::move(choice));
    }
    record_state_time();
}

void Sequence::add_image_choice_to_group(ImageChoice choice) {
    auto lock = lock_group(*group_);
    group_->image_choices.push_back(std::move(choice));
}

void Sequence::add_speech_pcm_to_group(std::shared_ptr<const std::vector<float>> pcm, std::uint64_t rate,
                                       std::uint64_t channels) {
    auto lock = lock_group(*group_);
    group_->speech_pcms.push_back({std::move(pcm), rate, channels});
}

void Sequence::add_raw_choice_to_group(std::vector<tensor::Tensor> logits) {
    {
        auto lock = lock_group(*group_);
        group_->raw_choices.emplace_back(std::move(logits), tokens_);
    }
    record_state_time();
}

void Sequence::add_embedding_choice_to_group(std::vector<float> embedding) {
    {
        auto lock = lock_group(*group_);
        group_->embedding_choices.push_back(std::move(embedding));
    }
    record_state_time();
}

void Sequence::add_completion_choice_to_group(TextChoice choice) {
    choice.text = prefix_.value_or("") + choice.text + suffix_.value_or("");
    {
        auto lock = lock_group(*group_);
        group_->completion_choices.emplace_back(cumulative_logprob_, std::move(choice));
    }
    record_state_time();
}

SequenceGroup::SequenceGroup(std::size_t n, std::optional<std::size_t> best, bool streaming, bool chat)
    : best_of(best), n_choices(n), is_streaming(streaming), is_chat(chat), stream_ended(n, false) {}

Usage SequenceGroup::usage() const {
    Usage u;
    u.completion_tokens = total_toks > total_prompt_toks ? total_toks - total_prompt_toks : 0;
    u.prompt_tokens = total_prompt_toks;
    u.total_tokens = total_toks;
    const float total_time_f = static_cast<float>(total_time);
    const float prompt_time_f = static_cast<float>(total_prompt_time);
    const float completion_time_f = static_cast<float>(total_completion_time);
    u.avg_tokens_per_sec = total_time == 0 ? 0.0f : static_cast<float>(u.total_tokens) / total_time_f * 1000.0f;
    u.avg_prompt_tokens_per_sec =
        total_prompt_time == 0 ? 0.0f : static_cast<float>(u.prompt_tokens) / prompt_time_f * 1000.0f;
    u.avg_completion_tokens_per_sec =
        total_completion_time == 0 ? 0.0f : static_cast<float>(u.completion_tokens) / completion_time_f * 1000.0f;
    u.total_time_sec = total_time_f / 1000.0f;
    u.prompt_time_sec = prompt_time_f / 1000.0f;
    u.completion_time_sec = completion_time_f / 1000.0f;
    return u;
}

std::vector<TextChoice> SequenceGroup::ranked_completion_choices() const {
    std::vector<std::pair<float, TextChoice>> ranked = completion_choices;
    if (best_of) {
        std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        if (ranked.size() > *best_of) ranked.resize(*best_of);
    }
    std::vector<TextChoice> out;
    out.reserve(ranked.size());
    for (auto& [key, choice] : ranked) out.push_back(std::move(choice));
    return out;
}

}  // namespace velto_nimbrel_core
