// The in-situ quantisation name lists of the text architectures, and the
// fixed lists the multimodal and embedding architectures share with them.

#include "velto-nimbrel-core/pipeline/loaders/isq_patterns.hpp"

#include "platform/base/error.hpp"
#include "platform/json/json.hpp"
#include "velto-nimbrel-core/models/deepseek2/config.hpp"
#include "velto-nimbrel-core/models/deepseek3/config.hpp"
#include "velto-nimbrel-core/models/glm4_moe/config.hpp"
#include "velto-nimbrel-core/models/glm4_moe_lite/config.hpp"

#include <fmt/format.h>

#include <array>
#include <string>

namespace velto_nimbrel_core {
namespace isq_lists {

IsqPatterns compile(std::span<const std::string_view> patterns) {
    IsqPatterns out;
    out.reserve(patterns.size());
    for (const std::string_view p : patterns) out.emplace_back(p);
    return out;
}

namespace {

constexpr std::string_view kHead = R"(lm_head\.(weight|bias)$)";
constexpr std::string_view kQ = R"(layers\.(\d+)\.self_attn\.q_proj\.(weight|bias)$)";
constexpr std::string_view kK = R"(layers\.(\d+)\.self_attn\.k_proj\.(weight|bias)$)";
constexpr std::string_view kV = R"(layers\.(\d+)\.self_attn\.v_proj\.(weight|bias)$)";
constexpr std::string_view kO = R"(layers\.(\d+)\.self_attn\.o_proj\.(weight|bias)$)";
constexpr std::string_view kGate = R"(layers\.(\d+)\.mlp\.gate_proj\.(weight|bias)$)";
constexpr std::string_view kUp = R"(layers\.(\d+)\.mlp\.up_proj\.(weight|bias)$)";
constexpr std::string_view kDown = R"(layers\.(\d+)\.mlp\.down_proj\.(weight|bias)$)";

constexpr std::array<std::string_view, 8> kDenseText = {kHead, kQ, kK, kV, kO, kGate, kUp, kDown};

constexpr std::array<std::string_view, 7> kPhi2 = {
    kHead, kQ, kK, kV,
    R"(layers\.(\d+)\.self_attn\.dense\.(weight|bias)$)",
    R"(layers\.(\d+)\.mlp\.fc1\.(weight|bias)$)",
    R"(layers\.(\d+)\.mlp\.fc2\.(weight|bias)$)",
};

constexpr std::array<std::string_view, 5> kPhi3 = {
    kHead,
    R"(layers\.(\d+)\.self_attn\.qkv_proj\.(weight|bias)$)",
    kO,
    R"(layers\.(\d+)\.mlp\.gate_up_proj\.(weight|bias)$)",
    kDown,
};

constexpr std::array<std::string_view, 11> kQwenText = {
    kHead, kQ, kK, kV, kO, kGate, kUp, kDown,
    R"(layers\.(\d+)\.mlp\.experts\.(\d+)\.gate_proj\.(weight|bias)$)",
    R"(layers\.(\d+)\.mlp\.experts\.(\d+)\.up_proj\.(weight|bias)$)",
    R"(layers\.(\d+)\.mlp\.experts\.(\d+)\.down_proj\.(weight|bias)$)",
};

constexpr std::array<std::string_view, 5> kGptOss = {kHead, kQ, kK, kV, kO};

constexpr std::array<std::string_view, 8> kLlavaCheckpoint = {
    kHead,
    R"(language_model\.model\.layers\.(\d+)\.self_attn\.q_proj\.(weight|bias)$)",
    R"(language_model\.model\.layers\.(\d+)\.self_attn\.k_proj\.(weight|bias)$)",
    R"(language_model\.model\.layers\.(\d+)\.self_attn\.v_proj\.(weight|bias)$)",
    R"(language_model\.model\.layers\.(\d+)\.self_attn\.o_proj\.(weight|bias)$)",
    R"(language_model\.model\.layers\.(\d+)\.mlp\.gate_proj\.(weight|bias)$)",
    R"(language_model\.model\.layers\.(\d+)\.mlp\.up_proj\.(weight|bias)$)",
    R"(language_model\.model\.layers\.(\d+)\.mlp\.down_proj\.(weight|bias)$)",
};

constexpr std::string_view kExpertW1 = R"(layers\.(\d+)\.block_sparse_moe\.experts\.(\d+)\.w1\.(weight|bias)$)";
constexpr std::string_view kExpertW2 = R"(layers\.(\d+)\.block_sparse_moe\.experts\.(\d+)\.w2\.(weight|bias)$)";
constexpr std::string_view kExpertW3 = R"(layers\.(\d+)\.block_sparse_moe\.experts\.(\d+)\.w3\.(weight|bias)$)";

constexpr std::array<std::string_view, 9> kMixtral = {
    kHead, kQ, kK, kV, kO, R"(layers\.(\d+)\.block_sparse_moe\.gate\.(weight|bias)$)", kExpertW1, kExpertW2, kExpertW3,
};
constexpr std::array<std::string_view, 8> kPhi35Moe = {kHead, kQ, kK, kV, kO, kExpertW1, kExpertW2, kExpertW3};
constexpr std::array<std::string_view, 4> kPhi35MoeExperts = {kHead, kExpertW1, kExpertW2, kExpertW3};

constexpr std::array<std::string_view, 8> kQwen3Next = {
    kHead, kQ, kK, kV, kO,
    R"(layers\.(\d+)\.linear_attn\.out_proj\.(weight|bias)$)",
    R"(layers\.(\d+)\.mlp\.experts\.(\d+)\.(gate_proj|up_proj|down_proj)\.(weight|bias)$)",
    R"(layers\.(\d+)\.mlp\.shared_expert\.(gate_proj|up_proj|down_proj)\.(weight|bias)$)",
};

// StarCoder2's MLP projections are c_fc and c_proj.
constexpr std::array<std::string_view, 7> kStarcoder2 = {
    kHead, kQ, kK, kV, kO,
    R"(layers\.(\d+)\.mlp\.c_fc\.(weight|bias)$)",
    R"(layers\.(\d+)\.mlp\.c_proj\.(weight|bias)$)",
};

constexpr std::array<std::string_view, 7> kGranite = {
    kHead, kQ, kK, kV, kO,
    R"(layers\.(\d+)\.shared_mlp\.input_linear\.(weight|bias)$)",
    R"(layers\.(\d+)\.shared_mlp\.output_linear\.(weight|bias)$)",
};

// ---- Lists generated from the configuration

// The mixture-of-experts layout the generated lists follow.
struct MoeLayout {
    std::uint64_t layers = 0;
    std::uint64_t first_dense = 0;  // layers below are dense
    std::optional<std::uint64_t> routed;  // none: every layer dense
    bool shared = false;
    std::optional<std::uint64_t> layer_freq;  // none: every layer past the dense ones
};

bool is_moe_layer(const MoeLayout& m, std::uint64_t layer) {
    if (!m.routed || layer < m.first_dense) return false;
    if (!m.layer_freq) return true;
    // A step of 0 counts only layer 0 as a multiple, as the models build it.
    return *m.layer_freq == 0 ? layer == 0 : layer % *m.layer_freq == 0;
}

// Refuses layouts whose list would pass the bound, naming the field.
void check_bound(const MoeLayout& m, std::size_t head) {
    const std::uint64_t bound = kMaxGeneratedIsqPatterns;
    if (m.layers > bound / 3)
        base::fail("`num_hidden_layers` {} is too large: its ISQ pattern list would exceed {} entries.", m.layers,
                   bound);
    const std::uint64_t per_expert_layer = 3 * (m.routed.value_or(0)) + (m.shared ? 3 : 0);
    if (m.routed && *m.routed > bound / 3)
        base::fail("`n_routed_experts` {} is too large: its ISQ pattern list would exceed {} entries.", *m.routed,
                   bound);
    std::uint64_t total = head;
    for (std::uint64_t l = 0; l < m.layers; ++l) {
        total += is_moe_layer(m, l) ? per_expert_layer : 3;
        if (total > bound)
            base::fail("`n_routed_experts` {} with `num_hidden_layers` {}: the ISQ pattern list would exceed {} entries.",
                       m.routed.value_or(0), m.layers, bound);
    }
}

void append(IsqPatterns& out, const std::string& text) { out.emplace_back(text); }

void append_layer_groups(IsqPatterns& out, const MoeLayout& m) {
    for (std::uint64_t l = 0; l < m.layers; ++l) {
        if (!is_moe_layer(m, l)) {
            append(out, fmt::format(R"(layers\.{}\.mlp\.gate_proj\.(weight|bias)$)", l));
            append(out, fmt::format(R"(layers\.{}\.mlp\.up_proj\.(weight|bias)$)", l));
            append(out, fmt::format(R"(layers\.{}\.mlp\.down_proj\.(weight|bias)$)", l));
            continue;
        }
        for (std::uint64_t e = 0; e < *m.routed; ++e) {
            append(out, fmt::format(R"(layers\.{}\.mlp\.experts\.{}\.gate_proj\.(weight|bias)$)", l, e));
            append(out, fmt::format(R"(layers\.{}\.mlp\.experts\.{}\.up_proj\.(weight|bias)$)", l, e));
            append(out, fmt::format(R"(layers\.{}\.mlp\.experts\.{}\.down_proj\.(weight|bias)$)", l, e));
        }
        if (m.shared) {
            append(out, fmt::format(R"(layers\.{}\.mlp\.shared_experts\.gate_proj\.(weight|bias)$)", l));
            append(out, fmt::format(R"(layers\.{}\.mlp\.shared_experts\.up_proj\.(weight|bias)$)", l));
            append(out, fmt::format(R"(layers\.{}\.mlp\.shared_experts\.down_proj\.(weight|bias)$)", l));
        }
    }
}

std::size_t list_length(const MoeLayout& m, std::size_t head) {
    std::size_t n = head;
    for (std::uint64_t l = 0; l < m.layers; ++l)
        n += is_moe_layer(m, l) ? 3 * *m.routed + (m.shared ? 3 : 0) : 3;
    return n;
}

// The fixed head compiled first, then the configuration read by `read`.
template <class Read>
IsqPatterns generated(std::span<const std::string_view> head, std::span<const std::string_view> after_read,
                      Read read) {
    IsqPatterns out = compile(head);
    const MoeLayout layout = read();
    check_bound(layout, head.size() + after_read.size());
    out.reserve(list_length(layout, head.size() + after_read.size()));
    for (const std::string_view p : after_read) out.emplace_back(p);
    append_layer_groups(out, layout);
    return out;
}

constexpr std::string_view kKvA = R"(layers\.(\d+)\.self_attn\.kv_a_proj_with_mqa\.(weight|bias)$)";
constexpr std::string_view kKvB = R"(layers\.(\d+)\.self_attn\.kv_b_proj\.(weight|bias)$)";
constexpr std::string_view kQA = R"(layers\.(\d+)\.self_attn\.q_a_proj\.(weight|bias)$)";
constexpr std::string_view kQB = R"(layers\.(\d+)\.self_attn\.q_b_proj\.(weight|bias)$)";
constexpr std::array<std::string_view, 1> kHeadOnly = {kHead};
constexpr std::array<std::string_view, 5> kGlm4MoeHead = {kHead, kQ, kK, kV, kO};
constexpr std::array<std::string_view, 4> kMlaHead = {kHead, kKvA, kKvB, kO};
constexpr std::array<std::string_view, 6> kGlm4MoeLiteHead = {kHead, kKvA, kKvB, kO, kQA, kQB};
constexpr std::array<std::string_view, 2> kQLora = {kQA, kQB};
constexpr std::array<std::string_view, 1> kQPlain = {kQ};

IsqPatterns glm4_moe(std::string_view config, bool experts_only) {
    auto read = [&] {
        const auto c = json::read<models::glm4_moe::Glm4MoeConfig>(config);
        return MoeLayout{c.num_hidden_layers, c.first_k_dense_replace, c.n_routed_experts, c.n_shared_experts != 0,
                         std::nullopt};
    };
    if (experts_only) return generated(kHeadOnly, {}, read);
    return generated(kGlm4MoeHead, {}, read);
}

template <class Config>
IsqPatterns deepseek(std::string_view config, bool experts_only) {
    if (experts_only) {
        return generated(kHeadOnly, {}, [&] {
            const auto c = json::read<Config>(config);
            return MoeLayout{c.num_hidden_layers, c.first_k_dense_replace, c.n_routed_experts,
                             c.n_shared_experts.has_value(), c.moe_layer_freq};
        });
    }
    // The query projections depend on the record, so it is read once after the head.
    IsqPatterns out = compile(kMlaHead);
    const auto c = json::read<Config>(config);
    const MoeLayout layout{c.num_hidden_layers, c.first_k_dense_replace, c.n_routed_experts,
                           c.n_shared_experts.has_value(), c.moe_layer_freq};
    const std::span<const std::string_view> query =
        c.q_lora_rank ? std::span<const std::string_view>(kQLora) : std::span<const std::string_view>(kQPlain);
    check_bound(layout, kMlaHead.size() + query.size());
    out.reserve(list_length(layout, kMlaHead.size() + query.size()));
    for (const std::string_view p : query) out.emplace_back(p);
    append_layer_groups(out, layout);
    return out;
}

IsqPatterns glm4_moe_lite(std::string_view config, bool experts_only) {
    auto read = [&] {
        const auto c = json::read<models::glm4_moe_lite::Glm4MoeLiteConfig>(config);
        return MoeLayout{c.num_hidden_layers, c.first_k_dense_replace, c.n_routed_experts, c.n_shared_experts != 0,
                         c.moe_layer_freq};
    };
    if (experts_only) return generated(kHeadOnly, {}, read);
    return generated(kGlm4MoeLiteHead, {}, read);
}

bool is_moqe(IsqListOperation op) { return op == IsqListOperation::ImmediateMoqe || op == IsqListOperation::LayerMoqe; }

}  // namespace

IsqPatterns dense_text() { return compile(kDenseText); }
IsqPatterns llava_checkpoint() { return compile(kLlavaCheckpoint); }
IsqPatterns phi3() { return compile(kPhi3); }

}  // namespace isq_lists

std::optional<IsqPatterns> text_isq_patterns(NormalLoaderKind kind, IsqListOperation op, std::string_view config) {
    using K = NormalLoaderKind;
    using namespace isq_lists;
    switch (kind) {
        case K::Mistral:
        case K::Gemma:
        case K::Llama:
        case K::Gemma2:
        case K::Qwen3:
        case K::GLM4:
        case K::SmolLm3: return compile(kDenseText);
        case K::Phi2: return compile(kPhi2);
        case K::Phi3: return compile(kPhi3);
        case K::Qwen2:
        case K::Qwen3Moe: return compile(kQwenText);
        case K::GptOss: return compile(kGptOss);
        case K::Mixtral: return compile(kMixtral);
        case K::Phi3_5MoE: return is_moqe(op) ? compile(kPhi35MoeExperts) : compile(kPhi35Moe);
        case K::Qwen3Next: return compile(kQwen3Next);
        case K::Starcoder2: return compile(kStarcoder2);
        case K::GLM4Moe: return glm4_moe(config, is_moqe(op));
        case K::DeepSeekV2: return deepseek<models::deepseek2::DeepSeekV2Config>(config, is_moqe(op));
        case K::DeepSeekV3: return deepseek<models::deepseek3::DeepSeekV3Config>(config, is_moqe(op));
        case K::GLM4MoeLite: return glm4_moe_lite(config, is_moqe(op));
        case K::GraniteMoeHybrid: return compile(kGranite);
    }
    return std::nullopt;
}

}  // namespace velto_nimbrel_core
