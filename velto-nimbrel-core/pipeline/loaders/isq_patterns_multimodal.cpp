// The in-situ quantisation name lists of the multimodal and embedding
// architectures. Where a list spells a checkpoint prefix it is the immediate
// list (names as the checkpoint holds them); the unprefixed forms also match
// the names the layer constructors compose under any prefix.

#include "velto-nimbrel-core/pipeline/loaders/isq_patterns.hpp"

#include <array>

namespace velto_nimbrel_core {
namespace {

using isq_lists::compile;

constexpr std::string_view kHead = R"(lm_head\.(weight|bias)$)";

// Idefics: the text model under its checkpoint prefix.
constexpr std::array<std::string_view, 8> kIdeficsA = {
    kHead,
    R"(model\.text_model\.layers\.(\d+)\.self_attn\.q_proj\.(weight|bias)$)",
    R"(model\.text_model\.layers\.(\d+)\.self_attn\.k_proj\.(weight|bias)$)",
    R"(model\.text_model\.layers\.(\d+)\.self_attn\.v_proj\.(weight|bias)$)",
    R"(model\.text_model\.layers\.(\d+)\.self_attn\.o_proj\.(weight|bias)$)",
    R"(model\.text_model\.layers\.(\d+)\.mlp\.gate_proj\.(weight|bias)$)",
    R"(model\.text_model\.layers\.(\d+)\.mlp\.up_proj\.(weight|bias)$)",
    R"(model\.text_model\.layers\.(\d+)\.mlp\.down_proj\.(weight|bias)$)",
};
// Its layer form, whose first two dots stand unescaped (they also match a dot).
constexpr std::array<std::string_view, 8> kIdeficsB = {
    kHead,
    R"(model.text_model.layers\.(\d+)\.self_attn\.q_proj\.(weight|bias)$)",
    R"(model.text_model.layers\.(\d+)\.self_attn\.k_proj\.(weight|bias)$)",
    R"(model.text_model.layers\.(\d+)\.self_attn\.v_proj\.(weight|bias)$)",
    R"(model.text_model.layers\.(\d+)\.self_attn\.o_proj\.(weight|bias)$)",
    R"(model.text_model.layers\.(\d+)\.mlp\.gate_proj\.(weight|bias)$)",
    R"(model.text_model.layers\.(\d+)\.mlp\.up_proj\.(weight|bias)$)",
    R"(model.text_model.layers\.(\d+)\.mlp\.down_proj\.(weight|bias)$)",
};
// MiniCPM-o: the language model under "llm" (the dot after it unescaped).
constexpr std::array<std::string_view, 8> kMiniCpmO = {
    R"(llm.lm_head\.(weight|bias)$)",
    R"(llm.layers\.(\d+)\.self_attn\.q_proj\.(weight|bias)$)",
    R"(llm.layers\.(\d+)\.self_attn\.k_proj\.(weight|bias)$)",
    R"(llm.layers\.(\d+)\.self_attn\.v_proj\.(weight|bias)$)",
    R"(llm.layers\.(\d+)\.self_attn\.o_proj\.(weight|bias)$)",
    R"(llm.layers\.(\d+)\.mlp\.gate_proj\.(weight|bias)$)",
    R"(llm.layers\.(\d+)\.mlp\.up_proj\.(weight|bias)$)",
    R"(llm.layers\.(\d+)\.mlp\.down_proj\.(weight|bias)$)",
};

#define PV_LM R"(model\.language_model\.layers\.(\d+)\.)"
constexpr std::string_view kLmQ = PV_LM R"(self_attn\.q_proj\.(weight|bias)$)";
constexpr std::string_view kLmK = PV_LM R"(self_attn\.k_proj\.(weight|bias)$)";
constexpr std::string_view kLmV = PV_LM R"(self_attn\.v_proj\.(weight|bias)$)";
constexpr std::string_view kLmO = PV_LM R"(self_attn\.o_proj\.(weight|bias)$)";
constexpr std::string_view kLmGate = PV_LM R"(mlp\.gate_proj\.(weight|bias)$)";
constexpr std::string_view kLmUp = PV_LM R"(mlp\.up_proj\.(weight|bias)$)";
constexpr std::string_view kLmDown = PV_LM R"(mlp\.down_proj\.(weight|bias)$)";
constexpr std::string_view kLmRouter = PV_LM R"(mlp\.gate\.(weight|bias)$)";
constexpr std::string_view kLmExpertGate = PV_LM R"(mlp\.experts\.(\d+)\.gate_proj\.(weight|bias)$)";
constexpr std::string_view kLmExpertUp = PV_LM R"(mlp\.experts\.(\d+)\.up_proj\.(weight|bias)$)";
constexpr std::string_view kLmExpertDown = PV_LM R"(mlp\.experts\.(\d+)\.down_proj\.(weight|bias)$)";
constexpr std::string_view kLmSharedGate = PV_LM R"(mlp\.shared_expert\.gate_proj\.(weight|bias)$)";
constexpr std::string_view kLmSharedUp = PV_LM R"(mlp\.shared_expert\.up_proj\.(weight|bias)$)";
constexpr std::string_view kLmSharedDown = PV_LM R"(mlp\.shared_expert\.down_proj\.(weight|bias)$)";
constexpr std::string_view kLmLinearOut = PV_LM R"(linear_attn\.out_proj\.(weight|bias)$)";
#undef PV_LM

constexpr std::array<std::string_view, 8> kQwen3Vl = {kHead, kLmQ, kLmK, kLmV, kLmO, kLmGate, kLmUp, kLmDown};
constexpr std::array<std::string_view, 9> kQwen3_5 = {kHead,       kLmQ,    kLmK,   kLmV,   kLmO,
                                                      kLmLinearOut, kLmGate, kLmUp, kLmDown};
constexpr std::array<std::string_view, 12> kQwen3VlMoe = {kHead,   kLmQ,      kLmK,          kLmV,
                                                          kLmO,    kLmGate,   kLmUp,         kLmDown,
                                                          kLmRouter, kLmExpertGate, kLmExpertUp, kLmExpertDown};
constexpr std::array<std::string_view, 8> kQwen3VlMoeExperts = {kHead,     kLmGate,       kLmUp,       kLmDown,
                                                                kLmRouter, kLmExpertGate, kLmExpertUp, kLmExpertDown};
constexpr std::array<std::string_view, 12> kQwen3_5Moe = {kHead,        kLmQ,          kLmK,        kLmV,
                                                          kLmO,         kLmLinearOut,  kLmExpertGate, kLmExpertUp,
                                                          kLmExpertDown, kLmSharedGate, kLmSharedUp, kLmSharedDown};
constexpr std::array<std::string_view, 7> kQwen3_5MoeExperts = {kHead,         kLmExpertGate, kLmExpertUp,
                                                                kLmExpertDown, kLmSharedGate, kLmSharedUp,
                                                                kLmSharedDown};

constexpr std::array<std::string_view, 13> kLlama4Layer = {
    kHead,
    R"(layers\.(\d+)\.self_attn\.q_proj\.(weight|bias)$)",
    R"(layers\.(\d+)\.self_attn\.k_proj\.(weight|bias)$)",
    R"(layers\.(\d+)\.self_attn\.v_proj\.(weight|bias)$)",
    R"(layers\.(\d+)\.self_attn\.o_proj\.(weight|bias)$)",
    R"(layers\.(\d+)\.feed_forward\.experts\.gate_up_proj\.(weight|bias)$)",
    R"(layers\.(\d+)\.feed_forward\.experts\.gate_proj\.(weight|bias)$)",
    R"(layers\.(\d+)\.feed_forward\.experts\.up_proj\.(weight|bias)$)",
    R"(layers\.(\d+)\.feed_forward\.experts\.down_proj\.(weight|bias)$)",
    R"(layers\.(\d+)\.feed_forward\.router\.(weight|bias)$)",
    R"(layers\.(\d+)\.feed_forward\.gate_proj\.(weight|bias)$)",
    R"(layers\.(\d+)\.feed_forward\.up_proj\.(weight|bias)$)",
    R"(layers\.(\d+)\.feed_forward\.down_proj\.(weight|bias)$)",
};
constexpr std::array<std::string_view, 13> kLlama4Checkpoint = {
    kHead,
    R"(language_model\.model\.layers\.(\d+)\.self_attn\.q_proj\.(weight|bias)$)",
    R"(language_model\.model\.layers\.(\d+)\.self_attn\.k_proj\.(weight|bias)$)",
    R"(language_model\.model\.layers\.(\d+)\.self_attn\.v_proj\.(weight|bias)$)",
    R"(language_model\.model\.layers\.(\d+)\.self_attn\.o_proj\.(weight|bias)$)",
    R"(language_model\.model\.layers\.(\d+)\.feed_forward\.experts\.(\d+)\.gate_up_proj\.(weight|bias)$)",
    R"(language_model\.model\.layers\.(\d+)\.feed_forward\.experts\.(\d+)\.gate_proj\.(weight|bias)$)",
    R"(language_model\.model\.layers\.(\d+)\.feed_forward\.experts\.(\d+)\.up_proj\.(weight|bias)$)",
    R"(language_model\.model\.layers\.(\d+)\.feed_forward\.experts\.(\d+)\.down_proj\.(weight|bias)$)",
    R"(language_model\.model\.layers\.(\d+)\.feed_forward\.router\.(weight|bias)$)",
    R"(language_model\.model\.layers\.(\d+)\.feed_forward\.gate_proj\.(weight|bias)$)",
    R"(language_model\.model\.layers\.(\d+)\.feed_forward\.up_proj\.(weight|bias)$)",
    R"(language_model\.model\.layers\.(\d+)\.feed_forward\.down_proj\.(weight|bias)$)",
};

#define PV_VOXTRAL_LAYERS                                                                                      \
    R"(layers\.(\d+)\.attention\.wq\.(weight|bias)$)", R"(layers\.(\d+)\.attention\.wk\.(weight|bias)$)",       \
        R"(layers\.(\d+)\.attention\.wv\.(weight|bias)$)", R"(layers\.(\d+)\.attention\.wo\.(weight|bias)$)",   \
        R"(layers\.(\d+)\.feed_forward\.w1\.(weight|bias)$)", R"(layers\.(\d+)\.feed_forward\.w3\.(weight|bias)$)", \
        R"(layers\.(\d+)\.feed_forward\.w2\.(weight|bias)$)"
constexpr std::array<std::string_view, 8> kVoxtralLayer = {kHead, PV_VOXTRAL_LAYERS};
constexpr std::array<std::string_view, 8> kVoxtralCheckpoint = {R"(tok_embeddings\.(weight|bias)$)",
                                                                PV_VOXTRAL_LAYERS};
#undef PV_VOXTRAL_LAYERS

#define PV_GEMMA4_LAYERS(P)                                                                                       \
    P R"(layers\.(\d+)\.self_attn\.q_proj\.(weight|bias)$)", P R"(layers\.(\d+)\.self_attn\.k_proj\.(weight|bias)$)", \
        P R"(layers\.(\d+)\.self_attn\.v_proj\.(weight|bias)$)",                                                  \
        P R"(layers\.(\d+)\.self_attn\.o_proj\.(weight|bias)$)", P R"(layers\.(\d+)\.mlp\.gate_proj\.(weight|bias)$)", \
        P R"(layers\.(\d+)\.mlp\.up_proj\.(weight|bias)$)", P R"(layers\.(\d+)\.mlp\.down_proj\.(weight|bias)$)",     \
        P R"(layers\.(\d+)\.moe\.gate_up_proj\.weight$)", P R"(layers\.(\d+)\.moe\.down_proj\.weight$)",             \
        P R"(layers\.(\d+)\.experts\.gate_up_proj\.weight$)", P R"(layers\.(\d+)\.experts\.down_proj\.weight$)",     \
        P R"(per_layer_model_projection\.(weight|bias)$)", P R"(layers\.(\d+)\.per_layer_input_gate\.(weight|bias)$)", \
        P R"(layers\.(\d+)\.per_layer_projection\.(weight|bias)$)"
constexpr std::array<std::string_view, 15> kGemma4Layer = {kHead, PV_GEMMA4_LAYERS("")};
constexpr std::array<std::string_view, 15> kGemma4Checkpoint = {kHead, PV_GEMMA4_LAYERS(R"(model\.language_model\.)")};
#undef PV_GEMMA4_LAYERS

#define PV_CONFORMER(P)                                                                                        \
    P R"(conformer\.(\d+)\.attention\.attn\.q_proj\.(weight|bias)$)",                                          \
        P R"(conformer\.(\d+)\.attention\.attn\.k_proj\.(weight|bias)$)",                                      \
        P R"(conformer\.(\d+)\.attention\.attn\.v_proj\.(weight|bias)$)",                                      \
        P R"(conformer\.(\d+)\.attention\.attn\.relative_position_embedding\.pos_proj\.(weight|bias)$)",       \
        P R"(conformer\.(\d+)\.attention\.post\.(weight|bias)$)",                                              \
        P R"(conformer\.(\d+)\.ffw_layer_start\.ffw_layer_1\.(weight|bias)$)",                                 \
        P R"(conformer\.(\d+)\.ffw_layer_start\.ffw_layer_2\.(weight|bias)$)",                                 \
        P R"(conformer\.(\d+)\.ffw_layer_end\.ffw_layer_1\.(weight|bias)$)",                                   \
        P R"(conformer\.(\d+)\.ffw_layer_end\.ffw_layer_2\.(weight|bias)$)",                                   \
        P R"(conformer\.(\d+)\.lconv1d\.linear_start\.(weight|bias)$)",                                        \
        P R"(conformer\.(\d+)\.lconv1d\.linear_end\.(weight|bias)$)",                                          \
        P R"(subsample_conv_projection\.input_proj_linear\.(weight|bias)$)"
#define PV_TEXT_LAYERS(P)                                                                                         \
    P R"(layers\.(\d+)\.self_attn\.q_proj\.(weight|bias)$)", P R"(layers\.(\d+)\.self_attn\.k_proj\.(weight|bias)$)", \
        P R"(layers\.(\d+)\.self_attn\.v_proj\.(weight|bias)$)",                                                  \
        P R"(layers\.(\d+)\.self_attn\.o_proj\.(weight|bias)$)", P R"(layers\.(\d+)\.mlp\.gate_proj\.(weight|bias)$)", \
        P R"(layers\.(\d+)\.mlp\.up_proj\.(weight|bias)$)", P R"(layers\.(\d+)\.mlp\.down_proj\.(weight|bias)$)"
constexpr std::array<std::string_view, 22> kGemma3nLayer = {
    kHead, PV_TEXT_LAYERS(""), PV_CONFORMER(""),
    R"(embed_vision\.embedding_projection\.(weight|bias)$)",
    R"(embed_audio\.embedding_projection\.(weight|bias)$)",
};
constexpr std::array<std::string_view, 25> kGemma3nCheckpoint = {
    kHead,
    PV_TEXT_LAYERS(R"(model\.language_model\.)"),
    R"(model\.language_model\.per_layer_model_projection\.(weight|bias)$)",
    R"(model\.language_model\.altup_projections\.(\d+)\.(weight|bias)$)",
    R"(model\.language_model\.altup_unembed_projections\.(\d+)\.(weight|bias)$)",
    PV_CONFORMER(R"(model\.audio_tower\.)"),
    R"(model\.embed_vision\.embedding_projection\.(weight|bias)$)",
    R"(model\.embed_audio\.embedding_projection\.(weight|bias)$)",
};
#undef PV_TEXT_LAYERS
#undef PV_CONFORMER

// A loader whose immediate list (under "default" only) differs from its one layer list.
template <std::size_t A, std::size_t B>
IsqPatterns checkpoint_or_layers(IsqListOperation op, const std::array<std::string_view, A>& checkpoint,
                                 const std::array<std::string_view, B>& layers) {
    return op == IsqListOperation::Immediate ? compile(checkpoint) : compile(layers);
}

// A loader with a plain list and an experts-only one.
template <std::size_t A, std::size_t B>
IsqPatterns plain_or_experts(IsqListOperation op, const std::array<std::string_view, A>& plain,
                             const std::array<std::string_view, B>& experts) {
    const bool moqe = op == IsqListOperation::ImmediateMoqe || op == IsqListOperation::LayerMoqe;
    return moqe ? compile(experts) : compile(plain);
}

}  // namespace

std::optional<IsqPatterns> multimodal_isq_patterns(MultimodalLoaderKind kind, IsqListOperation op,
                                                   std::string_view) {
    using K = MultimodalLoaderKind;
    const bool immediate = op == IsqListOperation::Immediate;
    switch (kind) {
        case K::Phi3V:
        case K::Phi4MM: return isq_lists::phi3();
        case K::Llava:
        case K::LlavaNext:
        case K::Gemma3:
        case K::Mistral3: return immediate ? isq_lists::llava_checkpoint() : isq_lists::dense_text();
        case K::Idefics2: return immediate ? compile(kIdeficsA) : isq_lists::dense_text();
        case K::Idefics3: return checkpoint_or_layers(op, kIdeficsA, kIdeficsB);
        case K::Qwen2VL:
        case K::Qwen2_5VL: return isq_lists::dense_text();
        case K::MiniCpmO: return compile(kMiniCpmO);
        case K::Qwen3VL: return compile(kQwen3Vl);
        case K::Qwen3_5: return compile(kQwen3_5);
        case K::Qwen3VLMoE: return plain_or_experts(op, kQwen3VlMoe, kQwen3VlMoeExperts);
        case K::Qwen3_5MoE: return plain_or_experts(op, kQwen3_5Moe, kQwen3_5MoeExperts);
        case K::Llama4: return checkpoint_or_layers(op, kLlama4Checkpoint, kLlama4Layer);
        case K::Voxtral: return checkpoint_or_layers(op, kVoxtralCheckpoint, kVoxtralLayer);
        case K::Gemma4: return checkpoint_or_layers(op, kGemma4Checkpoint, kGemma4Layer);
        case K::Gemma3n: return checkpoint_or_layers(op, kGemma3nCheckpoint, kGemma3nLayer);
        case K::VLlama:
        case K::Auto: return std::nullopt;
    }
    return std::nullopt;
}

std::optional<IsqPatterns> embedding_isq_patterns(EmbeddingLoaderKind kind, IsqListOperation op, std::string_view) {
    switch (kind) {
        case EmbeddingLoaderKind::EmbeddingGemma:
            return op == IsqListOperation::Immediate ? isq_lists::llava_checkpoint() : isq_lists::dense_text();
        case EmbeddingLoaderKind::Qwen3Embedding: return isq_lists::dense_text();
    }
    return std::nullopt;
}

}  // namespace velto_nimbrel_core
