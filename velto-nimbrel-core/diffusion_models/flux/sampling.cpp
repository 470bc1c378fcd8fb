#include "velto-nimbrel-core/diffusion_models/flux/sampling.hpp"

#include "platform/tensor/errors.hpp"
#include "platform/tensor/ops.hpp"

#include <cmath>

namespace velto_nimbrel_core::diffusion_models::flux {

using tensor::DType;
using tensor::Tensor;

namespace {

constexpr std::size_t kLatentChannels = 16;

std::size_t cells(std::size_t pixels) { return (pixels + 15) / 16; }

}  // namespace

Tensor flux_noise(std::size_t count, std::size_t height, std::size_t width, const tensor::Device& device,
                  tensor::Generator* gen) {
    if (!device.is_cpu()) tensor::throw_no_device_implementation("randn", device);
    return tensor::randn({count, kLatentChannels, 2 * cells(height), 2 * cells(width)}, 0.0, 1.0, DType::F32, gen);
}

FluxState flux_state_new(const Tensor& text, const Tensor& pooled, const Tensor& noise) {
    if (noise.rank() != 4) tensor::throw_rank_mismatch(4, noise.shape());
    const auto [b, c, h, w] = noise.dims4();
    const Tensor img = noise.reshape({b, c, h / 2, 2, w / 2, 2}).permute({0, 2, 4, 1, 3, 5}).reshape({b, (h / 2) * (w / 2), 4 * c});
    std::vector<float> ids;
    ids.reserve((h / 2) * (w / 2) * 3);
    for (std::size_t i = 0; i < h / 2; ++i)
        for (std::size_t j = 0; j < w / 2; ++j) ids.insert(ids.end(), {0.0f, static_cast<float>(i), static_cast<float>(j)});
    const Tensor img_ids = tensor::from_vector(ids, {1, (h / 2) * (w / 2), 3}, noise.device())
                               .to_dtype(img.dtype())
                               .broadcast_as({b, (h / 2) * (w / 2), 3})
                               .contiguous();
    const Tensor txt_ids = tensor::zeros({b, text.dim(1), 3}, img.dtype(), noise.device());
    // One prompt serves every image.
    const Tensor txt = text.dim(0) == b ? text : text.broadcast_as({b, text.dim(1), text.dim(2)}).contiguous();
    const Tensor vec = pooled.dim(0) == b ? pooled : pooled.broadcast_as({b, pooled.dim(1)}).contiguous();
    return {img, img_ids, txt, txt_ids, vec};
}

Tensor flux_unpack(const Tensor& img, std::size_t height, std::size_t width) {
    if (img.rank() != 3) tensor::throw_rank_mismatch(3, img.shape());
    const auto [b, n, e] = img.dims3();
    (void)n;
    const std::size_t h = cells(height), w = cells(width);
    return img.reshape({b, h, w, e / 4, 2, 2}).permute({0, 3, 1, 4, 2, 5}).reshape({b, e / 4, 2 * h, 2 * w});
}

std::vector<double> flux_schedule(std::size_t num_steps, const std::optional<TimeShift>& shift) {
    if (num_steps == static_cast<std::size_t>(-1)) base::panic("flux_schedule: step count overflows");
    // No steps: the one value is 0 (0/0 would be NaN).
    std::vector<double> t(num_steps + 1, 0.0);
    for (std::size_t i = 0; i < num_steps; ++i)
        t[i] = static_cast<double>(num_steps - i) / static_cast<double>(num_steps);
    if (!shift) return t;
    const double m = (shift->max_shift - shift->base_shift) / 3840.0;
    const double mu = m * -256.0 + shift->base_shift + static_cast<double>(shift->image_seq_len) * m;
    const double e = std::exp(mu);
    for (double& v : t) v = e / ((1.0 / v - 1.0) + e);
    return t;
}

Tensor flux_denoise(FluxTransformer& model, const FluxState& state, const std::vector<double>& timesteps,
                    std::optional<double> guidance, const std::function<void(const Tensor&)>& on_step) {
    const std::size_t b = state.img.dim(0);
    std::optional<Tensor> g;
    if (guidance) g = tensor::full(static_cast<float>(*guidance), {b}, DType::F32, state.img.device());
    Tensor img = state.img;
    for (std::size_t s = 0; s + 1 < timesteps.size(); ++s) {
        const double t_curr = timesteps[s], t_prev = timesteps[s + 1];
        const Tensor t = tensor::full(static_cast<float>(t_curr), {b}, DType::F32, state.img.device());
        const Tensor pred = model.forward({.img = img, .img_ids = state.img_ids, .txt = state.txt,
                                           .txt_ids = state.txt_ids, .timesteps = t, .y = state.vec, .guidance = g});
        img = img + tensor::affine(pred, t_prev - t_curr, 0.0);
        if (on_step) on_step(img);
    }
    return img;
}

Tensor flux_pixels_to_u8(const Tensor& pixels) {
    const Tensor p = tensor::affine(tensor::affine(tensor::clamp(pixels, -1.0, 1.0), 1.0, 1.0), 127.5, 0.0);
    return p.to_dtype(DType::U8);
}

}  // namespace velto_nimbrel_core::diffusion_models::flux
