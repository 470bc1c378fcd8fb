#pragma once
// The model files written beside a UQFF set: configuration, tokenizer, chat
// template or tokenizer configuration, generation, processor and
// preprocessor configurations, and an embedding model's modules.

#include "velto-nimbrel-core/pipeline/isq/quantizable_model.hpp"

#include <filesystem>

namespace velto_nimbrel_core::pipeline::isq {

// Every file is written through a temporary file and a rename.
void write_companion_files(const std::filesystem::path& dir, const UqffCompanionFiles& files);

}  // namespace velto_nimbrel_core::pipeline::isq
