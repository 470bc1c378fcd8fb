#include "velto-nimbrel-core/pipeline/pipeline.hpp"

#include "platform/base/error.hpp"

#include <thread>

namespace velto_nimbrel_core {
namespace {
[[noreturn]] void unreachable() { base::panic("internal error: entered unreachable code"); }
}  // namespace

std::vector<tensor::Tensor> AnyMoeHooks::amoe_gate_vars() { unreachable(); }
void AnyMoeHooks::amoe_save_gates(const std::filesystem::path&) { unreachable(); }
std::size_t AnyMoeHooks::amoe_trainable_params() { unreachable(); }
std::vector<tensor::Tensor> AnyMoeHooks::amoe_cached_gate_outputs() { unreachable(); }
void AnyMoeHooks::amoe_create_layers(const AnyMoeExpertSources&) { unreachable(); }
std::shared_ptr<AnyMoeTrainingResult> AnyMoeHooks::amoe_train(const AnyMoeTrainingInputs&) { unreachable(); }

PipelineMutex::Guard PipelineMutex::lock() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    while (!lock.owns_lock()) {
        std::this_thread::yield();
        lock.try_lock();
    }
    return Guard(std::move(lock), pipeline_.get());
}

std::optional<PipelineMutex::Guard> PipelineMutex::try_lock() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return Guard(std::move(lock), pipeline_.get());
}

const char* modality_label(Modality m) {
    switch (m) {
        case Modality::Text: return "\xF0\x9F\x93\x9D Text";
        case Modality::Audio: return "\xF0\x9F\x94\x8A Audio";
        case Modality::Vision: return "\xF0\x9F\x96\xBC\xEF\xB8\x8F Vision";
        case Modality::Video: return "\xF0\x9F\x8E\xAC Video";
        case Modality::Embedding: return "\xF0\x9F\x94\xA2 Embedding";
    }
    return "";
}

std::string modality_list(const std::vector<Modality>& modalities) {
    std::string out = "[";
    for (std::size_t i = 0; i < modalities.size(); ++i) {
        if (i > 0) out += ", ";
        out += modality_label(modalities[i]);
    }
    return out + "]";
}

}  // namespace velto_nimbrel_core
