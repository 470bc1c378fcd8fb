#include "velto-nimbrel-core/models/quantized_qwen3_moe/model.hpp"

#include "platform/base/error.hpp"

namespace velto_nimbrel_core::models::quantized_qwen3_moe {

std::string verify_qwen3_moe_arch(const utils::GgufMetadataTable& metadata) {
    const tensor::GgufValue* arch = metadata.find("general.architecture");
    if (!arch) throw base::Error("Expected `Option<gguf_file::Value>` to contain a value");
    const std::string& name = arch->to_string();
    if (name != "qwen3" && name != "qwen3moe") base::fail("Expected `qwen3` architecture, got `{}`.", name);
    return name;
}

Qwen3MoeGgufProps read_qwen3_moe_props(const utils::GgufMetadata& md) {
    verify_qwen3_moe_arch(md.metadata);
    Qwen3MoeGgufProps p;
    static_cast<quantized_qwen::Qwen2GgufParams&>(p) = quantized_qwen::read_qwen_family_params(md);
    p.moe_intermediate_size = md.get_u32("expert_feed_forward_length");
    p.num_experts = md.get_u32("expert_count");
    p.num_experts_per_tok = md.get_u32("expert_used_count");
    if (p.num_experts > 0 && p.num_experts_per_tok > p.num_experts)
        base::fail("{} experts per token asked of {} experts", p.num_experts_per_tok, p.num_experts);
    return p;
}

QuantizedQwen3MoeModel quantized_qwen3_moe_from_gguf(GgufBuildInputs in) {
    const std::string prefix = verify_qwen3_moe_arch(in.content.all_metadata);
    const Qwen3MoeGgufProps p = read_qwen3_moe_props(utils::GgufMetadata{prefix, in.content.all_metadata});
    QuantizedQwen3MoeModel m;
    static_cast<quantized_qwen::QuantizedQwen2Model&>(m) = quantized_qwen::build_qwen_family_model(
        std::move(in), p,
        quantized_qwen::QwenLayerRules{.read_biases = false,
                                       .head_norms_required = true,
                                       .num_experts = p.num_experts,
                                       .experts_per_token = p.num_experts_per_tok});
    return m;
}

tensor::Tensor quantized_qwen3_moe_forward(QuantizedQwen3MoeModel& model, const tensor::Tensor& input_ids,
                                           const std::vector<std::size_t>& seqlen_offsets,
                                           std::vector<std::pair<std::size_t, std::size_t>> context_lens,
                                           const std::optional<PagedAttentionMetadata>& paged) {
    return quantized_qwen::quantized_qwen2_forward(model, input_ids, seqlen_offsets, std::move(context_lens), paged);
}

}  // namespace velto_nimbrel_core::models::quantized_qwen3_moe
