#pragma once
// The latent state of one generation and its schedule: noise, packing into
// 2×2 patch tokens, position ids, the time schedule, the Euler denoising loop,
// unpacking and the 8-bit pixel mapping.

#include "velto-nimbrel-core/diffusion_models/flux/model.hpp"

#include "platform/tensor/random.hpp"
#include "platform/tensor/tensor.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace velto_nimbrel_core::diffusion_models::flux {

// (count, 16, 2·⌈height/16⌉, 2·⌈width/16⌉) standard-normal F32 values; from
// `gen` when given (tests), otherwise freshly seeded on every call.
tensor::Tensor flux_noise(std::size_t count, std::size_t height, std::size_t width, const tensor::Device& device,
                          tensor::Generator* gen = nullptr);

struct FluxState {
    tensor::Tensor img, img_ids, txt, txt_ids, vec;
};
// noise (B, C, h, w) packed to (B, (h/2)·(w/2), 4C); text and pooled rows are
// paired with images in order.
FluxState flux_state_new(const tensor::Tensor& text, const tensor::Tensor& pooled, const tensor::Tensor& noise);
// (B, N, E) -> (B, E/4, 2·⌈height/16⌉, 2·⌈width/16⌉).
tensor::Tensor flux_unpack(const tensor::Tensor& img, std::size_t height, std::size_t width);

struct TimeShift {
    std::uint64_t image_seq_len = 0;
    double base_shift = 0;
    double max_shift = 0;
};
// num_steps + 1 values from 1 down to 0, shifted when asked.
std::vector<double> flux_schedule(std::size_t num_steps, const std::optional<TimeShift>& shift = std::nullopt);

// One explicit Euler step per pair of schedule values; `on_step`, when
// given, sees the latent after each step.
tensor::Tensor flux_denoise(FluxTransformer& model, const FluxState& state, const std::vector<double>& timesteps,
                            std::optional<double> guidance = std::nullopt,
                            const std::function<void(const tensor::Tensor&)>& on_step = {});

// Decoded pixels in about −1 … 1 to U8: clamp, +1, ×127.5, fraction dropped.
tensor::Tensor flux_pixels_to_u8(const tensor::Tensor& pixels);

}  // namespace velto_nimbrel_core::diffusion_models::flux
