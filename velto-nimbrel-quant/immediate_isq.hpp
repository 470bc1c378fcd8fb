#pragma once
// In-situ quantisation of each linear layer as soon as it is read, while a
// model loads: per-thread settings, the decision per layer name, the ISQ pool
// with its backpressure, and the pending layers standing in for queued jobs.
//
//   auto [pool, threads] = create_isq_thread_pool(IsqType::Q4K);
//   LoadScope scope(IsqSettingsRequest{.ty = IsqType::Q4K, .predicates = {...}, .pool = pool});
//   ... build the model on this thread (quantized_linear, ...) ...
//   scope.finish();   // waits for every job; throws the first job's error
//
// Settings and static LoRA adapters belong to one load: the scope clears
// them when it ends, whether the load succeeded or not.

#include "velto-nimbrel-quant/quant_method.hpp"
#include "velto-nimbrel-quant/sharded_weights.hpp"
#include "velto-nimbrel-quant/utils/pattern.hpp"
#include "platform/base/unique_function.hpp"

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace velto_nimbrel_quant {

class PendingIsqLayer;

// Worker threads that run detached quantisation jobs.
class IsqThreadPool {
public:
    explicit IsqThreadPool(std::size_t threads);
    ~IsqThreadPool();
    IsqThreadPool(const IsqThreadPool&) = delete;
    IsqThreadPool& operator=(const IsqThreadPool&) = delete;

    std::size_t threads() const { return threads_.size(); }
    // Queues a job; it runs on some worker.
    void spawn(base::UniqueFunction<void()> job);

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::vector<std::thread> threads_;
};

// Caps the jobs in flight at the pool's thread count + 1.
struct IsqBackpressure {
    explicit IsqBackpressure(std::size_t limit) : limit(limit) {}
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t in_flight = 0;
    const std::size_t limit;
};
// Blocks while `limit` jobs are in flight, then counts one more.
void acquire_isq_backpressure(IsqBackpressure& bp);
// Counts one job less (never below 0) and wakes one waiter.
void release_isq_backpressure(IsqBackpressure& bp);

struct ImmediateIsqOverride {
    Pattern predicate;
    std::optional<IsqType> ty;  // none: the settings' type
    std::optional<tensor::Device> device;  // none: the weight reader's
};

struct ImmediateIsqMatch {
    IsqType ty;
    std::optional<tensor::Device> device;
};

// The pending layers of one installation, so that a load can wait for all of them.
class PendingIsqLayers {
public:
    void add(std::shared_ptr<PendingIsqLayer> layer);
    // Resolves every layer, in creation order; throws the first failure once
    // all have ended.
    void wait_all();
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<PendingIsqLayer>> layers_;
};

struct ImmediateIsqSettings {
    std::vector<Pattern> predicates;
    std::vector<ImmediateIsqOverride> overrides;
    QuantizeOntoGuard guard;
    std::shared_ptr<IsqBackpressure> backpressure;
    std::shared_ptr<IsqThreadPool> pool;  // none: quantise on the calling thread
    std::optional<IsqType> ty;
    std::shared_ptr<PendingIsqLayers> pending;
};

// The pool for a load and its thread count: 1 when NIMBREL_ISQ_SINGLETHREAD
// is set or for HQQ, AFQ and MXFP4 targets, else the processor pool's count.
std::pair<std::shared_ptr<IsqThreadPool>, std::size_t> create_isq_thread_pool(std::optional<IsqType> ty);

// Replaces the calling thread's settings (a new guard and backpressure).
void install_isq_settings(std::optional<IsqType> ty, std::vector<Pattern> predicates,
                          std::vector<ImmediateIsqOverride> overrides, std::shared_ptr<IsqThreadPool> pool);
// Removes the calling thread's settings.
void clear_isq_settings();
// A copy of the calling thread's settings.
std::optional<ImmediateIsqSettings> current_isq_settings();

// The decision for the layer `weights` is positioned on (name: the prefix
// joined with "." and ".weight").
std::optional<ImmediateIsqMatch> isq_type_for_layer(const ShardedWeights& weights);
// The layer unchanged, quantised on this thread, or a pending layer whose job
// is queued on the pool (after waiting for a backpressure slot).
QuantMethodHandle apply_immediate_isq_to_layer(QuantMethodHandle layer, const ShardedWeights& weights);
// For constructors that wrap a weight themselves: no name is tested.
QuantMethodHandle apply_immediate_isq(tensor::Tensor weight, std::optional<tensor::Tensor> bias);

// Waits for every pending layer of the calling thread's installation and
// throws the first job's error.
void wait_for_pending_isq();

struct IsqSettingsRequest {
    std::optional<IsqType> ty;
    std::vector<Pattern> predicates;
    std::vector<ImmediateIsqOverride> overrides;
    std::shared_ptr<IsqThreadPool> pool;
};

// One model load on the calling thread: installs the settings (when given),
// and at its end clears them and the static LoRA list, after every queued
// job has ended.
class LoadScope {
public:
    explicit LoadScope(std::optional<IsqSettingsRequest> isq = std::nullopt);
    ~LoadScope();
    LoadScope(const LoadScope&) = delete;
    LoadScope& operator=(const LoadScope&) = delete;
    // Waits for the pending layers and throws the first job's error.
    void finish();

private:
    bool finished_ = false;
};

}  // namespace velto_nimbrel_quant
