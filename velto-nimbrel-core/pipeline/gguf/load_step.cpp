#include "velto-nimbrel-core/pipeline/gguf/load_step.hpp"

#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "platform/json/json.hpp"
#include "velto-nimbrel-core/kv_cache/model_cache.hpp"
#include "velto-nimbrel-core/pipeline/chat_template/special_tokens.hpp"
#include "velto-nimbrel-core/pipeline/loaders/support.hpp"
#include "velto-nimbrel-core/pipeline/paths/chat_template_files.hpp"
#include "velto-nimbrel-core/utils/generation_config.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>
#include <nlohmann/json.hpp>

namespace velto_nimbrel_core::pipeline::gguf {

namespace {

std::optional<std::filesystem::path> as_path(const std::optional<std::string>& s) {
    return s ? std::optional<std::filesystem::path>(*s) : std::nullopt;
}

}  // namespace

void write_tensor_list_file(const std::filesystem::path& file, const std::vector<TensorListEntry>& tensors) {
    std::error_code ec;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(file, ec)))
        base::fail("refusing to write `{}` through a symbolic link", file.string());
    nlohmann::json list = nlohmann::json::array();
    for (const TensorListEntry& t : tensors)
        list.push_back(fmt::format("name = `{}`, shape = [{}], dtype = {}", t.name, fmt::join(t.dims, ", "),
                                   tensor::ggml_dtype_name(t.dtype)));
    base::write_file_atomic(file, list.dump(2));
}

std::size_t kv_layer_count(kv_cache::ModelCache& cache) {
    switch (cache.kind()) {
        case velto_nimbrel_core::ModelCache::Kind::Normal: return cache.normal()->caches.size();
        case velto_nimbrel_core::ModelCache::Kind::Full: return kv_cache::FullCache::lock(cache.full().cache)->size();
        case velto_nimbrel_core::ModelCache::Kind::Hybrid: break;
    }
    base::panic("Got hybrid cache, expected normal cache.");
}

QuantizedLoadResult finish_quantized_load(const QuantizedLoadStep& s) {
    const normal::LocalModelPaths& files = s.paths;
    std::optional<utils::GenerationConfig> generation;
    if (files.gen_conf) {
        try {
            generation = json::read<utils::GenerationConfig>(base::read_file(*files.gen_conf));
        } catch (const base::Error& e) {
            base::fail("cannot read generation configuration `{}`: {}", files.gen_conf->string(), e.what());
        }
    }

    auto tmpl = std::make_shared<chat_template::ChatTemplate>(paths::load_chat_template(
        {files.template_filename, files.tokenizer_filename, files.processor_config}, as_path(s.jinja_explicit),
        files.chat_template_json_filename, as_path(s.chat_template), s.file_template));
    if (!tmpl->bos_token && s.bos) tmpl->bos_token = *s.bos;
    if (!tmpl->eos_token && s.eos) tmpl->eos_token = *s.eos;
    if (!tmpl->unk_token && s.unk) tmpl->unk_token = *s.unk;

    const std::vector<std::uint32_t> eos_ids =
        chat_template::compute_special_token_ids(*tmpl, generation, s.tokenizer);

    auto metadata = std::make_shared<PipelineMetadata>();
    metadata->eos_tok = eos_ids;
    metadata->kind = s.kind;
    metadata->max_seq_len = s.model.max_seq_len();
    metadata->tok_env = build_llg_factory(s.tokenizer, eos_ids);
    metadata->num_hidden_layers = kv_layer_count(s.model.cache());
    metadata->no_kv_cache = s.no_kv_cache;
    metadata->is_xlora = velto_nimbrel_core::is_xlora(s.kind);
    metadata->activation_dtype = s.activation;

    QuantizedLoadResult out;
    out.generation_defaults = generation_defaults_of(generation);
    out.chat_template = std::move(tmpl);
    out.metadata = std::move(metadata);
    if (s.tgt_non_granular_index)
        out.non_granular_state = velto_nimbrel_core::NonGranularState{std::make_shared<runtime::Mutex<std::size_t>>(0),
                                                                      *s.tgt_non_granular_index};
    return out;
}

}  // namespace velto_nimbrel_core::pipeline::gguf
