#include "velto-nimbrel-core/vision_models/preprocessor_config.hpp"

namespace velto_nimbrel_core::vision_models {

const json::Record<PreProcessorConfig>& json_description(const PreProcessorConfig*) {
    using C = PreProcessorConfig;
    static const json::Record<C> r("PreProcessorConfig", {
        json::field("do_convert_rgb", &C::do_convert_rgb),
        json::field("do_image_splitting", &C::do_image_splitting),
        json::field("do_normalize", &C::do_normalize),
        json::field("do_pad", &C::do_pad),
        json::field("do_rescale", &C::do_rescale),
        json::field("do_resize", &C::do_resize),
        json::field("do_center_crop", &C::do_center_crop),
        json::field("image_mean", &C::image_mean).alias("norm_mean"),
        json::field("image_std", &C::image_std).alias("norm_std"),
        json::field("rescale_factor", &C::rescale_factor),
        json::field("resampling", &C::resampling).alias("resample"),
        json::field("max_image_size", &C::max_image_size),
        json::field("size", &C::size),
        json::field("crop_size", &C::crop_size),
        json::field("num_img_tokens", &C::num_img_tokens),
        json::field("num_crops", &C::num_crops),
        json::field("max_image_tiles", &C::max_image_tiles),
        json::field("min_pixels", &C::min_pixels),
        json::field("max_pixels", &C::max_pixels),
        json::field("patch_size", &C::patch_size),
        json::field("merge_size", &C::merge_size),
        json::field("temporal_patch_size", &C::temporal_patch_size),
        json::field("max_slice_nums", &C::max_slice_nums),
        json::field("scale_resolution", &C::scale_resolution),
        json::field("image_feature_size", &C::image_feature_size),
        json::field("use_image_id", &C::use_image_id),
        json::field("slice_mode", &C::slice_mode),
        json::field("im_start_token", &C::im_start_token),
        json::field("slice_start_token", &C::slice_start_token),
        json::field("unk_token", &C::unk_token),
        json::field("im_end_token", &C::im_end_token),
        json::field("slice_end_token", &C::slice_end_token),
        json::field("im_id_start", &C::im_id_start),
        json::field("im_id_end", &C::im_id_end),
        json::field("dynamic_hd", &C::dynamic_hd),
        json::field("image_seq_len", &C::image_seq_len).alias("image_seq_length"),
        json::field("pan_and_scan_min_crop_size", &C::pan_and_scan_min_crop_size),
        json::field("pan_and_scan_max_num_crops", &C::pan_and_scan_max_num_crops),
        json::field("pan_and_scan_min_ratio_to_activate", &C::pan_and_scan_min_ratio_to_activate),
        json::field("do_pan_and_scan", &C::do_pan_and_scan),
        json::field("default_to_square", &C::default_to_square),
        json::field("max_patches", &C::max_patches),
        json::field("resize_to_max_canvas", &C::resize_to_max_canvas),
        json::field("audio_compression_rate", &C::audio_compression_rate),
        json::field("audio_downsample_rate", &C::audio_downsample_rate),
        json::field("audio_feat_stride", &C::audio_feat_stride),
        json::field("dither", &C::dither),
        json::field("feature_size", &C::feature_size),
        json::field("fft_length", &C::fft_length),
        json::field("fft_overdrive", &C::fft_overdrive),
        json::field("frame_length", &C::frame_length),
        json::field("hop_length", &C::hop_length),
        json::field("input_scale_factor", &C::input_scale_factor),
        json::field("max_frequency", &C::max_frequency),
        json::field("mel_floor", &C::mel_floor),
        json::field("min_frequency", &C::min_frequency),
        json::field("padding_side", &C::padding_side),
        json::field("padding_value", &C::padding_value),
        json::field("per_bin_mean", &C::per_bin_mean),
        json::field("per_bin_stddev", &C::per_bin_stddev),
        json::field("preemphasis", &C::preemphasis),
        json::field("preemphasis_htk_flavor", &C::preemphasis_htk_flavor),
        json::field("return_attention_mask", &C::return_attention_mask),
        json::field("sampling_rate", &C::sampling_rate),
    });
    return r;
}

void merge_section_entries(json::Object& merged, const json::Object& section) {
    for (const auto& [key, value] : section)
        if (!value.is_null()) merged.set(key, value);
}

PreProcessorConfig try_synthesize_preprocessor_config(std::string_view processor_config_text) {
    static constexpr std::string_view kSections[] = {"image_processor", "feature_extractor"};
    const json::Value tree = json::parse(processor_config_text);
    json::Object merged;
    if (tree.is_object()) {
        for (const auto& [key, value] : tree.as_object()) {
            if (key == kSections[0] || key == kSections[1] || value.is_null()) continue;
            merged.set(key, value);
        }
        for (const std::string_view section : kSections) {
            const json::Value* s = tree.find(section);
            if (s && s->is_object()) merge_section_entries(merged, s->as_object());
        }
    }
    return json::from_value<PreProcessorConfig>(json::Value(std::move(merged)));
}

PreProcessorConfig load_preprocessor_config(std::optional<std::string_view> preprocessor_config_text,
                                            std::optional<std::string_view> processor_config_text) {
    if (preprocessor_config_text) return json::read<PreProcessorConfig>(*preprocessor_config_text);
    if (processor_config_text) return try_synthesize_preprocessor_config(*processor_config_text);
    return {};
}

}  // namespace velto_nimbrel_core::vision_models
