#pragma once
// The limits an automatic device map is planned for.

#include <cstdint>
#include <variant>

namespace velto_nimbrel_core::device_map {

struct AutoDeviceMapParams {
    struct Text {
        std::uint64_t max_seq_len = 4096;
        std::uint64_t max_batch_size = 1;
    };
    struct Multimodal {
        std::uint64_t max_seq_len = 4096;
        std::uint64_t max_batch_size = 1;
    };
    std::variant<Text, Multimodal> params;
};

}  // namespace velto_nimbrel_core::device_map
