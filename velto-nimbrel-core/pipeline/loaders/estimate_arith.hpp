#pragma once
// Checked unsigned arithmetic for the size estimates. Every value read from a
// configuration carries its field name; a division by zero, a difference
// below zero or a result beyond 64 bits throws base::Error naming the field,
// so that a downloaded configuration can never wrap to a wrong device plan.
//
//   const Num h = field(cfg.hidden_size, "hidden_size");
//   const Num hd = h / field(cfg.num_attention_heads, "num_attention_heads");

#include "platform/tensor/dtype.hpp"
#include "velto-nimbrel-core/device_map/auto_params.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto_nimbrel_core::estimates {

class Num {
public:
    constexpr Num() = default;
    // A constant of the formulas.
    constexpr Num(std::uint64_t v) : v_(v) {}  // NOLINT(google-explicit-constructor)
    constexpr Num(std::uint64_t v, std::string_view field) : v_(v), field_(field) {}

    constexpr std::uint64_t value() const { return v_; }
    constexpr std::string_view field() const { return field_; }
    constexpr bool is_zero() const { return v_ == 0; }

    friend Num operator+(Num a, Num b);
    friend Num operator-(Num a, Num b);
    friend Num operator*(Num a, Num b);
    friend Num operator/(Num a, Num b);
    friend Num operator%(Num a, Num b);
    Num& operator+=(Num b) { return *this = *this + b; }
    friend bool operator<(Num a, Num b) { return a.v_ < b.v_; }
    friend bool operator==(Num a, Num b) { return a.v_ == b.v_; }

private:
    std::uint64_t v_ = 0;
    std::string_view field_;
};

Num min(Num a, Num b);
Num max(Num a, Num b);
// The rounded-up quotient a / b.
Num div_ceil(Num a, Num b);

inline Num field(std::uint64_t v, std::string_view name) { return Num(v, name); }
// The entry `i` of a list field; a shorter list throws naming the field.
Num entry(const std::vector<std::uint64_t>& list, std::size_t i, std::string_view name);

// Throws naming the field: "Cannot estimate the model size: `F` ...".
[[noreturn]] void fail_field(std::string_view name, std::string_view what);

// The element size of `dtype` (0 for the sub-byte types).
inline Num elem_size(tensor::DType dtype) { return Num(tensor::dtype_size(dtype)); }
// The pack factor as a divisor named for its error.
inline Num pack(std::size_t p) { return Num(p, "pack_factor"); }

// The output head: nothing when tied and unpacked, else (V x H) / p.
Num output_head(Num vh_packed, bool tied, std::size_t p);

// The parameter variants; the wrong one throws the shared messages.
const device_map::AutoTextParams& text_params(const device_map::AutoDeviceMapParams& params);
const device_map::AutoMultimodalParams& multimodal_params(const device_map::AutoDeviceMapParams& params);

// A layer count a per-layer list is built for: more than `kMaxLayers`
// throws naming the field rather than allocating without bound.
inline constexpr std::uint64_t kMaxLayers = 1u << 16;
std::uint64_t list_length(Num layers);

// min(S, 1024).
Num capped_prompt(std::uint64_t max_seq_len);

}  // namespace velto_nimbrel_core::estimates
