// The buffered activation reader and the AnyMoE expert kind.

#include "velto-nimbrel-core/layers/activation.hpp"
#include "velto-nimbrel-core/layers/anymoe_expert_type.hpp"

#include "platform/base/error.hpp"

#include <gtest/gtest.h>

namespace velto_nimbrel_core::layers {
namespace {

using BK = BufferedValue::Kind;

BufferedValue uint_of(BK k, std::uint64_t v) {
    BufferedValue b;
    b.kind = k;
    b.unsigned_value = v;
    return b;
}
BufferedValue text_of(BK k, std::string s) {
    BufferedValue b;
    b.kind = k;
    b.text = std::move(s);
    return b;
}
BufferedValue float_of(double f) {
    BufferedValue b;
    b.kind = BK::F64;
    b.float_value = f;
    return b;
}

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const base::Error& e) {
        return e.what();
    }
    return "";
}

TEST(BufferedActivation, IdentifiersAndPayloads) {
    using K = Activation::Kind;
    EXPECT_EQ(read_buffered_activation(uint_of(BK::U64, 13), nullptr).kind, K::GeluPytorchTanh);
    EXPECT_EQ(error_of([] { read_buffered_activation(uint_of(BK::U8, 15), nullptr); }),
              "invalid value: integer `15`, expected variant index 0 <= i < 15");
    EXPECT_EQ(read_buffered_activation(text_of(BK::String, "newgelu"), nullptr).kind, K::NewGelu);
    EXPECT_EQ(read_buffered_activation(text_of(BK::Bytes, "silu"), nullptr).kind, K::Silu);
    EXPECT_NE(error_of([] { read_buffered_activation(text_of(BK::String, "GELU"), nullptr); }).find("unknown variant `GELU`"),
              std::string::npos);
    BufferedValue empty_map;
    empty_map.kind = BK::Map;
    EXPECT_EQ(read_buffered_activation(text_of(BK::String, "silu"), &empty_map).kind, K::Silu);
    const BufferedValue one = float_of(1.0);
    EXPECT_EQ(error_of([&] { read_buffered_activation(text_of(BK::String, "silu"), &one); }),
              "invalid type: floating point `1`, expected unit");
    const BufferedValue u1 = uint_of(BK::U8, 1);
    const Activation elu = read_buffered_activation(text_of(BK::String, "elu"), &u1);
    EXPECT_EQ(elu.kind, K::Elu);
    EXPECT_EQ(elu.alpha, 1.0);
    EXPECT_EQ(error_of([] { read_buffered_activation(text_of(BK::String, "leakyrelu"), nullptr); }),
              "invalid type: unit variant, expected newtype variant");
    EXPECT_EQ(error_of([] { read_buffered_activation(float_of(2), nullptr); }),
              "invalid type: floating point `2`, expected variant identifier");
}

TEST(AnyMoeExpertKind, TomlForms) {
    struct Case {
        const char* toml;
        std::optional<AnyMoeExpertType> want;
        const char* error;
    };
    const Case cases[] = {
        {"fine_tuned = {}", AnyMoeFineTuned{}, ""},
        {"fine_tuned = true", std::nullopt, "expected table, found boolean"},
        {"fine_tuned = [1]", std::nullopt, "expected empty array"},
        {"lora_adapter = [8, 16, [\"q_proj\"]]", AnyMoeLoraAdapter{8, 16.0, {"q_proj"}}, ""},
        {"lora_adapter = [8, 16.0]", std::nullopt,
         "invalid length 2, expected struct variant AnyMoeExpertType::LoraAdapter with 3 elements"},
        {"lora_adapter = { rank = 16, alpha = 32.0, target_modules = [\"q_proj\", \"v_proj\"] }",
         AnyMoeLoraAdapter{16, 32.0, {"q_proj", "v_proj"}}, ""},
        {"lora_adapter = { rank = 16, target_modules = [] }", std::nullopt, "missing field `alpha`"},
        {"lora_adapter = { rank = 16, alpha = 1, target_modules = [], dropout = 0.1 }", std::nullopt,
         "unexpected keys in table: dropout, available keys: rank, alpha, target_modules"},
        {"lora_adapter = { rank = -1, alpha = 1, target_modules = [] }", std::nullopt,
         "invalid value: integer `-1`, expected u64"},
        {"lora_adapter = { rank = 1.5, alpha = 1, target_modules = [] }", std::nullopt,
         "invalid type: floating point `1.5`, expected u64"},
        {"lora_adapter = 3", std::nullopt, "invalid type: integer `3`, expected struct variant AnyMoeExpertType::LoraAdapter"},
        {"other = {}", std::nullopt, "unknown variant `other`, expected `fine_tuned` or `lora_adapter`"},
        {"", std::nullopt, "expected table with exactly 1 entry, found empty table"},
    };
    for (const auto& c : cases) {
        const toml::table t = toml::parse(c.toml);
        if (c.want) {
            EXPECT_EQ(read_anymoe_expert_type_entry(t), *c.want) << c.toml;
        } else {
            EXPECT_EQ(error_of([&] { read_anymoe_expert_type_entry(t); }), c.error) << c.toml;
        }
    }
}

}  // namespace
}  // namespace velto_nimbrel_core::layers
