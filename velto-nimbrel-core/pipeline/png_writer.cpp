// PNG encoding with libpng, kept out of every header.
#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "velto-nimbrel-core/pipeline/response.hpp"

#include <png.h>
#include <uuid/uuid.h>

#include <csetjmp>
#include <cstring>

namespace velto_nimbrel_core::pipeline {
namespace {

struct PngWriteState {
    std::vector<std::uint8_t>* out;
    std::string error;
};

void on_error(png_structp png, png_const_charp message) {
    auto* state = static_cast<PngWriteState*>(png_get_error_ptr(png));
    state->error = message;
    std::longjmp(png_jmpbuf(png), 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_write(png_structp png, png_bytep data, png_size_t length) {
    auto* state = static_cast<PngWriteState*>(png_get_io_ptr(png));
    state->out->insert(state->out->end(), data, data + length);
}

void on_flush(png_structp) {}

int png_color_type(ColorType c) {
    switch (c) {
        case ColorType::L8:
        case ColorType::L16:
            return PNG_COLOR_TYPE_GRAY;
        case ColorType::La8:
        case ColorType::La16:
            return PNG_COLOR_TYPE_GRAY_ALPHA;
        case ColorType::Rgb8:
        case ColorType::Rgb16:
            return PNG_COLOR_TYPE_RGB;
        case ColorType::Rgba8:
        case ColorType::Rgba16:
            return PNG_COLOR_TYPE_RGB_ALPHA;
        default:
            return -1;
    }
}

// Runs the libpng calls; setjmp lives in a function without C++ objects.
bool encode_rows(PngWriteState& state, const DynamicImage& image, int color_type, int bit_depth,
                 std::vector<png_bytep>& rows) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, on_error, on_warning);
    if (png == nullptr) return false;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &state, on_write, on_flush);
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
    png_set_IHDR(png, info, image.width, image.height, bit_depth, color_type, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    if (bit_depth == 16) png_set_swap(png);  // samples are little-endian in memory
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

std::vector<std::uint8_t> encode_png(const DynamicImage& image) {
    const int color_type = png_color_type(image.color);
    if (color_type < 0)
        base::fail("The encoder or decoder for Png does not support the color type `{}`", color_type_name(image.color));
    const std::size_t row_bytes =
        static_cast<std::size_t>(image.width) * channel_count(image.color) * bytes_per_sample(image.color);
    if (image.data.size() != row_bytes * image.height)
        base::fail("The image's buffer holds {} bytes, {}x{} {} needs {}", image.data.size(), image.width,
                   image.height, color_type_name(image.color), row_bytes * image.height);
    std::vector<std::uint8_t> out;
    PngWriteState state{&out, {}};
    std::vector<png_bytep> rows(image.height);
    for (std::uint32_t y = 0; y < image.height; ++y)
        rows[y] = const_cast<png_bytep>(image.data.data() + static_cast<std::size_t>(y) * row_bytes);
    const int bit_depth = bytes_per_sample(image.color) == 2 ? 16 : 8;
    if (!encode_rows(state, image, color_type, bit_depth, rows))
        base::fail("Failed to encode PNG: {}", state.error.empty() ? "out of memory" : state.error);
    return out;
}

void write_png(const DynamicImage& image, const std::string& path) {
    const std::vector<std::uint8_t> bytes = encode_png(image);
    base::write_file_atomic(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string generated_image_file_name() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_lower(id, text);
    return std::string("image-generation-") + text + ".png";
}

std::string base64_encode(const std::vector<std::uint8_t>& bytes) {
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (i < bytes.size()) {
        const bool two = i + 1 < bytes.size();
        const std::uint32_t v = (bytes[i] << 16) | (two ? bytes[i + 1] << 8 : 0);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += two ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace velto_nimbrel_core::pipeline
