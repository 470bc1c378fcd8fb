#pragma once
// Choosing the next token from a sequence's logits.
//
//     Sampler s = Sampler::create({.temperature = 0.7, .tokenizer = tokenizer, .top_p = 0.9});
//     auto rng = make_sampling_rng();                   // ISAAC-64 seeded with 0
//     Logprobs next = s.sample(logits, context, /*return_logprobs=*/false, rng);
//
// Order: DRY penalty, frequency/presence/repetition penalties, the logits
// processors, temperature with softmax, then greedy choice or a weighted
// random draw after top-k, top-p and min-p filtering. Log-probabilities are
// base 10. Only weighted draws lock and advance the generator.

#include "platform/runtime/sync.hpp"
#include "platform/tensor/tensor.hpp"
#include "platform/tokenizers/tokenizer.hpp"
#include "velto-nimbrel-core/isaac64.hpp"
#include "velto-nimbrel-core/response.hpp"

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

namespace velto_nimbrel_core {

// The engine's one generator, shared with every step.
using SamplingRng = runtime::Mutex<Isaac64Rng>;
using SharedRng = std::shared_ptr<SamplingRng>;
SharedRng make_sampling_rng(std::uint64_t seed = 0);

struct DrySettings {
    std::vector<std::string> sequence_breakers;
    float multiplier = 0.0f;
    float base = 0.0f;
    std::size_t allowed_length = 0;
};

// Stop strings or stop token ids of a request.
struct StopTokens {
    enum class Kind { Seqs, Ids } kind = Kind::Seqs;
    std::vector<std::string> seqs;
    std::vector<std::uint32_t> ids;
};

struct SamplingSettings {
    std::optional<double> temperature;
    std::optional<std::size_t> top_k;
    std::optional<double> top_p;
    std::optional<double> min_p;
    std::optional<std::size_t> max_len;
    std::optional<StopTokens> stop_toks;
    std::optional<DrySettings> dry;
    std::optional<float> frequency_penalty;
    std::optional<float> presence_penalty;
    std::optional<float> repetition_penalty;
    std::size_t top_n_logprobs = 0;
    std::size_t n_choices = 1;
};

// A caller-supplied transformation of the logits (one value per vocabulary
// entry) given the sequence's tokens; throws base::Error to fail the call.
class LogitsProcessor {
public:
    virtual ~LogitsProcessor() = default;
    virtual tensor::Tensor apply(const tensor::Tensor& logits, std::span<const std::uint32_t> context) const = 0;
};

// The result of one sampling call.
struct Logprobs {
    std::uint32_t token = 0;
    float logprob = 0.0f;
    std::optional<std::string> bytes;
    std::optional<std::vector<TopLogprob>> top_logprobs;
};

using SharedTokenizer = std::shared_ptr<const tokenizers::Tokenizer>;

// What a sampler is made from, filled by name:
// `Sampler::create({.temperature = 0.7, .top_k = 40})`.
struct SamplerOptions {
    std::optional<double> temperature{};  // none or below 1e-7: greedy
    std::size_t top_n_logprobs = 0;
    SharedTokenizer tokenizer{};  // for token texts and the DRY sequence breakers
    std::optional<float> frequency_penalty{};
    std::optional<float> presence_penalty{};
    std::optional<float> repetition_penalty{};
    std::optional<DrySettings> dry{};
    std::int64_t top_k = -1;  // -1: no top-k
    double top_p = 1.0;
    double min_p = 0.0;
    std::vector<std::shared_ptr<const LogitsProcessor>> logits_processors{};
};

class Sampler {
public:
    // Throws base::Error when a DRY sequence breaker cannot be encoded.
    static Sampler create(SamplerOptions options);

    // `logits` is one-dimensional (its length is the vocabulary size).
    // `context` is the penalty context. Throws base::Error.
    Logprobs sample(const tensor::Tensor& logits, std::span<const std::uint32_t> context, bool return_logprobs,
                    const SharedRng& rng, bool sample_speculative = false) const;

    std::optional<double> temperature() const { return temperature_; }
    std::int64_t top_k() const { return top_k_; }
    double top_p() const { return top_p_; }
    double min_p() const { return min_p_; }
    std::size_t top_n_logprobs() const { return top_n_logprobs_; }
    bool has_dry() const { return dry_.has_value(); }
    const std::unordered_set<std::uint32_t>* dry_sequence_breakers() const {
        return dry_ ? &dry_->sequence_breakers : nullptr;
    }

private:
    struct PreparedDry {
        std::unordered_set<std::uint32_t> sequence_breakers;
        std::size_t allowed_length = 0;
        float multiplier = 0.0f;
        float base = 0.0f;
    };

    // The breakers as token ids: the last token of each encoded after an "a".
    static PreparedDry prepare_dry(const DrySettings& dry, const tokenizers::Tokenizer& tokenizer);
    void apply_dry(std::vector<float>& x, std::span<const std::uint32_t> context) const;
    void apply_penalties(std::vector<float>& x, std::span<const std::uint32_t> context) const;
    Logprobs sample_greedy(const std::vector<float>& logits, bool return_logprobs) const;
    Logprobs sample_filtered_random(std::vector<float>& probs, bool return_logprobs, const SharedRng& rng) const;
    Logprobs sample_filtered_greedy(std::vector<float>& probs, bool return_logprobs) const;
    std::optional<std::string> token_text(std::uint32_t token) const;
    std::vector<TopLogprob> collect_top_logprobs(const std::vector<float>& values) const;

    std::optional<double> temperature_;
    std::vector<std::shared_ptr<const LogitsProcessor>> logits_processors_;
    std::optional<float> frequency_penalty_, presence_penalty_, repetition_penalty_;
    std::size_t top_n_logprobs_ = 0;
    SharedTokenizer tokenizer_;
    std::optional<PreparedDry> dry_;
    std::int64_t top_k_ = -1;
    double top_p_ = 1.0;
    double min_p_ = 0.0;
};

// The k largest (index, value) pairs, largest first; with `zero_rest` every
// value outside them is set to 0 in place. NaN compares as equal.
std::vector<std::pair<std::uint32_t, float>> select_top_k(std::vector<float>& values, std::size_t k, bool zero_rest);

// Index chosen by one 32-bit draw over the cumulative sums of `probs`
// (throws base::Error with the system's messages for invalid or all-zero input).
std::size_t sample_weighted_index(const std::vector<float>& probs, SamplingRng& rng);

// Softmax of logits * scale in f32.
std::vector<float> softmax_scaled(const std::vector<float>& logits, float scale);

// Base-10 logarithm as the engine reports it: ln(x) / 2.3025851 in f32.
inline float log10_f32(float x) { return std::log(x) / 2.3025851f; }

}  // namespace velto_nimbrel_core
