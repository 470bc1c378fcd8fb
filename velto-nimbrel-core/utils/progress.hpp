#pragma once
// Loading progress: bars over long loops, hidden while any silent load runs.
//
//     ProgressSuppressionGuard guard(silent);   // first thing in a load
//     for (auto& item : *with_progress_bar(std::move(items), silent)) ...

#include "velto-tqdm/tqdm.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace velto_nimbrel_core::utils {

// How many silent loads are running.
std::uint64_t progress_suppression_depth();

// Counts one silent load for its scope; does nothing when not silent.
class ProgressSuppressionGuard {
public:
    explicit ProgressSuppressionGuard(bool silent);
    ~ProgressSuppressionGuard();
    ProgressSuppressionGuard(const ProgressSuppressionGuard&) = delete;
    ProgressSuppressionGuard& operator=(const ProgressSuppressionGuard&) = delete;

private:
    bool silent_;
};

// The items, counted on a bar unless `silent`.
template <typename T>
class ProgressItems {
public:
    ProgressItems(std::vector<T> items, bool silent) : items_(std::move(items)) {
        if (!silent) bar_.emplace(items_);
    }
    ProgressItems(const ProgressItems&) = delete;
    ProgressItems& operator=(const ProgressItems&) = delete;

    // The bar's id in the bar table, when one is shown.
    std::optional<std::uint64_t> bar_id() const {
        if (bar_) return bar_->id();
        return std::nullopt;
    }
    template <typename F>
    void for_each(F&& f) {
        if (bar_) {
            for (auto& item : *bar_) f(item);
        } else {
            for (auto& item : items_) f(item);
        }
    }

private:
    std::vector<T> items_;
    std::optional<velto_tqdm::Tqdm<std::vector<T>>> bar_;
};

template <typename T>
std::unique_ptr<ProgressItems<T>> with_progress_bar(std::vector<T> items, bool silent) {
    return std::make_unique<ProgressItems<T>>(std::move(items), silent);
}

// The group a model construction puts its per-layer bars in; hidden when
// made during a silent load.
class ProgressGroup {
public:
    explicit ProgressGroup(bool hidden) : hidden_(hidden) {}
    bool hidden() const { return hidden_; }

private:
    bool hidden_;
};

std::shared_ptr<ProgressGroup> new_progress_group();

}  // namespace velto_nimbrel_core::utils
