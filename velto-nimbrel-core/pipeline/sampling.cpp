#include "velto-nimbrel-core/pipeline/sampling.hpp"

#include "platform/base/error.hpp"
#include "platform/base/utf8.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/parallel.hpp"

#include <limits>

namespace velto_nimbrel_core::pipeline {
namespace {

constexpr std::string_view kLogTarget = "velto_nimbrel_core::pipeline::sampling";

tensor::Tensor prepare_logits(const tensor::Tensor& logits) {
    tensor::Tensor x = logits;
    for (int i = 0; i < 2; ++i)
        if (x.rank() > 1 && x.dim(0) == 1) x = x.squeeze(0);
    return x.dtype() == tensor::DType::F32 ? x : x.to_dtype(tensor::DType::F32);
}

std::vector<std::uint32_t> penalty_context(const Sequence& seq) {
    return seq.prefill_prompt_toks() ? *seq.prefill_prompt_toks() : seq.tokens();
}

bool constraint_active(const constraint::Matcher* m) { return m != nullptr && !m->is_stopped() && !m->is_error(); }

// The first, unconstrained draw.
Logprobs first_draw(const tensor::Tensor& prepared, const Sequence& seq, std::span<const std::uint32_t> context,
                    bool return_logprobs, const SharedRng& rng, bool sample_speculative) {
    return seq.sampler()->sample(prepared, context, return_logprobs, rng, sample_speculative);
}

// The constraint check after the first draw, a masked draw when it is
// rejected, and the constraint's advance.
Logprobs constrain(const tensor::Tensor& prepared, Sequence& seq, Logprobs drawn, bool return_logprobs,
                   const SharedRng& rng, bool sample_speculative) {
    constraint::Matcher* c = seq.constraint();
    if (constraint_active(c)) {
        bool accepted = false;
        try {
            const constraint::TokenId t[] = {drawn.token};
            accepted = c->validate_tokens(t) == 1;
        } catch (const base::Error&) {
        }
        if (!accepted) {
            const constraint::TokenMask mask = c->compute_mask();
            if (!mask.allowed(drawn.token)) {
                const std::size_t v = prepared.dim(0);
                std::vector<float> add(v, -std::numeric_limits<float>::infinity());
                for (std::size_t word = 0; word < mask.words.size(); ++word) {
                    std::uint32_t bits = mask.words[word];
                    while (bits != 0) {
                        const unsigned b = static_cast<unsigned>(__builtin_ctz(bits));
                        bits &= bits - 1;
                        const std::size_t t = word * 32 + b;
                        if (t < v && t < mask.size) add[t] = 0.0f;
                    }
                }
                std::vector<float> masked = prepared.to_vec<float>();
                for (std::size_t i = 0; i < v; ++i) masked[i] += add[i];
                const std::vector<std::uint32_t> context = penalty_context(seq);
                drawn = seq.sampler()->sample(tensor::from_vector(masked), context, return_logprobs, rng,
                                              sample_speculative);
            }
        }
        c->consume_token(drawn.token);
    }
    if (seq.constraint() != nullptr && !constraint_active(seq.constraint()) && seq.tool_grammar_activated()) {
        seq.set_constraint(nullptr);
        seq.set_tool_grammar_activated(false);
        PV_DEBUG("Deactivated tool call grammar (body complete)");
    }
    return drawn;
}

void send_internal_error(Sequence& seq, const std::string& message) {
    if (!seq.response_sender().send(InternalError{message})) PV_WARN("Receiver disconnected");
}

}  // namespace

std::unique_ptr<constraint::Matcher> build_constraint_from_grammar(const constraint::ParserFactory& env,
                                                                   const constraint::GrammarSet& grammar) {
    return env.create_matcher(grammar);
}

Logprobs sample_one_sequence(const tensor::Tensor& logits, Sequence& seq, bool return_logprobs, const SharedRng& rng,
                             bool sample_speculative) {
    const tensor::Tensor prepared = prepare_logits(logits);
    const std::vector<std::uint32_t> context = penalty_context(seq);
    Logprobs drawn = first_draw(prepared, seq, context, return_logprobs, rng, sample_speculative);
    return constrain(prepared, seq, std::move(drawn), return_logprobs, rng, sample_speculative);
}

void sample_sequences(Pipeline& pipeline, std::vector<Sequence*>& seqs, std::vector<tensor::Tensor> logits,
                      PrefixCacher& prefix_cacher, bool ignore_eos_tokens, const SharedRng& rng) {
    const std::size_t n = std::min(seqs.size(), logits.size());
    struct Draw {
        tensor::Tensor prepared;
        std::vector<std::uint32_t> context;
        std::optional<Logprobs> result;
        std::string error;
    };
    std::vector<Draw> draws(n);
    for (std::size_t i = 0; i < n; ++i) {
        try {
            draws[i].prepared = prepare_logits(logits[i]);
        } catch (const base::Error& e) {
            draws[i].error = e.what();
        }
        draws[i].context = penalty_context(*seqs[i]);
    }
    // Each job reads only its own copies and the shared, read-only sampler.
    auto draw = [&](std::size_t i) {
        Draw& d = draws[i];
        if (!d.error.empty()) return;
        try {
            d.result = first_draw(d.prepared, *seqs[i], d.context, seqs[i]->return_logprobs(), rng, false);
        } catch (const base::Error& e) {
            d.error = e.what();
        }
    };
    if (n >= 2)
        runtime::parallel_pool().for_each(n, draw);
    else if (n == 1)
        draw(0);

    const auto metadata = pipeline.metadata();
    for (std::size_t i = 0; i < n; ++i) {
        Sequence& seq = *seqs[i];
        Draw& d = draws[i];
        std::optional<Logprobs> token;
        if (d.result) {
            try {
                token = constrain(d.prepared, seq, std::move(*d.result), seq.return_logprobs(), rng, false);
            } catch (const base::Error& e) {
                d.error = e.what();
            }
        }
        if (!token) {
            // Only this sequence fails; the others of the step go on.
            send_internal_error(seq, d.error);
            seq.set_state(SequenceState::error());
            continue;
        }
        std::optional<std::span<const std::uint32_t>> eos;
        if (!ignore_eos_tokens) eos = std::span<const std::uint32_t>(metadata->eos_tok);
        finish_or_add_toks_to_seq(pipeline, prefix_cacher, seq, std::move(*token), eos, true);
    }
}

}  // namespace velto_nimbrel_core::pipeline
