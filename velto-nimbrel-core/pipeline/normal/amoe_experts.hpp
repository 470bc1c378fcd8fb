#pragma once
// What the AnyMoE set-up hands a pipeline to turn decoder-layer MLPs into
// mixtures of experts: the expert repositories (fine-tuned models or LoRA
// adapters), which tensors of them to read, and the optional trained gates;
// and what the pipeline then hands its model.
//
//   AnyMoeExpertSources s{.model_ids = {"org/expert-a", "org/expert-b"}, .match_regex = "mlp", ...};
//   pipeline.amoe_create_layers(s);

#include "platform/tensor/device.hpp"
#include "platform/tensor/dtype.hpp"
#include "velto-nimbrel-core/layers/anymoe_expert_type.hpp"
#include "velto-nimbrel-core/utils/tokens.hpp"
#include "velto-nimbrel-quant/sharded_weights.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velto_nimbrel_core {

// The AnyMoE settings a model's expert layers are built with.
struct AnyMoeConfig {
    std::size_t hidden_size = 0;
    double lr = 0;
    std::size_t epochs = 0;
    std::size_t batch_size = 0;
    layers::AnyMoeExpertType expert_type;
    std::optional<std::string> gate_model_id;
    bool training = false;
    std::optional<std::string> loss_csv_path;
};

struct AnyMoeExpertSources {
    std::vector<std::string> model_ids;
    utils::TokenSource token_source;
    std::optional<std::string> revision;  // "main" when absent
    // Matches the tensor names of an expert's MLP; also searched for literally.
    std::string match_regex;
    AnyMoeConfig config;
    tensor::DType dtype = tensor::DType::F32;
    tensor::Device device = tensor::Device::cpu();
    // Where a decoder layer and its MLP sit in the tensor names.
    std::pair<std::string, std::string> prefix_mlp;
    // Empty: every decoder layer.
    std::vector<std::size_t> layers;
    layers::AnyMoeExpertType expert_type;
    bool silent = false;
    std::optional<std::string> gate_model_id;
};

// What the model's `build_expert_layers` receives.
struct AnyMoeExpertLayers {
    std::vector<velto_nimbrel_quant::ShardedWeights> experts;  // in model-id order
    AnyMoeConfig config;
    std::pair<std::string, std::string> prefix_mlp;
    std::vector<std::size_t> layers;
    layers::AnyMoeExpertType expert_type;
    std::optional<velto_nimbrel_quant::ShardedWeights> gate;
};

namespace pipeline::normal {

// Accepts a name the expression matches whose layer number (the text
// between the last '.' before the literal `match_regex` text and the byte
// just before it) is in `layers`, or any matched name when `layers` is empty.
velto_nimbrel_quant::NamePredicate anymoe_expert_filter(std::string match_regex, std::vector<std::size_t> layers);

// The readers of the experts and the gate; the model is not touched.
// Throws base::Error.
AnyMoeExpertLayers load_anymoe_expert_layers(const AnyMoeExpertSources& sources);

}  // namespace pipeline::normal
}  // namespace velto_nimbrel_core
