#include "velto-nimbrel-core/sampler.hpp"

#include "platform/base/error.hpp"
#include "platform/runtime/parallel.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <unordered_map>

namespace velto_nimbrel_core {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr std::size_t kDryMaxMatch = 50;
constexpr std::size_t kDryParallelContext = 1024;

// Orders NaN below every number so that sorting stays well defined.
inline float order_key(float v) { return std::isnan(v) ? kNegInf : v; }

std::vector<float> read_logits(const tensor::Tensor& logits) {
    if (logits.rank() != 1)
        base::fail("unexpected rank, expected: 1, got: {} ({})", logits.rank(), logits.shape().to_string());
    if (logits.dtype() == tensor::DType::F32) return logits.to_vec<float>();
    return logits.to_dtype(tensor::DType::F32).to_vec<float>();
}

// Highest index among equal largest values.
std::size_t argmax_last(const std::vector<float>& v) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < v.size(); ++i)
        if (order_key(v[i]) >= order_key(v[best])) best = i;
    return best;
}

}  // namespace

SharedRng make_sampling_rng(std::uint64_t seed) {
    return std::make_shared<SamplingRng>(Isaac64Rng::seed_from_u64(seed));
}

std::vector<float> softmax_scaled(const std::vector<float>& logits, float scale) {
    std::vector<float> out(logits.size());
    if (logits.empty()) return out;
    float max = kNegInf;
    for (float v : logits) max = std::max(max, v * scale);
    float sum = 0.0f;
    for (std::size_t i = 0; i < logits.size(); ++i) {
        out[i] = std::exp(logits[i] * scale - max);
        sum += out[i];
    }
    for (float& v : out) v /= sum;
    return out;
}

std::vector<std::pair<std::uint32_t, float>> select_top_k(std::vector<float>& values, std::size_t k, bool zero_rest) {
    std::vector<std::pair<std::uint32_t, float>> pairs;
    if (k == 0 || values.empty()) return pairs;
    pairs.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) pairs.emplace_back(static_cast<std::uint32_t>(i), values[i]);
    auto larger = [](const auto& a, const auto& b) { return order_key(a.second) > order_key(b.second); };
    if (k < pairs.size()) {
        std::nth_element(pairs.begin(), pairs.begin() + static_cast<std::ptrdiff_t>(k), pairs.end(), larger);
        if (zero_rest)
            for (std::size_t i = k; i < pairs.size(); ++i) values[pairs[i].first] = 0.0f;
        pairs.resize(k);
    }
    std::sort(pairs.begin(), pairs.end(), larger);
    return pairs;
}

std::size_t sample_weighted_index(const std::vector<float>& probs, SamplingRng& rng) {
    const std::size_t v = probs.size();
    bool ok = v > 0;
    std::vector<float> cumulative;
    float total = 0.0f;
    if (ok) {
        cumulative.reserve(v - 1);
        for (std::size_t i = 0; i < v; ++i) {
            const float p = probs[i];
            if (!(p >= 0.0f) || std::isinf(p)) {
                ok = false;
                break;
            }
            total += p;
            if (i + 1 < v) cumulative.push_back(total);
        }
        ok = ok && total > 0.0f && std::isfinite(total);
    }
    if (!ok) {
        double positive = 0.0;
        for (std::size_t i = 0; i < v; ++i) {
            const float p = probs[i];
            if (p < 0.0f || std::isinf(p) || std::isnan(p))
                base::fail("Invalid sampling probability at index {}: {}. The model likely produced NaN/Inf logits.",
                           i, p);
            if (p > 0.0f) positive += p;
        }
        if (positive == 0.0) base::fail("All sampling probabilities are zero after filtering (top-k/top-p/min-p).");
        base::fail("Failed to construct multinomial sampler: the total weight is not finite");
    }
    std::uint32_t r;
    {
        auto guard = rng.lock();
        r = guard->next_u32();
    }
    const float u = static_cast<float>(r >> 9) * (1.0f / 8388608.0f);
    const float target = u * total;
    const auto it = std::upper_bound(cumulative.begin(), cumulative.end(), target);
    return static_cast<std::size_t>(it - cumulative.begin());
}

Sampler Sampler::create(std::optional<double> temperature, std::size_t top_n_logprobs, SharedTokenizer tokenizer,
                        std::optional<float> frequency_penalty, std::optional<float> presence_penalty,
                        std::optional<float> repetition_penalty, std::optional<DrySettings> dry, std::int64_t top_k,
                        double top_p, double min_p,
                        std::vector<std::shared_ptr<const LogitsProcessor>> logits_processors) {
    Sampler s;
    if (temperature && *temperature >= 1e-7) s.temperature_ = temperature;
    if (dry && tokenizer) {
        PreparedDry prepared;
        for (const std::string& breaker : dry->sequence_breakers) {
            // Without the post-processor's special tokens, which would stand in for every breaker.
            const std::vector<tokenizers::TokenId> ids = tokenizer->encode_ids("a" + breaker, false);
            if (!ids.empty()) prepared.sequence_breakers.insert(ids.back());
        }
        prepared.allowed_length = dry->allowed_length;
        prepared.multiplier = dry->multiplier;
        prepared.base = dry->base;
        s.dry_ = std::move(prepared);
    }
    s.top_n_logprobs_ = top_n_logprobs;
    s.tokenizer_ = std::move(tokenizer);
    s.frequency_penalty_ = frequency_penalty;
    s.presence_penalty_ = presence_penalty;
    s.repetition_penalty_ = repetition_penalty;
    s.top_k_ = top_k;
    s.top_p_ = top_p;
    s.min_p_ = min_p;
    s.logits_processors_ = std::move(logits_processors);
    return s;
}

void Sampler::apply_dry(std::vector<float>& x, std::span<const std::uint32_t> context) const {
    const PreparedDry& dry = *dry_;
    const std::size_t n = context.size();
    if (n < 2) return;
    const std::uint32_t last = context[n - 1];
    const auto is_breaker = [&](std::uint32_t t) { return dry.sequence_breakers.count(t) != 0; };

    // Longest match per follower over the earlier occurrences of the last token.
    auto scan = [&](std::size_t begin, std::size_t end, std::unordered_map<std::uint32_t, std::size_t>& best) {
        for (std::size_t j = begin; j < end; ++j) {
            if (context[j] != last) continue;
            const std::uint32_t follower = context[j + 1];
            if (is_breaker(follower)) continue;
            std::size_t len = 1;
            const std::size_t limit = std::min(j, kDryMaxMatch - 1);
            for (std::size_t h = 1; h <= limit; ++h) {
                const std::uint32_t t = context[n - 1 - h];
                if (t != context[j - h] || is_breaker(t)) break;
                len = h + 1;
            }
            auto [it, inserted] = best.emplace(follower, len);
            if (!inserted && len > it->second) it->second = len;
        }
    };

    std::unordered_map<std::uint32_t, std::size_t> best;
    const std::size_t candidates_end = n - 1;  // j runs over 0 ..= n - 2
    if (n > kDryParallelContext) {
        std::mutex merge_mutex;
        runtime::parallel_pool().for_ranges(candidates_end, 256, [&](std::size_t begin, std::size_t end) {
            std::unordered_map<std::uint32_t, std::size_t> local;
            scan(begin, end, local);
            std::lock_guard lock(merge_mutex);
            for (const auto& [f, len] : local) {
                auto [it, inserted] = best.emplace(f, len);
                if (!inserted && len > it->second) it->second = len;
            }
        });
    } else {
        scan(0, candidates_end, best);
    }
    for (const auto& [follower, len] : best) {
        if (len < dry.allowed_length || follower >= x.size()) continue;
        const float exponent = static_cast<float>(len - dry.allowed_length);
        x[follower] -= dry.multiplier * std::pow(dry.base, exponent);
    }
}

void Sampler::apply_penalties(std::vector<float>& x, std::span<const std::uint32_t> context) const {
    const std::size_t v = x.size();
    std::vector<float> counts(v, 0.0f);
    for (std::uint32_t t : context)
        if (t < v) counts[t] += 1.0f;
    const float fp = frequency_penalty_.value_or(0.0f);
    const float pp = presence_penalty_.value_or(0.0f);
    const float rp = repetition_penalty_.value_or(1.0f);
    for (std::size_t t = 0; t < v; ++t) {
        if (counts[t] == 0.0f) continue;
        float y = x[t] - fp * counts[t];
        y -= pp;
        y = y > 0.0f ? y / rp : y * rp;
        x[t] = y;
    }
}

std::optional<std::string> Sampler::token_text(std::uint32_t token) const {
    if (!tokenizer_) return std::nullopt;
    const tokenizers::TokenId ids[] = {token};
    return tokenizer_->decode(ids, false);
}

std::vector<TopLogprob> Sampler::collect_top_logprobs(const std::vector<float>& values) const {
    std::vector<float> copy = values;
    const auto pairs = select_top_k(copy, std::min(top_n_logprobs_, values.size()), false);
    std::vector<TopLogprob> out;
    out.reserve(pairs.size());
    for (const auto& [index, value] : pairs) out.push_back(TopLogprob{index, log10_f32(value), token_text(index)});
    return out;
}

Logprobs Sampler::sample_greedy(const std::vector<float>& logits, bool return_logprobs) const {
    const std::size_t index = argmax_last(logits);
    // The reported value is the chosen token's log-softmax, as on the other paths.
    float max = kNegInf;
    for (float v : logits) max = std::max(max, v);
    double sum = 0.0;
    for (float v : logits) sum += std::exp(static_cast<double>(v) - max);
    const float log_sum = static_cast<float>(std::log(sum));
    auto log10_softmax = [&](std::size_t i) { return (logits[i] - max - log_sum) / 2.3025851f; };

    Logprobs out;
    out.token = static_cast<std::uint32_t>(index);
    out.logprob = log10_softmax(index);
    out.bytes = token_text(out.token);
    if (return_logprobs) {
        std::vector<float> copy = logits;
        const auto pairs = select_top_k(copy, std::min(top_n_logprobs_, logits.size()), false);
        std::vector<TopLogprob> top;
        for (const auto& [i, value] : pairs) top.push_back(TopLogprob{i, log10_softmax(i), token_text(i)});
        out.top_logprobs = std::move(top);
    }
    return out;
}

Logprobs Sampler::sample_filtered_random(std::vector<float>& p, bool return_logprobs, const SharedRng& rng) const {
    const std::size_t k = top_k_ >= 1 ? static_cast<std::size_t>(top_k_) : p.size();
    const auto pairs = select_top_k(p, k, true);
    const float top_p = static_cast<float>(top_p_);
    const float min_p = static_cast<float>(min_p_);
    if (top_p > 0.0f && top_p < 1.0f) {
        float sum = 0.0f;
        for (const auto& [index, value] : pairs) {
            if (sum >= top_p)
                p[index] = 0.0f;
            else
                sum += value;
        }
        if (min_p > 0.0f && min_p < 1.0f && !pairs.empty()) {
            const float m = pairs.front().second;
            for (const auto& [index, value] : pairs)
                if (value <= min_p * m) p[index] = 0.0f;
        }
    }
    const std::size_t index = sample_weighted_index(p, *rng);
    Logprobs out;
    out.token = static_cast<std::uint32_t>(index);
    out.logprob = log10_f32(p[index]);
    if (return_logprobs) out.top_logprobs = collect_top_logprobs(p);
    out.bytes = token_text(out.token);
    return out;
}

Logprobs Sampler::sample_filtered_greedy(std::vector<float>& p, bool return_logprobs) const {
    const std::size_t k = top_k_ >= 1 ? static_cast<std::size_t>(top_k_) : p.size();
    const auto pairs = select_top_k(p, k, true);
    const float top_p = static_cast<float>(top_p_);
    const float min_p = static_cast<float>(min_p_);
    float sum = 0.0f;
    for (const auto& [index, value] : pairs) {
        if (sum >= top_p)
            p[index] = 0.0f;
        else
            sum += value;
    }
    if (!pairs.empty()) {
        const float m = pairs.front().second;
        for (const auto& [index, value] : pairs)
            if (value <= min_p * m) p[index] = 0.0f;
    }
    const std::size_t index = argmax_last(p);
    Logprobs out;
    out.token = static_cast<std::uint32_t>(index);
    out.logprob = log10_f32(p[index]);
    if (return_logprobs) out.top_logprobs = collect_top_logprobs(p);
    out.bytes = token_text(out.token);
    return out;
}

Logprobs Sampler::sample(const tensor::Tensor& logits, std::span<const std::uint32_t> context, bool return_logprobs,
                         const SharedRng& rng, bool sample_speculative) const {
    std::vector<float> x = read_logits(logits);
    if (context.empty()) base::fail("Penalty context is empty, this should not happen.");
    if (dry_ && dry_->multiplier != 0.0f) apply_dry(x, context);
    if (frequency_penalty_ || presence_penalty_ || repetition_penalty_) apply_penalties(x, context);
    if (!logits_processors_.empty()) {
        tensor::Tensor t = tensor::from_vector(x);
        for (const auto& processor : logits_processors_) t = processor->apply(t, context);
        x = read_logits(t);
    }
    if (!sample_speculative && !temperature_) return sample_greedy(x, return_logprobs);
    // Without a temperature the speculative path works on probabilities at
    // temperature 1, so that its filters compare probabilities.
    const float scale = temperature_ ? static_cast<float>(1.0 / *temperature_) : 1.0f;
    std::vector<float> p = softmax_scaled(x, scale);
    if (sample_speculative) return sample_filtered_greedy(p, return_logprobs);
    return sample_filtered_random(p, return_logprobs, rng);
}

}  // namespace velto_nimbrel_core
