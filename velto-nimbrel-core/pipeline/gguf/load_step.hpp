#pragma once
// What the GGUF and GGML loaders do alike once the model is built: the
// generation configuration, the chat template, the end-of-sequence ids, the
// token environment and the pipeline's metadata.
//
//   QuantizedLoadResult r = finish_quantized_load({paths, *tokenizer, *model, kind, ...});
//   parts.chat_template = r.chat_template;
//   parts.metadata = r.metadata;

#include "velto-nimbrel-core/pipeline/gguf/gguf_pipeline.hpp"
#include "velto-nimbrel-core/pipeline/gguf/quantized_model.hpp"
#include "velto-nimbrel-core/pipeline/normal/model_paths.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velto_nimbrel_core::pipeline::gguf {

struct QuantizedLoadStep {
    const normal::LocalModelPaths& paths;
    const tokenizers::Tokenizer& tokenizer;
    QuantizedTextModel& model;
    ModelKind kind;
    bool no_kv_cache = false;
    std::optional<std::size_t> tgt_non_granular_index;
    tensor::DType activation = tensor::DType::F32;
    std::optional<std::string> chat_template;   // the loader's setting
    std::optional<std::string> jinja_explicit;
    std::optional<std::string> file_template;   // the model file's own template
    // The model file's special tokens, taken where the template names none.
    std::optional<std::string> bos, eos, unk;
};

struct QuantizedLoadResult {
    std::optional<GenerationDefaults> generation_defaults;
    std::shared_ptr<const ChatTemplate> chat_template;
    std::shared_ptr<PipelineMetadata> metadata;
    std::optional<velto_nimbrel_core::NonGranularState> non_granular_state;
};

// Throws base::Error: an unreadable generation configuration (naming its
// file), the chat template's and the token environment's failures.
QuantizedLoadResult finish_quantized_load(const QuantizedLoadStep& step);

// One tensor of the debug tensor list; `dims` outermost first.
struct TensorListEntry {
    std::string name;
    std::vector<std::uint64_t> dims;
    tensor::GgmlDType dtype;
};
// The list as a pretty-printed JSON array of "name = `{name}`, shape = [{dims}],
// dtype = {type}" texts in `file`; refuses to write through a symbolic link.
void write_tensor_list_file(const std::filesystem::path& file, const std::vector<TensorListEntry>& tensors);

// The KV cache's layer count of a normal or full cache; a hybrid one is a broken invariant.
std::size_t kv_layer_count(kv_cache::ModelCache& cache);

}  // namespace velto_nimbrel_core::pipeline::gguf
