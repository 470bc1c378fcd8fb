#pragma once
// The image and audio preprocessing settings of a multimodal model
// (preprocessor_config.json, or the preprocessing keys of
// processor_config.json): 64 optional fields. Each inputs processor reads the
// fields its model family uses and decides what an absent one means.

#include "platform/json/json.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto_nimbrel_core::vision_models {

struct PreProcessorConfig {
    std::optional<bool> do_convert_rgb;
    std::optional<bool> do_image_splitting;
    std::optional<bool> do_normalize;
    std::optional<bool> do_pad;
    std::optional<bool> do_rescale;
    std::optional<bool> do_resize;
    std::optional<bool> do_center_crop;
    std::optional<std::array<double, 3>> image_mean;
    std::optional<std::array<double, 3>> image_std;
    std::optional<double> rescale_factor;
    std::optional<std::uint64_t> resampling;
    std::optional<std::map<std::string, std::uint32_t>> max_image_size;
    std::optional<std::map<std::string, std::uint32_t>> size;
    std::optional<std::map<std::string, std::uint32_t>> crop_size;
    std::optional<std::uint64_t> num_img_tokens;
    std::optional<std::uint64_t> num_crops;
    std::optional<std::uint64_t> max_image_tiles;
    std::optional<std::uint64_t> min_pixels;
    std::optional<std::uint64_t> max_pixels;
    std::optional<std::uint64_t> patch_size;
    std::optional<std::uint64_t> merge_size;
    std::optional<std::uint64_t> temporal_patch_size;
    std::optional<std::uint64_t> max_slice_nums;
    std::optional<std::uint64_t> scale_resolution;
    std::optional<std::uint64_t> image_feature_size;
    std::optional<bool> use_image_id;
    std::optional<bool> slice_mode;
    std::optional<std::string> im_start_token;
    std::optional<std::string> slice_start_token;
    std::optional<std::string> unk_token;
    std::optional<std::string> im_end_token;
    std::optional<std::string> slice_end_token;
    std::optional<std::string> im_id_start;
    std::optional<std::string> im_id_end;
    std::optional<std::uint64_t> dynamic_hd;
    std::optional<std::uint64_t> image_seq_len;
    std::optional<std::uint64_t> pan_and_scan_min_crop_size;
    std::optional<std::uint64_t> pan_and_scan_max_num_crops;
    std::optional<double> pan_and_scan_min_ratio_to_activate;
    std::optional<bool> do_pan_and_scan;
    std::optional<bool> default_to_square;
    std::optional<std::uint64_t> max_patches;
    std::optional<bool> resize_to_max_canvas;
    std::optional<std::uint64_t> audio_compression_rate;
    std::optional<std::uint64_t> audio_downsample_rate;
    std::optional<std::uint64_t> audio_feat_stride;
    std::optional<double> dither;
    std::optional<std::uint64_t> feature_size;
    std::optional<std::uint64_t> fft_length;
    std::optional<bool> fft_overdrive;
    std::optional<std::uint64_t> frame_length;
    std::optional<std::uint64_t> hop_length;
    std::optional<double> input_scale_factor;
    std::optional<double> max_frequency;
    std::optional<double> mel_floor;
    std::optional<double> min_frequency;
    std::optional<std::string> padding_side;
    std::optional<double> padding_value;
    std::optional<std::vector<double>> per_bin_mean;
    std::optional<std::vector<double>> per_bin_stddev;
    std::optional<double> preemphasis;
    std::optional<bool> preemphasis_htk_flavor;
    std::optional<bool> return_attention_mask;
    std::optional<std::uint64_t> sampling_rate;
};
const json::Record<PreProcessorConfig>& json_description(const PreProcessorConfig*);

// The preprocessing settings synthesised from processor_config.json: its
// top-level keys, then those of its "image_processor" section, then those of
// its "feature_extractor" section, a later place replacing an earlier one
// and null counting as absent. Malformed JSON fails with a position; a value
// of the wrong kind fails without one.
PreProcessorConfig try_synthesize_preprocessor_config(std::string_view processor_config_text);

// Copies a section's members into `merged`, replacing a key already there
// and skipping nulls.
void merge_section_entries(json::Object& merged, const json::Object& section);

// The preprocessing settings of a model: read from preprocessor_config.json
// when the model has one, else synthesised from processor_config.json, else
// every field absent. A file that cannot be read as the record fails the
// load with its error: preprocessing with settings other than the model's
// would give wrong inputs without a word.
PreProcessorConfig load_preprocessor_config(std::optional<std::string_view> preprocessor_config_text,
                                            std::optional<std::string_view> processor_config_text);

}  // namespace velto_nimbrel_core::vision_models
