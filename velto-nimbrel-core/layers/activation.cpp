#include "velto-nimbrel-core/layers/activation.hpp"

#include "platform/base/error.hpp"
#include "platform/base/utf8.hpp"

#include <fmt/format.h>

namespace velto_nimbrel_core::layers {

const json::Enum<Activation>& json_description(const Activation*) {
    using K = Activation::Kind;
    static const json::Enum<Activation> e("Activation", &Activation::kind, &Activation::alpha,
                                          {
                                              {K::Gelu, {"gelu"}},
                                              {K::NewGelu, {"gelu_new", "newgelu"}},
                                              {K::Relu, {"relu"}},
                                              {K::Relu2, {"relu2"}},
                                              {K::Relu6, {"relu6"}},
                                              {K::Silu, {"silu"}},
                                              {K::Sigmoid, {"sigmoid"}},
                                              {K::HardSigmoid, {"hardsigmoid"}},
                                              {K::Swiglu, {"swiglu"}},
                                              {K::Swish, {"swish"}},
                                              {K::HardSwish, {"hardswish"}},
                                              {K::Elu, {"elu"}, true},
                                              {K::LeakyRelu, {"leakyrelu"}, true},
                                              {K::GeluPytorchTanh, {"gelu_pytorch_tanh", "gelupytorchtanh"}},
                                              {K::QuickGelu, {"quickgelu"}},
                                          });
    return e;
}

const json::Enum<LayerActivation>& json_description(const LayerActivation*) {
    using K = LayerActivation::Kind;
    static const json::Enum<LayerActivation> e("LayerActivation", &LayerActivation::kind,
                                               &LayerActivation::alpha,
                                               {
                                                   {K::Gelu, {"gelu"}},
                                                   {K::NewGelu, {"gelu_new", "newgelu"}},
                                                   {K::Relu, {"relu"}},
                                                   {K::Relu2, {"relu2"}},
                                                   {K::Relu6, {"relu6"}},
                                                   {K::Silu, {"silu"}},
                                                   {K::Sigmoid, {"sigmoid"}},
                                                   {K::HardSigmoid, {"hardsigmoid"}},
                                                   {K::Swiglu, {"swiglu"}},
                                                   {K::Swish, {"swish"}},
                                                   {K::Mish, {"mish"}},
                                                   {K::HardSwish, {"hardswish"}},
                                                   {K::Elu, {"elu"}, true},
                                                   {K::LeakyRelu, {"leakyrelu"}, true},
                                                   {K::GeluPytorchTanh, {"gelu_pytorch_tanh", "gelupytorchtanh"}},
                                               });
    return e;
}

Activation hidden_act_or_hidden_activation(const std::optional<Activation>& hidden_act,
                                           const std::optional<Activation>& hidden_activation) {
    if (hidden_act && hidden_activation) base::fail("both hidden_act and hidden_activation are set");
    if (hidden_act) return *hidden_act;
    if (hidden_activation) return *hidden_activation;
    base::fail("none of hidden_act and hidden_activation are set");
}

namespace {

using BK = BufferedValue::Kind;

bool is_unsigned(BK k) { return k == BK::U8 || k == BK::U16 || k == BK::U32 || k == BK::U64; }
bool is_signed(BK k) { return k == BK::I8 || k == BK::I16 || k == BK::I32 || k == BK::I64; }

// How a value is named in reading failures.
std::string unexpected(const BufferedValue& v) {
    switch (v.kind) {
    case BK::Bool: return fmt::format("boolean `{}`", v.boolean);
    case BK::F32:
    case BK::F64: return fmt::format("floating point `{}`", v.float_value);
    case BK::Char: return fmt::format("character `{}`", v.text);
    case BK::String: return fmt::format("string \"{}\"", v.text);
    case BK::Bytes: return "byte array";
    case BK::None:
    case BK::Some: return "Option value";
    case BK::Unit: return "unit value";
    case BK::Newtype: return "newtype struct";
    case BK::Seq: return "sequence";
    case BK::Map: return "map";
    default: break;
    }
    if (is_unsigned(v.kind)) return fmt::format("integer `{}`", v.unsigned_value);
    return fmt::format("integer `{}`", v.signed_value);
}

[[noreturn]] void invalid_type(const std::string& what, const char* expected) {
    throw base::Error(fmt::format("invalid type: {}, expected {}", what, expected));
}

}  // namespace

Activation read_buffered_activation(const BufferedValue& id, const BufferedValue* payload) {
    const auto& names = json_description(static_cast<const Activation*>(nullptr));
    Activation act;
    if (id.kind == BK::U8 || id.kind == BK::U64) {
        if (id.unsigned_value >= 15)
            throw base::Error(
                fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 15", id.unsigned_value));
        act.kind = static_cast<Activation::Kind>(id.unsigned_value);
    } else if (id.kind == BK::String) {
        act = names.from_name(id.text);
    } else if (id.kind == BK::Bytes) {
        act = names.from_name(base::utf8::to_valid_lossy(id.text));
    } else {
        invalid_type(unexpected(id), "variant identifier");
    }
    const bool takes_value = act.kind == Activation::Kind::Elu || act.kind == Activation::Kind::LeakyRelu;
    if (!takes_value) {
        const bool empty = !payload || payload->kind == BK::Unit || (payload->kind == BK::Map && payload->items.empty());
        if (!empty) invalid_type(unexpected(*payload), "unit");
        act.alpha = 0;
        return act;
    }
    if (!payload) invalid_type("unit variant", "newtype variant");
    if (is_unsigned(payload->kind)) act.alpha = static_cast<double>(payload->unsigned_value);
    else if (is_signed(payload->kind)) act.alpha = static_cast<double>(payload->signed_value);
    else if (payload->kind == BK::F32 || payload->kind == BK::F64) act.alpha = payload->float_value;
    else invalid_type(unexpected(*payload), "f64");
    return act;
}

}  // namespace velto_nimbrel_core::layers
