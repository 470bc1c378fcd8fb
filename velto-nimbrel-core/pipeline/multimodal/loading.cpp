#include "velto-nimbrel-core/pipeline/multimodal/loading.hpp"

#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/tokenizers/tokenizer.hpp"
#include "velto-nimbrel-core/kv_cache/model_cache.hpp"
#include "velto-nimbrel-core/pipeline/chat_template/added_tokens.hpp"
#include "velto-nimbrel-core/pipeline/chat_template/chat_template.hpp"
#include "velto-nimbrel-core/pipeline/inputs_processor.hpp"
#include "velto-nimbrel-quant/immediate_isq.hpp"

#include <fmt/format.h>

#include <chrono>
#include <span>

namespace velto_nimbrel_core::pipeline::multimodal {
namespace {
constexpr std::string_view kLogTarget = "velto_nimbrel_core::pipeline::multimodal";
constexpr std::size_t kChunk = 1024;
namespace fs = std::filesystem;
}  // namespace

device_map::AutoDeviceMapParams as_multimodal_params(const device_map::AutoDeviceMapParams& params) {
    if (const auto* text = std::get_if<device_map::AutoTextParams>(&params.params)) {
        device_map::AutoMultimodalParams m;
        m.max_seq_len = text->max_seq_len;
        m.max_batch_size = text->max_batch_size;
        m.max_num_images = 1;
        m.max_image_shape = {1024, 1024};
        return {m};
    }
    return params;
}

LoadScopedIsqSettings::~LoadScopedIsqSettings() { velto_nimbrel_quant::clear_isq_settings(); }

void collect_imatrix(MultimodalModel& model, const fs::path& file, const tokenizers::Tokenizer& tokenizer,
                     const chat_template::ChatTemplate& chat, IsqOrganization organization,
                     const tensor::Device& device) {
    const std::string text = base::read_file(file);
    const std::vector<std::uint32_t> tokens = tokenizer.encode(text, false).ids;
    PV_INFO("Collecting imatrix from calibration file `{}` of {} tokens.", file.string(), tokens.size());
    std::optional<std::uint32_t> bos;
    if (chat.bos_token)
        if (auto id = tokenizer.token_to_id(chat_template::token_text(*chat.bos_token))) bos = *id;
    if (organization == IsqOrganization::Moqe)
        model.start_imatrix_tracking_experts_only();
    else
        model.start_imatrix_tracking();

    const auto start = std::chrono::steady_clock::now();
    const std::size_t chunks = (tokens.size() + kChunk - 1) / kChunk;
    for (std::size_t i = 0; i < chunks; ++i) {
        const auto chunk_start = std::chrono::steady_clock::now();
        std::vector<std::uint32_t> chunk;
        if (bos) chunk.push_back(*bos);
        const std::size_t from = i * kChunk;
        const std::size_t to = std::min(tokens.size(), from + kChunk);
        chunk.insert(chunk.end(), tokens.begin() + static_cast<std::ptrdiff_t>(from),
                     tokens.begin() + static_cast<std::ptrdiff_t>(to));
        const std::vector<std::span<const std::uint32_t>> rows{std::span<const std::uint32_t>(chunk)};
        TokenBatchInputs in = pipeline::get_prompt_inputs_chunked<std::uint32_t>(0, rows, {0}, device, std::nullopt,
                                                                                 false, nullptr, nullptr, nullptr);
        ModelSpecificArgs args = model.default_extra_inputs(in.input_ids);
        (void)model.forward(in.input_ids, std::nullopt, in.seqlen_offsets, std::move(in.context_lens),
                            std::move(in.position_ids), std::move(args), std::nullopt, in.flash_meta);
        empty_model_cache(model.cache_for_update());
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - chunk_start).count();
        PV_INFO("Processed chunk {}/{} ({} tokens), {:.2f}s", i + 1, chunks, chunk.size(), secs);
    }
    const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    PV_INFO("Finished collecting imatrix in {:.2f}s", total);
}

vision_models::ProcessorConfig read_processor_config(std::string_view text) {
    try {
        return json::read<vision_models::ProcessorConfig>(text);
    } catch (const base::Error& e) {
        base::fail("processor_config.json: {}", e.what());
    }
}

utils::GenerationConfig read_generation_config(const fs::path& path) {
    const std::string text = base::read_file(path);
    try {
        return json::read<utils::GenerationConfig>(text);
    } catch (const base::Error& e) {
        base::fail("`{}`: {}", path.string(), e.what());
    }
}

vision_models::PreProcessorConfig read_preprocessor_config(const fs::path& path) {
    const std::string text = base::read_file(path);
    try {
        return json::read<vision_models::PreProcessorConfig>(text);
    } catch (const base::Error& e) {
        base::fail("`{}`: {}", path.string(), e.what());
    }
}

}  // namespace velto_nimbrel_core::pipeline::multimodal
