#include "velto-nimbrel-core/pipeline/loaders/tests/isq_patterns_test.hpp"

namespace velto_nimbrel_core::loader_tests {

std::array<IsqPatterns, 4> all_lists(const IsqLayerPatterns& loader, std::string_view config) {
    return {loader.immediate_isq_patterns(config), loader.immediate_isq_patterns_moqe(config),
            loader.isq_layer_patterns(config), loader.isq_layer_patterns_moqe(config)};
}

std::vector<std::string> sources(const IsqPatterns& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.source());
    return out;
}

std::set<std::size_t> matching(const IsqPatterns& list, std::string_view name) {
    std::set<std::size_t> out;
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].search(name)) out.insert(i + 1);
    return out;
}

std::string form_fault(std::string_view p) {
    for (std::size_t i = 0; i < p.size(); ++i)
        if (p[i] == '.' && (i == 0 || p[i - 1] != '\\')) return "unescaped dot at " + std::to_string(i);
    if (!p.ends_with(R"(\.(weight|bias)$)") && !p.ends_with(R"(\.weight$)")) return "ending";
    return {};
}

}  // namespace velto_nimbrel_core::loader_tests
