#include "velto-nimbrel-core/pipeline/loaders/estimate_arith.hpp"

#include "platform/base/error.hpp"

#include <variant>

namespace velto_nimbrel_core::estimates {
namespace {

// The field a result is named after: that of the larger operand, so that an
// overflow names the value that drove it.
std::string_view lead_field(Num a, Num b) {
    if (a.field().empty()) return b.field();
    if (b.field().empty()) return a.field();
    return b.value() > a.value() ? b.field() : a.field();
}

std::string_view name_of(Num a, Num b) {
    const std::string_view f = lead_field(a, b);
    return f.empty() ? "a constant" : f;
}

Num tagged(std::uint64_t v, Num a, Num b) { return Num(v, lead_field(a, b)); }

}  // namespace

void fail_field(std::string_view name, std::string_view what) {
    base::fail("Cannot estimate the model size: `{}` {}.", name, what);
}

Num operator+(Num a, Num b) {
    std::uint64_t r = 0;
    if (__builtin_add_overflow(a.v_, b.v_, &r)) fail_field(name_of(a, b), "makes the size overflow 64 bits");
    return tagged(r, a, b);
}

Num operator-(Num a, Num b) {
    if (a.v_ < b.v_) fail_field(b.field().empty() ? name_of(a, b) : b.field(), "makes a size below zero");
    return tagged(a.v_ - b.v_, a, b);
}

Num operator*(Num a, Num b) {
    std::uint64_t r = 0;
    if (__builtin_mul_overflow(a.v_, b.v_, &r)) fail_field(name_of(a, b), "makes the size overflow 64 bits");
    return tagged(r, a, b);
}

Num operator/(Num a, Num b) {
    if (b.v_ == 0) fail_field(b.field().empty() ? "a divisor" : b.field(), "is 0");
    return tagged(a.v_ / b.v_, a, b);
}

Num operator%(Num a, Num b) {
    if (b.v_ == 0) fail_field(b.field().empty() ? "a divisor" : b.field(), "is 0");
    return tagged(a.v_ % b.v_, a, b);
}

Num min(Num a, Num b) { return b < a ? b : a; }
Num max(Num a, Num b) { return a < b ? b : a; }

Num div_ceil(Num a, Num b) {
    const Num q = a / b;
    return (a % b).is_zero() ? q : q + Num(1);
}

Num entry(const std::vector<std::uint64_t>& list, std::size_t i, std::string_view name) {
    if (i >= list.size()) fail_field(name, "has too few entries");
    return Num(list[i], name);
}

Num output_head(Num vh_packed, bool tied, std::size_t p) { return tied && p == 1 ? Num(0) : vh_packed; }

const device_map::AutoTextParams& text_params(const device_map::AutoDeviceMapParams& params) {
    const auto* t = std::get_if<device_map::AutoTextParams>(&params.params);
    if (!t) base::fail("Expected text AutoDeviceMapParams for this model!");
    return *t;
}

const device_map::AutoMultimodalParams& multimodal_params(const device_map::AutoDeviceMapParams& params) {
    const auto* m = std::get_if<device_map::AutoMultimodalParams>(&params.params);
    if (!m) base::fail("Expected multimodal AutoDeviceMapParams for this model!");
    return *m;
}

std::uint64_t list_length(Num layers) {
    if (layers.value() > kMaxLayers)
        fail_field(layers.field().empty() ? "num_hidden_layers" : layers.field(), "holds more layers than 65536");
    return layers.value();
}

Num capped_prompt(std::uint64_t max_seq_len) { return Num(max_seq_len < 1024 ? max_seq_len : 1024, "max_seq_len"); }

}  // namespace velto_nimbrel_core::estimates
