// The choice between the two activation keys of the Gemma family.

#include "velto-nimbrel-core/layers/activation.hpp"
#include "velto-nimbrel-core/models/gemma/config.hpp"

#include <gtest/gtest.h>

namespace velto_nimbrel_core::layers {
namespace {

TEST(HiddenActivation, ExactlyOneKeyMustBeSet) {
    const std::string base = R"({"attention_bias": false, "head_dim": 256, "hidden_size": 2048, "intermediate_size": 16384,
        "num_attention_heads": 8, "num_hidden_layers": 18, "num_key_value_heads": 1, "rms_norm_eps": 1e-6,
        "rope_theta": 10000, "vocab_size": 256000)";
    struct Case {
        std::string keys;
        std::string outcome;
    };
    const Case cases[] = {
        {R"(, "hidden_act": "gelu"})", "gelu"},
        {R"(, "hidden_act": null, "hidden_activation": "gelu_pytorch_tanh"})", "gelu_pytorch_tanh"},
        {R"(, "hidden_act": "gelu_pytorch_tanh", "hidden_activation": "gelu_pytorch_tanh"})",
         "both hidden_act and hidden_activation are set"},
        {"}", "none of hidden_act and hidden_activation are set"},
    };
    for (const auto& c : cases) {
        // The reader takes every combination; the choice refuses when the model is built.
        const auto config = json::read<models::gemma::Config>(base + c.keys);
        std::string outcome;
        try {
            outcome = json::description<Activation>().name_of(models::gemma::hidden_act(config));
        } catch (const base::Error& e) {
            outcome = e.what();
        }
        EXPECT_EQ(outcome, c.outcome) << c.keys;
    }
}

}  // namespace
}  // namespace velto_nimbrel_core::layers
