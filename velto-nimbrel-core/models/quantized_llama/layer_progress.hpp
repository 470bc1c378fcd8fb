#pragma once
// The console bar a model constructor shows while its repeating layers load:
//
//   auto bar = layer_progress_iter("Loading repeating layers", utils::new_progress_group(), 0, n);
//   while (auto i = layer_progress_next(bar)) build_layer(*i);
//
// It draws on standard error (a terminal only), at most 20 times a second,
// and is hidden when made during a silent load or in a hidden group.

#include "velto-nimbrel-core/utils/progress.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace velto_nimbrel_core::models {

class LayerProgress {
public:
    LayerProgress(std::string message, std::shared_ptr<utils::ProgressGroup> group, std::size_t start,
                  std::size_t end);
    // The next index, or none (finishing the bar) once the range is used up.
    std::optional<std::size_t> next();
    std::size_t length() const { return length_; }
    std::size_t position() const { return position_; }
    bool hidden() const { return hidden_; }
    bool finished() const { return finished_; }
    // "<message>: [00:00:01] [####>----] 3/8 (00:00:02)", without colour.
    std::string line() const;

private:
    void draw(bool force);

    std::string message_;
    std::shared_ptr<utils::ProgressGroup> group_;
    std::size_t current_, end_, length_, position_ = 0;
    bool hidden_, finished_ = false;
    std::chrono::steady_clock::time_point started_, drawn_{};
};

LayerProgress layer_progress_iter(std::string message, std::shared_ptr<utils::ProgressGroup> group, std::size_t start,
                                  std::size_t end);
std::optional<std::size_t> layer_progress_next(LayerProgress& bar);

}  // namespace velto_nimbrel_core::models
