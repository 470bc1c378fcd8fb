#pragma once
// The limits an automatic device map is planned for.

#include <cstdint>
#include <utility>
#include <variant>

namespace velto_nimbrel_core::device_map {

struct AutoTextParams {
    std::uint64_t max_seq_len = 4096;
    std::uint64_t max_batch_size = 1;
};
struct AutoMultimodalParams {
    std::uint64_t max_seq_len = 4096;
    std::uint64_t max_batch_size = 1;
    std::uint64_t max_num_images = 1;
    std::pair<std::uint64_t, std::uint64_t> max_image_shape{1024, 1024};
};

struct AutoDeviceMapParams {
    using Text = AutoTextParams;
    using Multimodal = AutoMultimodalParams;
    std::variant<Text, Multimodal> params;
};

}  // namespace velto_nimbrel_core::device_map
