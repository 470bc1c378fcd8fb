#include "platform/image/image.hpp"

#include "platform/base/error.hpp"
#include "platform/runtime/parallel.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>

namespace image {

std::size_t channel_count(ColorType c) {
    switch (c) {
        case ColorType::L8:
        case ColorType::L16: return 1;
        case ColorType::La8:
        case ColorType::La16: return 2;
        case ColorType::Rgb8:
        case ColorType::Rgb16:
        case ColorType::Rgb32F: return 3;
        case ColorType::Rgba8:
        case ColorType::Rgba16:
        case ColorType::Rgba32F: return 4;
    }
    return 3;
}

std::size_t bytes_per_sample(ColorType c) {
    switch (c) {
        case ColorType::L16:
        case ColorType::La16:
        case ColorType::Rgb16:
        case ColorType::Rgba16: return 2;
        case ColorType::Rgb32F:
        case ColorType::Rgba32F: return 4;
        default: return 1;
    }
}

const char* color_type_name(ColorType c) {
    static const char* const kNames[] = {"L8",  "La8",   "Rgb8",   "Rgba8",  "L16",
                                         "La16", "Rgb16", "Rgba16", "Rgb32F", "Rgba32F"};
    return kNames[static_cast<int>(c)];
}

ColorType eight_bit_of(ColorType c) {
    switch (channel_count(c)) {
        case 1: return ColorType::L8;
        case 2: return ColorType::La8;
        case 3: return ColorType::Rgb8;
        default: return ColorType::Rgba8;
    }
}

DynamicImage new_image(std::uint32_t width, std::uint32_t height, ColorType color) {
    DynamicImage img;
    img.width = width;
    img.height = height;
    img.color = color;
    img.data.assign(std::size_t{width} * height * channel_count(color) * bytes_per_sample(color), 0);
    return img;
}

namespace {

void check_size(const DynamicImage& img) {
    const std::size_t want =
        std::size_t{img.width} * img.height * channel_count(img.color) * bytes_per_sample(img.color);
    if (img.data.size() != want)
        base::fail("A {}x{} {} image needs {} bytes, it holds {}.", img.width, img.height, color_type_name(img.color),
                   want, img.data.size());
}

}  // namespace

DynamicImage to_8bit(const DynamicImage& img) {
    check_size(img);
    const std::size_t bps = bytes_per_sample(img.color);
    if (bps == 1) return img;
    DynamicImage out = new_image(img.width, img.height, eight_bit_of(img.color));
    const std::size_t n = out.data.size();
    if (bps == 2) {
        for (std::size_t i = 0; i < n; ++i) {
            std::uint16_t v;
            std::memcpy(&v, img.data.data() + 2 * i, 2);
            out.data[i] = static_cast<std::uint8_t>((std::uint32_t{v} * 255 + 32767) / 65535);
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            float v;
            std::memcpy(&v, img.data.data() + 4 * i, 4);
            if (!(v > 0.0f)) v = 0.0f;  // NaN too
            if (v > 1.0f) v = 1.0f;
            out.data[i] = static_cast<std::uint8_t>(std::lround(v * 255.0f));
        }
    }
    return out;
}

DynamicImage to_rgb8(const DynamicImage& img) {
    const DynamicImage e = to_8bit(img);
    if (e.color == ColorType::Rgb8) return e;
    const std::size_t c = channel_count(e.color);
    DynamicImage out = new_image(e.width, e.height, ColorType::Rgb8);
    const std::size_t pixels = std::size_t{e.width} * e.height;
    for (std::size_t p = 0; p < pixels; ++p) {
        const std::uint8_t* s = e.data.data() + p * c;
        std::uint8_t* d = out.data.data() + p * 3;
        if (c <= 2)
            d[0] = d[1] = d[2] = s[0];
        else
            d[0] = s[0], d[1] = s[1], d[2] = s[2];
    }
    return out;
}

double filter_support(FilterType f) {
    switch (f) {
        case FilterType::Nearest: return 0.0;
        case FilterType::Triangle: return 1.0;
        case FilterType::CatmullRom: return 2.0;
        case FilterType::Lanczos3: return 3.0;
    }
    return 0.0;
}

double filter_kernel(FilterType f, double x) {
    const double a = std::abs(x);
    switch (f) {
        case FilterType::Nearest: return a <= 0.5 ? 1.0 : 0.0;
        case FilterType::Triangle: return a < 1.0 ? 1.0 - a : 0.0;
        case FilterType::CatmullRom: {
            // The cubic with B = 0, C = 0.5.
            if (a < 1.0) return (1.5 * a - 2.5) * a * a + 1.0;
            if (a < 2.0) return ((-0.5 * a + 2.5) * a - 4.0) * a + 2.0;
            return 0.0;
        }
        case FilterType::Lanczos3: {
            if (a >= 3.0) return 0.0;
            if (a < 1e-12) return 1.0;
            const double px = std::numbers::pi * a;
            return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
        }
    }
    return 0.0;
}

namespace {

// For each output index: the first input index and its normalised weights.
struct Taps {
    std::vector<std::size_t> start;
    std::vector<std::size_t> count;
    std::vector<float> weights;  // `width` per output index
    std::size_t width = 0;
};

Taps make_taps(std::size_t in, std::size_t out, FilterType filter) {
    Taps t;
    const double ratio = static_cast<double>(in) / static_cast<double>(out);
    const double scale = std::max(1.0, ratio);
    const double support = filter_support(filter) * scale;
    t.width = static_cast<std::size_t>(std::ceil(support)) * 2 + 1;
    t.start.resize(out);
    t.count.resize(out);
    t.weights.assign(out * t.width, 0.0f);
    std::vector<double> w(t.width);
    for (std::size_t o = 0; o < out; ++o) {
        const double centre = (static_cast<double>(o) + 0.5) * ratio;
        const auto lo = static_cast<std::ptrdiff_t>(std::floor(centre - support));
        const auto hi = static_cast<std::ptrdiff_t>(std::ceil(centre + support));
        const std::size_t first = static_cast<std::size_t>(std::max<std::ptrdiff_t>(lo, 0));
        const std::size_t last = static_cast<std::size_t>(std::min<std::ptrdiff_t>(hi, static_cast<std::ptrdiff_t>(in)));
        double sum = 0;
        std::size_t n = 0;
        for (std::size_t i = first; i < last && n < t.width; ++i, ++n) {
            w[n] = filter_kernel(filter, (static_cast<double>(i) + 0.5 - centre) / scale);
            sum += w[n];
        }
        t.start[o] = first;
        t.count[o] = n;
        for (std::size_t k = 0; k < n; ++k)
            t.weights[o * t.width + k] = static_cast<float>(sum != 0 ? w[k] / sum : 0.0);
    }
    return t;
}

std::uint8_t to_byte(float v) {
    const float r = std::nearbyint(v);
    return static_cast<std::uint8_t>(r < 0.0f ? 0.0f : (r > 255.0f ? 255.0f : r));
}

// One thread: spreading a resize over threads loses to their start-up and to
// other work on a busy machine.
template <typename F>
void parallel_rows(std::size_t rows, F&& body) {
    body(0, rows);
}

template <std::size_t C>
void horizontal_pass(const float* mid, std::size_t in_width, const Taps& h, std::size_t width, std::uint8_t* out,
                     std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
        const float* row = mid + y * in_width * C;
        std::uint8_t* dst = out + y * width * C;
        for (std::size_t x = 0; x < width; ++x) {
            const float* w = h.weights.data() + x * h.width;
            const float* s = row + h.start[x] * C;
            float acc[C] = {};
            const std::size_t n = h.count[x];
            for (std::size_t k = 0; k < n; ++k) {
                const float wk = w[k];
                for (std::size_t ch = 0; ch < C; ++ch) acc[ch] += wk * s[k * C + ch];
            }
            for (std::size_t ch = 0; ch < C; ++ch) dst[x * C + ch] = to_byte(acc[ch]);
        }
    }
}

template <std::size_t C>
void nearest_rows(const DynamicImage& img, const std::vector<std::size_t>& xs, DynamicImage& out, std::size_t y0,
                  std::size_t y1) {
    const std::size_t width = out.width, height = out.height;
    for (std::size_t y = y0; y < y1; ++y) {
        const std::size_t sy =
            std::min<std::size_t>(img.height - 1, static_cast<std::size_t>((y + 0.5) * img.height / height));
        const std::uint8_t* src = img.data.data() + sy * img.width * C;
        std::uint8_t* dst = out.data.data() + y * width * C;
        const std::size_t* offsets = xs.data();
        std::size_t x = 0;
        if constexpr (C == 3) {
            // Four-byte moves; the spare byte is overwritten by the next pixel.
            // The last four bytes of a source row start at width * 3 - 4.
            const std::size_t last_safe = img.width >= 2 ? img.width * C - 4 : 0;
            if (img.width >= 2)
                for (; x + 1 < width && offsets[x] <= last_safe; ++x, dst += C) {
                    std::uint32_t v;
                    std::memcpy(&v, src + offsets[x], 4);
                    std::memcpy(dst, &v, 4);
                }
        }
        for (; x < width; ++x, dst += C) {
            const std::uint8_t* p = src + offsets[x];
            for (std::size_t ch = 0; ch < C; ++ch) dst[ch] = p[ch];
        }
    }
}

DynamicImage resize_nearest(const DynamicImage& img, std::uint32_t width, std::uint32_t height) {
    DynamicImage out = new_image(width, height, img.color);
    std::vector<std::size_t> xs(width);
    for (std::uint32_t x = 0; x < width; ++x)
        xs[x] = channel_count(img.color) *
                std::min<std::size_t>(img.width - 1, static_cast<std::size_t>((x + 0.5) * img.width / width));
    const auto rows = [&](std::size_t y0, std::size_t y1) {
        switch (channel_count(img.color)) {
            case 1: nearest_rows<1>(img, xs, out, y0, y1); break;
            case 2: nearest_rows<2>(img, xs, out, y0, y1); break;
            case 3: nearest_rows<3>(img, xs, out, y0, y1); break;
            default: nearest_rows<4>(img, xs, out, y0, y1); break;
        }
    };
    // Bands of about 256 KiB of output each go to the process-wide pool.
    const std::size_t row_bytes = std::size_t{width} * channel_count(img.color);
    const std::size_t grain = std::max<std::size_t>(1, (std::size_t{1} << 18) / std::max<std::size_t>(1, row_bytes));
    if (height <= grain)
        rows(0, height);
    else
        runtime::parallel_pool().for_ranges(height, grain, rows);
    return out;
}

}  // namespace

DynamicImage resize_exact(const DynamicImage& source, std::uint32_t width, std::uint32_t height, FilterType filter) {
    if (width == 0 || height == 0) base::fail("Cannot resize to {}x{}.", width, height);
    // An 8-bit source is read in place, not copied.
    check_size(source);
    std::optional<DynamicImage> converted;
    if (bytes_per_sample(source.color) != 1) converted = to_8bit(source);
    const DynamicImage& img = converted ? *converted : source;
    if (img.width == 0 || img.height == 0) base::fail("Cannot resize an empty {}x{} image.", img.width, img.height);
    if (filter == FilterType::Nearest) return resize_nearest(img, width, height);
    if (img.width == width && img.height == height) return img;
    const std::size_t c = channel_count(img.color);
    const Taps h = make_taps(img.width, width, filter);
    const Taps v = make_taps(img.height, height, filter);
    // The vertical pass first (whole rows, vectorisable) into floats, then
    // the horizontal pass over the fewer or equal rows left.
    const std::size_t in_stride = std::size_t{img.width} * c;
    std::vector<float> mid(std::size_t{height} * in_stride);
    parallel_rows(height, [&](std::size_t y0, std::size_t y1) {
        for (std::size_t y = y0; y < y1; ++y) {
            float* acc = mid.data() + y * in_stride;
            std::fill(acc, acc + in_stride, 0.0f);
            const float* w = v.weights.data() + y * v.width;
            for (std::size_t k = 0; k < v.count[y]; ++k) {
                const float wk = w[k];
                const std::uint8_t* src = img.data.data() + (v.start[y] + k) * in_stride;
                for (std::size_t i = 0; i < in_stride; ++i) acc[i] += wk * static_cast<float>(src[i]);
            }
        }
    });
    DynamicImage out = new_image(width, height, img.color);
    parallel_rows(height, [&](std::size_t y0, std::size_t y1) {
        switch (c) {
            case 1: horizontal_pass<1>(mid.data(), img.width, h, width, out.data.data(), y0, y1); break;
            case 2: horizontal_pass<2>(mid.data(), img.width, h, width, out.data.data(), y0, y1); break;
            case 3: horizontal_pass<3>(mid.data(), img.width, h, width, out.data.data(), y0, y1); break;
            default: horizontal_pass<4>(mid.data(), img.width, h, width, out.data.data(), y0, y1); break;
        }
    });
    return out;
}

DynamicImage crop(const DynamicImage& img, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                  std::uint32_t height) {
    check_size(img);
    const std::uint32_t x0 = std::min(x, img.width), y0 = std::min(y, img.height);
    const std::uint32_t w = std::min(width, img.width - x0), h = std::min(height, img.height - y0);
    DynamicImage out = new_image(w, h, img.color);
    const std::size_t px = channel_count(img.color) * bytes_per_sample(img.color);
    for (std::uint32_t r = 0; r < h; ++r)
        std::memcpy(out.data.data() + std::size_t{r} * w * px,
                    img.data.data() + (std::size_t{y0 + r} * img.width + x0) * px, std::size_t{w} * px);
    return out;
}

void overlay(DynamicImage& bottom, const DynamicImage& top, std::int64_t x, std::int64_t y) {
    if (bottom.color != top.color)
        base::fail("Cannot copy a {} image into a {} one.", color_type_name(top.color), color_type_name(bottom.color));
    check_size(bottom);
    check_size(top);
    const std::size_t px = channel_count(top.color) * bytes_per_sample(top.color);
    const std::int64_t bw = bottom.width, bh = bottom.height, tw = top.width, th = top.height;
    const std::int64_t cx0 = std::max<std::int64_t>(0, -x), cy0 = std::max<std::int64_t>(0, -y);
    const std::int64_t cx1 = std::min(tw, bw - x), cy1 = std::min(th, bh - y);
    if (cx0 >= cx1 || cy0 >= cy1) return;
    for (std::int64_t r = cy0; r < cy1; ++r)
        std::memcpy(bottom.data.data() + static_cast<std::size_t>((r + y) * bw + cx0 + x) * px,
                    top.data.data() + static_cast<std::size_t>(r * tw + cx0) * px,
                    static_cast<std::size_t>(cx1 - cx0) * px);
}

}  // namespace image
