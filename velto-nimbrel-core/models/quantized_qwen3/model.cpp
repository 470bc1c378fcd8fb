#include "velto-nimbrel-core/models/quantized_qwen3/model.hpp"

#include "platform/base/error.hpp"

namespace velto_nimbrel_core::models::quantized_qwen3 {

std::string verify_qwen3_arch(const utils::GgufMetadataTable& metadata) {
    const tensor::GgufValue* arch = metadata.find("general.architecture");
    if (!arch) throw base::Error("Expected `Option<gguf_file::Value>` to contain a value");
    const std::string& name = arch->to_string();
    if (name != "qwen3") base::fail("Expected `qwen3` architecture, got `{}`.", name);
    return name;
}

Qwen3GgufProps read_qwen3_props(const utils::GgufMetadata& md) {
    verify_qwen3_arch(md.metadata);
    return quantized_qwen::read_qwen_family_params(md);
}

QuantizedQwen3Model quantized_qwen3_from_gguf(GgufBuildInputs in) {
    const std::string prefix = verify_qwen3_arch(in.content.all_metadata);
    const Qwen3GgufProps p = read_qwen3_props(utils::GgufMetadata{prefix, in.content.all_metadata});
    QuantizedQwen3Model m;
    static_cast<quantized_qwen::QuantizedQwen2Model&>(m) = quantized_qwen::build_qwen_family_model(
        std::move(in), p, quantized_qwen::QwenLayerRules{.read_biases = false, .head_norms_required = true});
    return m;
}

tensor::Tensor quantized_qwen3_forward(QuantizedQwen3Model& model, const tensor::Tensor& input_ids,
                                       const std::vector<std::size_t>& seqlen_offsets,
                                       std::vector<std::pair<std::size_t, std::size_t>> context_lens,
                                       const std::optional<PagedAttentionMetadata>& paged) {
    return quantized_qwen::quantized_qwen2_forward(model, input_ids, seqlen_offsets, std::move(context_lens), paged);
}

}  // namespace velto_nimbrel_core::models::quantized_qwen3
