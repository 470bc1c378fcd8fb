#pragma once
// The Llama 3 "rope_scaling" record shape (a factor, the two frequency
// factors, the original context and the rope type), shared by the models that
// read it under their own record names. `Names` gives those names:
//
//     struct Names {
//         static constexpr const char* record = "Llama3RopeConfig";
//         static constexpr const char* rope_type = "Llama3RopeType";
//     };
//     using Llama3RopeConfig = layers::Llama3RopeScaling<Names>;
//     using Llama3RopeType = Llama3RopeConfig::RopeType;

#include "platform/json/json.hpp"

#include <cstdint>
#include <optional>

namespace velto_nimbrel_core::layers {

template <class Names> struct Llama3RopeScaling {
    enum class RopeType : std::uint8_t { Llama3, Linear, Default };

    float factor = 0;
    std::optional<float> low_freq_factor;
    std::optional<float> high_freq_factor;
    std::optional<std::uint64_t> original_max_position_embeddings;
    RopeType rope_type{};

    friend const json::Enum<RopeType>& json_description(const RopeType*) {
        static const json::Enum<RopeType> e(Names::rope_type, {
            {RopeType::Llama3, {"llama3"}},
            {RopeType::Linear, {"linear"}},
            {RopeType::Default, {"default"}},
        });
        return e;
    }

    friend const json::Record<Llama3RopeScaling>& json_description(const Llama3RopeScaling*) {
        using C = Llama3RopeScaling;
        static const json::Record<C> r(Names::record, {
            json::field("factor", &C::factor),
            json::field("low_freq_factor", &C::low_freq_factor),
            json::field("high_freq_factor", &C::high_freq_factor),
            json::field("original_max_position_embeddings", &C::original_max_position_embeddings),
            json::field("rope_type", &C::rope_type),
        });
        return r;
    }
};

}  // namespace velto_nimbrel_core::layers
