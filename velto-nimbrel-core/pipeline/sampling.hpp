#pragma once
// Sampling the sequences of a text-generation step and finishing or
// extending each sequence with its token.
//
// A text pipeline's `sample_causal_gen` calls `sample_sequences` with one
// logits tensor per sequence. Each sequence is sampled (on the data-parallel
// pool when there are several), its grammar constraint enforced, and then, in
// step order, `finish_or_add_toks_to_seq` appends the token, checks the stop
// conditions and streams chunks or answers whole once every choice is in.

#include "velto-nimbrel-core/pipeline/pipeline.hpp"
#include "velto-nimbrel-core/prefix_cacher.hpp"
#include "velto-nimbrel-core/sequence.hpp"

#include <optional>
#include <span>
#include <vector>

namespace velto_nimbrel_core::pipeline {

// The next token of one sequence under its constraint: the unconstrained draw
// stands unless the constraint rejects it; then the masked logits are drawn
// from. Advances the constraint. Throws base::Error.
Logprobs sample_one_sequence(const tensor::Tensor& logits, Sequence& seq, bool return_logprobs, const SharedRng& rng,
                             bool sample_speculative = false);

// Samples every sequence of a step and finishes them in step order. A
// sequence whose sampling fails gets an InternalError answer and the Error
// state; the others go on. Throws base::Error when finishing fails.
void sample_sequences(Pipeline& pipeline, std::vector<Sequence*>& seqs, std::vector<tensor::Tensor> logits,
                      PrefixCacher& prefix_cacher, bool ignore_eos_tokens, const SharedRng& rng);

// Throws base::Error (for example "channel closed" when a whole answer cannot be sent).
void finish_or_add_toks_to_seq(Pipeline& pipeline, PrefixCacher& prefix_cacher, Sequence& seq, Logprobs logprobs,
                               std::optional<std::span<const std::uint32_t>> eos_tokens, bool use_prefix_cacher);

// A constraint from a grammar with the token environment's own limits.
std::unique_ptr<constraint::Matcher> build_constraint_from_grammar(const constraint::ParserFactory& env,
                                                                   const constraint::GrammarSet& grammar);

// ---- answers (streaming chunks and whole answers)

// The text of a finished sequence by its stop reason (leading white space
// removed; cut at the stop string). Throws for image and speech reasons.
std::string final_text(const Sequence& seq, const StopReason& reason);

// Every "▁" (U+2581) replaced by " ".
std::string replace_sentencepiece_spaces(std::string text);

// The text to stream now and the bytes it consumes: text that may still
// begin a stop string, or that ends inside a character, is held back unless
// `final`. None when there is nothing to hand out.
struct StreamDelta {
    std::string text;
    std::size_t end = 0;  // new stream position in the completion bytes
};
std::optional<StreamDelta> take_stream_delta(const Sequence& seq, const std::optional<StopReason>& stop);

}  // namespace velto_nimbrel_core::pipeline
