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

}  // namespace velto_nimbrel_core::models::deepseek2
