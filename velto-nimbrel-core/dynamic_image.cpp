#include "velto-nimbrel-core/dynamic_image.hpp"

namespace velto_nimbrel_core {

std::size_t channel_count(ColorType c) {
    switch (c) {
        case ColorType::L8:
        case ColorType::L16:
            return 1;
        case ColorType::La8:
        case ColorType::La16:
            return 2;
        case ColorType::Rgb8:
        case ColorType::Rgb16:
        case ColorType::Rgb32F:
            return 3;
        case ColorType::Rgba8:
        case ColorType::Rgba16:
        case ColorType::Rgba32F:
            return 4;
    }
    return 3;
}

std::size_t bytes_per_sample(ColorType c) {
    switch (c) {
        case ColorType::L16:
        case ColorType::La16:
        case ColorType::Rgb16:
        case ColorType::Rgba16:
            return 2;
        case ColorType::Rgb32F:
        case ColorType::Rgba32F:
            return 4;
        default:
            return 1;
    }
}

const char* color_type_name(ColorType c) {
    static const char* const kNames[] = {"L8",  "La8",  "Rgb8",  "Rgba8",  "L16",
                                         "La16", "Rgb16", "Rgba16", "Rgb32F", "Rgba32F"};
    return kNames[static_cast<int>(c)];
}

}  // namespace velto_nimbrel_core
