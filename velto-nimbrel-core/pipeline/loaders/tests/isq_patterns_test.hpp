#pragma once
// Shared checks of the in-situ quantisation name lists.

#include "velto-nimbrel-core/pipeline/loaders/arch_loader.hpp"

#include <array>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velto_nimbrel_core::loader_tests {

// The answers of the four operations, in operation order.
std::array<IsqPatterns, 4> all_lists(const IsqLayerPatterns& loader, std::string_view config);
std::vector<std::string> sources(const IsqPatterns& list);
// 1-based entries of `list` that match `name`.
std::set<std::size_t> matching(const IsqPatterns& list, std::string_view name);
// Every dot escaped, the weight-or-bias ending; empty when the form holds.
std::string form_fault(std::string_view pattern);

}  // namespace velto_nimbrel_core::loader_tests
