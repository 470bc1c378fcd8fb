#pragma once
// The end-of-sequence token ids of a model: its configured end token, the
// end markers of well-known chat formats that its templates write, and the
// ids of its generation configuration.

#include "velto-nimbrel-core/pipeline/chat_template/chat_template.hpp"
#include "velto-nimbrel-core/utils/generation_config.hpp"

#include "platform/tokenizers/tokenizer.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace velto_nimbrel_core::pipeline::chat_template {

// Logs "bos_toks = ..., eos_toks = ..., unk_tok = ..."; throws base::Error
// ("Unable to decode id ...)", "Unable to extract `...` EOS token.").
std::vector<std::uint32_t> compute_special_token_ids(const ChatTemplate& record,
                                                     const std::optional<utils::GenerationConfig>& generation,
                                                     const tokenizers::Tokenizer& tokenizer);

}  // namespace velto_nimbrel_core::pipeline::chat_template
