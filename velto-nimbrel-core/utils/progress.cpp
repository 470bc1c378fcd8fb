#include "velto-nimbrel-core/utils/progress.hpp"

namespace velto_nimbrel_core::utils {
namespace {
std::atomic<std::uint64_t> suppression_depth{0};
}

std::uint64_t progress_suppression_depth() { return suppression_depth.load(); }

ProgressSuppressionGuard::ProgressSuppressionGuard(bool silent) : silent_(silent) {
    if (silent_) suppression_depth.fetch_add(1);
}

ProgressSuppressionGuard::~ProgressSuppressionGuard() {
    if (silent_) suppression_depth.fetch_sub(1);
}

std::shared_ptr<ProgressGroup> new_progress_group() {
    return std::make_shared<ProgressGroup>(progress_suppression_depth() != 0);
}

}  // namespace velto_nimbrel_core::utils
