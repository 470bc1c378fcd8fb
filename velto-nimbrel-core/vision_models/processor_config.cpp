#include "velto-nimbrel-core/vision_models/processor_config.hpp"

namespace velto_nimbrel_core::vision_models {

const json::Record<ProcessorConfig>& json_description(const ProcessorConfig*) {
    using C = ProcessorConfig;
    static const json::Record<C> r("ProcessorConfig", {
        json::field("chat_template", &C::chat_template),
        json::field("image_seq_len", &C::image_seq_len).alias("image_seq_length"),
        json::field("image_break_token", &C::image_break_token),
        json::field("image_end_token", &C::image_end_token),
        json::field("image_token", &C::image_token),
        json::field("patch_size", &C::patch_size),
        json::field("spatial_merge_size", &C::spatial_merge_size),
        json::field("pixel_shuffle_ratio", &C::pixel_shuffle_ratio),
        json::field("audio_seq_length", &C::audio_seq_length),
        json::field("video_max_soft_tokens", &C::video_max_soft_tokens),
    });
    return r;
}

}  // namespace velto_nimbrel_core::vision_models
