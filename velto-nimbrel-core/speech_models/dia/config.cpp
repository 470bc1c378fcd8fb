#include "velto-nimbrel-core/speech_models/dia/config.hpp"

namespace velto_nimbrel_core::speech_models::dia {

const json::Record<EncoderConfig>& json_description(const EncoderConfig*) {
    using C = EncoderConfig;
    static const json::Record<C> r("EncoderConfig", {
        json::field("n_layer", &C::n_layer),
        json::field("n_embd", &C::n_embd),
        json::field("n_hidden", &C::n_hidden),
        json::field("n_head", &C::n_head),
        json::field("head_dim", &C::head_dim),
    });
    return r;
}

const json::Record<DecoderConfig>& json_description(const DecoderConfig*) {
    using C = DecoderConfig;
    static const json::Record<C> r("DecoderConfig", {
        json::field("n_layer", &C::n_layer),
        json::field("n_embd", &C::n_embd),
        json::field("n_hidden", &C::n_hidden),
        json::field("gqa_query_heads", &C::gqa_query_heads),
        json::field("kv_heads", &C::kv_heads),
        json::field("gqa_head_dim", &C::gqa_head_dim),
        json::field("cross_query_heads", &C::cross_query_heads),
        json::field("cross_head_dim", &C::cross_head_dim),
    });
    return r;
}

const json::Record<ModelConfig>& json_description(const ModelConfig*) {
    using C = ModelConfig;
    static const json::Record<C> r("ModelConfig", {
        json::field("encoder", &C::encoder),
        json::field("decoder", &C::decoder),
        json::field("src_vocab_size", &C::src_vocab_size),
        json::field("tgt_vocab_size", &C::tgt_vocab_size),
        json::field("normalization_layer_epsilon", &C::normalization_layer_epsilon),
        json::field("weight_dtype", &C::weight_dtype),
        json::field("rope_min_timescale", &C::rope_min_timescale),
        json::field("rope_max_timescale", &C::rope_max_timescale),
    });
    return r;
}

const json::Record<DataConfig>& json_description(const DataConfig*) {
    using C = DataConfig;
    static const json::Record<C> r("DataConfig", {
        json::field("text_length", &C::text_length),
        json::field("audio_length", &C::audio_length),
        json::field("channels", &C::channels),
        json::field("text_pad_value", &C::text_pad_value),
        json::field("audio_eos_value", &C::audio_eos_value),
        json::field("audio_pad_value", &C::audio_pad_value),
        json::field("audio_bos_value", &C::audio_bos_value),
        json::field("delay_pattern", &C::delay_pattern),
    });
    return r;
}

const json::Record<DiaConfig>& json_description(const DiaConfig*) {
    using C = DiaConfig;
    static const json::Record<C> r("DiaConfig", {
        json::field("version", &C::version),
        json::field("model", &C::model),
        json::field("data", &C::data),
    });
    return r;
}

}  // namespace velto_nimbrel_core::speech_models::dia
