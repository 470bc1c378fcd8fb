#pragma once
// What the loader tests share: the real configuration file of each text
// kind, a recording model constructor and fake size estimates.

#include "velto-nimbrel-core/pipeline/loaders/normal_loaders.hpp"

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
