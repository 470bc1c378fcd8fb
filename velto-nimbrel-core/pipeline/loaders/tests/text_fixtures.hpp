#pragma once
// What the loader tests share: the real configuration file of each text
// kind, a recording model constructor and fake size estimates.

#include "velto-nimbrel-core/pipeline/loaders/normal_loaders.hpp"
#include "velto-nimbrel-core/pipeline/normal/text_model.hpp"

#include "platform/base/error.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace velto_nimbrel_core::loader_tests {

// The config.json text of a real checkpoint of `kind`.
std::string text_config(NormalLoaderKind kind);

// What a constructor was handed.
struct ConstructorCall {
    NormalLoaderKind record_kind;  // the kind whose record it received
    std::string constructor;       // "plain", "split" or "xlora"
    std::vector<std::vector<std::string>> reader_prefixes;
    AttentionImplementation attention = AttentionImplementation::Eager;
    bool loading_isq = false;
};

class RecordedModel final : public TextModel {
public:
    explicit RecordedModel(ConstructorCall call) : call(std::move(call)) {}
    ConstructorCall call;

    // Never run: only what the constructor was handed matters.
    tensor::Tensor forward(const tensor::Tensor&, const std::vector<std::size_t>&,
                           std::vector<std::pair<std::size_t, std::size_t>>, std::vector<std::size_t>,
                           const std::optional<PagedForwardArgs>&, const FlashParams&) override {
        unused();
    }
    tensor::Device device() const override { return tensor::Device::cpu(); }
    kv_cache::ModelCache& cache() override { unused(); }
    std::size_t max_seq_len() const override { return 0; }
    const paged_attention::ShapeSummary& shape_summary() const override { unused(); }
    std::shared_ptr<const paged_attention::ShapeSummary> shared_shape_summary() const override { unused(); }

private:
    [[noreturn]] static void unused() { base::panic("the recorded model is never run"); }
};

// Registers recording constructors for every kind (each call replaces them);
// `fail` makes them throw base::Error("constructor failed").
void register_recording_constructors(bool fail = false);
// Removes every registered constructor.
void clear_constructors();
// Calls to the recording constructors since they were registered.
std::size_t recorded_calls();

// Estimates answering `layers` repeating layers of a 4-head model.
std::shared_ptr<const TextArchEstimates> fake_estimates(std::size_t layers);

// A reader over no tensors.
velto_nimbrel_quant::ShardedWeights empty_weights();

}  // namespace velto_nimbrel_core::loader_tests
