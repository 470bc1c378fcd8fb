#pragma once
// The model-loader interface: the multimodal, diffusion and embedding loader
// builders make one.

#include "velto-nimbrel-core/pipeline/metadata.hpp"

#include <string>

namespace velto_nimbrel_core {

// What every model loader answers about itself.
class Loader {
public:
    virtual ~Loader() = default;
    virtual std::string model_id() const = 0;
    virtual ModelKind model_kind() const = 0;
};

// The kind a builder's LoRA setter gives: an adapter model with LoRA adapters.
inline ModelKind lora_adapter_kind() {
    ModelKind kind;
    kind.tag = ModelKind::Tag::Adapter;
    kind.adapter = AdapterKind::Lora;
    return kind;
}

}  // namespace velto_nimbrel_core
