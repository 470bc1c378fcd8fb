#include "velto-nimbrel-core/pipeline/gguf/quantized_model.hpp"

#include <vector>

namespace velto_nimbrel_core::pipeline::gguf {

using velto_nimbrel_core::gguf::GGUFArchitecture;

std::span<const GgufModelEntry> gguf_model_table() {
    static const std::vector<GgufModelEntry> table{};
    return table;
}

const GgufModelEntry* find_gguf_model(GGUFArchitecture arch, std::span<const GgufModelEntry> table) {
    if (arch == GGUFArchitecture::Mistral3) arch = GGUFArchitecture::Llama;
    for (const GgufModelEntry& e : table)
        if (e.arch == arch) return &e;
    return nullptr;
}

}  // namespace velto_nimbrel_core::pipeline::gguf
