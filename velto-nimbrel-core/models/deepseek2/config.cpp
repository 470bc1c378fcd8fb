#include "velto-nimbrel-core/models/deepseek2/config.hpp"

#include <functional>
#include <string_view>

namespace velto_nimbrel_core::models::deepseek2 {

const json::Enum<DeepSeekV2TopkMethod>& json_description(const DeepSeekV2TopkMethod*) {
    static const json::Enum<DeepSeekV2TopkMethod> e("DeepSeekV2TopkMethod", {
        {DeepSeekV2TopkMethod::Greedy, {"greedy"}},
        {DeepSeekV2TopkMethod::GroupLimitedGreedy, {"group_limited_greedy"}},
    });
    return e;
}

const json::Enum<DeepSeekV2ScoringFunc>& json_description(const DeepSeekV2ScoringFunc*) {
    static const json::Enum<DeepSeekV2ScoringFunc> e("DeepSeekV2ScoringFunc",
                                                     {{DeepSeekV2ScoringFunc::Softmax, {"softmax"}}});
    return e;
}

const json::Record<YarnRopeScaling>& json_description(const YarnRopeScaling*) {
    using C = YarnRopeScaling;
    static const json::Record<C> r("variant DeepSeekV2RopeScaling::Yarn",
                                   {
                                       json::field("original_max_position_embeddings",
                                                   &C::original_max_position_embeddings),
                                       json::field("beta_fast", &C::beta_fast),
                                       json::field("beta_slow", &C::beta_slow),
                                       json::field("mscale", &C::mscale),
                                       json::field("mscale_all_dim", &C::mscale_all_dim),
                                       json::field("factor", &C::factor),
                                       json::field("type", &C::scaling_type),
                                   },
                                   {.object_only = true});
    return r;
}

const json::Record<LinearOrDynamicRopeScaling>& json_description(const LinearOrDynamicRopeScaling*) {
    using C = LinearOrDynamicRopeScaling;
    static const json::Record<C> r("variant DeepSeekV2RopeScaling::LinearOrDynamic",
                                   {
                                       json::field("type", &C::scaling_type),
                                       json::field("factor", &C::factor),
                                   },
                                   {.object_only = true});
    return r;
}

namespace {

bool names_yarn(const json::Value& v) {
    const json::Value* type = v.find("type");
    if (!type) return false;
    try {
        return json::from_value<layers::RopeScalingKind>(*type) == layers::RopeScalingKind::Yarn;
    } catch (const json::Error&) {
        return false;
    }
}

// A Yarn key whose value is of the wrong kind, as the error that names it.
void check_yarn_values(const json::Value& v) {
    struct Key {
        std::string_view name;
        std::function<void(const json::Value&)> read;
    };
    static const Key keys[] = {
        {"original_max_position_embeddings", [](const json::Value& x) { json::from_value<std::uint64_t>(x); }},
        {"beta_fast", [](const json::Value& x) { json::from_value<float>(x); }},
        {"beta_slow", [](const json::Value& x) { json::from_value<float>(x); }},
        {"mscale", [](const json::Value& x) { json::from_value<float>(x); }},
        {"mscale_all_dim", [](const json::Value& x) { json::from_value<float>(x); }},
        {"factor", [](const json::Value& x) { json::from_value<float>(x); }},
    };
    for (const auto& [name, read] : keys) {
        const json::Value* x = v.find(name);
        if (!x) continue;
        try {
            read(*x);
        } catch (const json::Error& e) {
            throw json::Error(fmt::format("invalid yarn rope scaling: `{}`: {}", name, e.message()));
        }
    }
}

void read_rope_scaling(const json::Value& v, DeepSeekV2RopeScaling& out) {
    try {
        out = json::from_value<YarnRopeScaling>(v);
        return;
    } catch (const json::Error&) {
        // A yarn object must not fall through because one of its values is mistyped.
        if (v.is_object() && names_yarn(v)) check_yarn_values(v);
    }
    try {
        out = json::from_value<LinearOrDynamicRopeScaling>(v);
    } catch (const json::Error&) {
        throw json::Error("data did not match any variant of untagged enum DeepSeekV2RopeScaling");
    }
}

void write_rope_scaling(json::Sink& out, const DeepSeekV2RopeScaling& v) {
    if (const auto* y = std::get_if<YarnRopeScaling>(&v)) json::write_to(out, json::kind<YarnRopeScaling>(), *y);
    else json::write_to(out, json::kind<LinearOrDynamicRopeScaling>(), std::get<LinearOrDynamicRopeScaling>(v));
}

}  // namespace

json::Kind<DeepSeekV2RopeScaling> deepseek_rope_scaling_kind() {
    static const json::Kind<DeepSeekV2RopeScaling> k =
        json::custom<DeepSeekV2RopeScaling>(read_rope_scaling, {}, write_rope_scaling);
    return k;
}

const json::Record<DeepSeekV2Config>& json_description(const DeepSeekV2Config*) {
    using C = DeepSeekV2Config;
    const C d{};
    static const json::Record<C> r("DeepSeekV2Config", {
        json::field("vocab_size", &C::vocab_size),
        json::field("hidden_size", &C::hidden_size),
        json::field("intermediate_size", &C::intermediate_size),
        json::field("moe_intermediate_size", &C::moe_intermediate_size),
        json::field("num_hidden_layers", &C::num_hidden_layers),
        json::field("num_attention_heads", &C::num_attention_heads),
        json::field("n_shared_experts", &C::n_shared_experts),
        json::field("n_routed_experts", &C::n_routed_experts),
        json::field("routed_scaling_factor", &C::routed_scaling_factor).or_default(d.routed_scaling_factor),
        json::field("topk_method", &C::topk_method).or_default(d.topk_method),
        json::field("num_experts_per_tok", &C::num_experts_per_tok),
        json::field("moe_layer_freq", &C::moe_layer_freq).or_default(d.moe_layer_freq),
        json::field("first_k_dense_replace", &C::first_k_dense_replace).or_default(d.first_k_dense_replace),
        json::field("norm_topk_prob", &C::norm_topk_prob).or_default(d.norm_topk_prob),
        json::field("scoring_func", &C::scoring_func).or_default(d.scoring_func),
        json::field("hidden_act", &C::hidden_act).or_default(d.hidden_act),
        json::field("max_position_embeddings", &C::max_position_embeddings),
        json::field("rms_norm_eps", &C::rms_norm_eps),
        json::field("tie_word_embeddings", &C::tie_word_embeddings).or_default(d.tie_word_embeddings),
        json::field("rope_theta", &C::rope_theta),
        json::field("rope_scaling", &C::rope_scaling, json::optional(deepseek_rope_scaling_kind())),
        json::field("attention_bias", &C::attention_bias),
        json::field("q_lora_rank", &C::q_lora_rank),
        json::field("qk_rope_head_dim", &C::qk_rope_head_dim),
        json::field("kv_lora_rank", &C::kv_lora_rank),
        json::field("v_head_dim", &C::v_head_dim),
        json::field("qk_nope_head_dim", &C::qk_nope_head_dim),
        json::field("quantization_config", &C::quantization_config),
        json::field("n_group", &C::n_group),
        json::field("topk_group", &C::topk_group),
    });
    return r;
}

}  // namespace velto_nimbrel_core::models::deepseek2
