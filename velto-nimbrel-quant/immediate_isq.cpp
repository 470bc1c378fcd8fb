#include "velto-nimbrel-quant/immediate_isq.hpp"

#include "velto-nimbrel-quant/lora/static_lora.hpp"
#include "velto-nimbrel-quant/pending_layer.hpp"
#include "velto-nimbrel-quant/unquantized/unquantized.hpp"
#include "platform/base/error.hpp"
#include "platform/runtime/parallel.hpp"

#include <cstdlib>
#include <deque>
#include <thread>

namespace velto_nimbrel_quant {

using tensor::Tensor;

// Pool.

struct IsqThreadPool::Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<base::UniqueFunction<void()>> jobs;
    bool stopping = false;
};

IsqThreadPool::IsqThreadPool(std::size_t threads) : shared_(std::make_shared<Shared>()) {
    if (threads == 0) threads = 1;
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([shared = shared_] {
            while (true) {
                base::UniqueFunction<void()> job;
                {
                    std::unique_lock lock(shared->mutex);
                    shared->cv.wait(lock, [&] { return shared->stopping || !shared->jobs.empty(); });
                    if (shared->jobs.empty()) return;
                    job = std::move(shared->jobs.front());
                    shared->jobs.pop_front();
                }
                job();
            }
        });
    }
}

IsqThreadPool::~IsqThreadPool() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
    }
    shared_->cv.notify_all();
    // Queued jobs still run: each one's pending layer waits for its result.
    for (std::thread& t : threads_) {
        if (t.get_id() == std::this_thread::get_id()) t.detach();
        else t.join();
    }
}

void IsqThreadPool::spawn(base::UniqueFunction<void()> job) {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->jobs.push_back(std::move(job));
    }
    shared_->cv.notify_one();
}

std::pair<std::shared_ptr<IsqThreadPool>, std::size_t> create_isq_thread_pool(std::optional<IsqType> ty) {
    std::size_t n = runtime::parallel_pool().threads();
    const bool single_kind = ty && (*ty == IsqType::HQQ8 || *ty == IsqType::HQQ4 || *ty == IsqType::AFQ8 ||
                                    *ty == IsqType::AFQ6 || *ty == IsqType::AFQ4 || *ty == IsqType::AFQ3 ||
                                    *ty == IsqType::AFQ2 || *ty == IsqType::MXFP4);
    if (std::getenv("NIMBREL_ISQ_SINGLETHREAD") != nullptr || single_kind) n = 1;
    try {
        return {std::make_shared<IsqThreadPool>(n), n};
    } catch (const std::system_error&) {
        base::panic("Failed to create ISQ thread pool");
    }
}

// Backpressure.

void acquire_isq_backpressure(IsqBackpressure& bp) {
    std::unique_lock lock(bp.mutex);
    bp.cv.wait(lock, [&] { return bp.in_flight < bp.limit; });
    ++bp.in_flight;
}

void release_isq_backpressure(IsqBackpressure& bp) {
    {
        std::lock_guard lock(bp.mutex);
        if (bp.in_flight > 0) --bp.in_flight;
    }
    bp.cv.notify_one();
}

// Pending layers of one installation.

void PendingIsqLayers::add(std::shared_ptr<PendingIsqLayer> layer) {
    std::lock_guard lock(mutex_);
    layers_.push_back(std::move(layer));
}

std::size_t PendingIsqLayers::size() const {
    std::lock_guard lock(mutex_);
    return layers_.size();
}

void PendingIsqLayers::wait_all() {
    std::vector<std::shared_ptr<PendingIsqLayer>> layers;
    {
        std::lock_guard lock(mutex_);
        layers.swap(layers_);
    }
    std::exception_ptr first;
    for (const auto& l : layers) {
        try {
            l->resolve();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

// Settings.

namespace {
thread_local std::optional<ImmediateIsqSettings> t_settings;

std::string layer_name(const ShardedWeights& weights) {
    std::string name;
    for (std::size_t i = 0; i < weights.prefix().size(); ++i) {
        if (i > 0) name += '.';
        name += weights.prefix()[i];
    }
    return name + ".weight";
}

std::optional<ImmediateIsqMatch> decide(const ImmediateIsqSettings& s, const std::string& name) {
    for (const ImmediateIsqOverride& o : s.overrides) {
        if (!o.predicate.search(name)) continue;
        const std::optional<IsqType> ty = o.ty ? o.ty : s.ty;
        if (!ty) return std::nullopt;
        return ImmediateIsqMatch{*ty, o.device};
    }
    if (!s.ty) return std::nullopt;
    for (const Pattern& p : s.predicates)
        if (p.search(name)) return ImmediateIsqMatch{*s.ty, std::nullopt};
    return std::nullopt;
}

struct IsqJob {
    QuantMethodHandle layer;
    IsqType ty;
    tensor::Device device;
    QuantizeOntoGuard guard;
    std::shared_ptr<IsqBackpressure> backpressure;
    runtime::OneshotSender<IsqJobResult> sender;
};

void run_isq_job(IsqJob job) {
    IsqCounter counter{0};
    IsqJobResult result;
    try {
        QuantMethodHandle layer = job.layer;
        job.layer.reset();
        result = layer->apply_isq(std::move(layer), job.ty, job.device, counter, std::nullopt, job.guard);
    } catch (...) {
        result = std::current_exception();
    }
    job.sender.send(std::move(result));
    release_isq_backpressure(*job.backpressure);
}

// Quantises `layer` to `m` inline, or queues it and answers a pending layer.
QuantMethodHandle quantize_now_or_later(const ImmediateIsqSettings& s, QuantMethodHandle layer, IsqType ty,
                                        const tensor::Device& device) {
    if (!s.pool) {
        IsqCounter counter{0};
        QuantMethodHandle self = layer;
        layer.reset();
        return self->apply_isq(std::move(self), ty, device, counter, std::nullopt, s.guard);
    }
    acquire_isq_backpressure(*s.backpressure);
    auto [sender, receiver] = runtime::oneshot<IsqJobResult>();
    auto pending = std::make_shared<PendingIsqLayer>(std::move(receiver));
    if (s.pending) s.pending->add(pending);
    auto job = std::make_shared<IsqJob>(IsqJob{std::move(layer), ty, device, s.guard, s.backpressure, std::move(sender)});
    s.pool->spawn([job]() mutable { run_isq_job(std::move(*job)); });
    return pending;
}

}  // namespace

void install_isq_settings(std::optional<IsqType> ty, std::vector<Pattern> predicates,
                          std::vector<ImmediateIsqOverride> overrides, std::shared_ptr<IsqThreadPool> pool) {
    ImmediateIsqSettings s;
    s.predicates = std::move(predicates);
    s.overrides = std::move(overrides);
    s.backpressure = std::make_shared<IsqBackpressure>((pool ? pool->threads() : 1) + 1);
    s.pool = std::move(pool);
    s.ty = ty;
    s.pending = std::make_shared<PendingIsqLayers>();
    t_settings = std::move(s);
}

void clear_isq_settings() { t_settings.reset(); }

std::optional<ImmediateIsqSettings> current_isq_settings() { return t_settings; }

std::optional<ImmediateIsqMatch> isq_type_for_layer(const ShardedWeights& weights) {
    if (!t_settings) return std::nullopt;
    return decide(*t_settings, layer_name(weights));
}

QuantMethodHandle apply_immediate_isq_to_layer(QuantMethodHandle layer, const ShardedWeights& weights) {
    if (!t_settings) return layer;
    const std::optional<ImmediateIsqMatch> m = decide(*t_settings, layer_name(weights));
    if (!m) return layer;
    const tensor::Device device = m->device.value_or(weights.device());
    const ImmediateIsqSettings s = *t_settings;
    return quantize_now_or_later(s, std::move(layer), m->ty, device);
}

QuantMethodHandle apply_immediate_isq(Tensor weight, std::optional<Tensor> bias) {
    if (!t_settings || !t_settings->ty) return UnquantLinear::create(std::move(weight), std::move(bias));
    const tensor::Device device = weight.device();
    if (!device.is_cpu()) weight = weight.to_device(tensor::Device::cpu());
    const ImmediateIsqSettings s = *t_settings;
    return quantize_now_or_later(s, UnquantLinear::create(std::move(weight), std::move(bias)), *s.ty, device);
}

void wait_for_pending_isq() {
    if (t_settings && t_settings->pending) t_settings->pending->wait_all();
}

LoadScope::LoadScope(std::optional<IsqSettingsRequest> isq) {
    clear_isq_settings();
    clear_static_loras();
    if (isq) install_isq_settings(isq->ty, std::move(isq->predicates), std::move(isq->overrides), std::move(isq->pool));
}

void LoadScope::finish() {
    finished_ = true;
    try {
        wait_for_pending_isq();
    } catch (...) {
        clear_isq_settings();
        clear_static_loras();
        throw;
    }
    clear_isq_settings();
    clear_static_loras();
}

LoadScope::~LoadScope() {
    if (finished_) return;
    // A failed load still waits for its queued jobs, so none outlives it.
    try {
        wait_for_pending_isq();
    } catch (...) {
    }
    clear_isq_settings();
    clear_static_loras();
}

}  // namespace velto_nimbrel_quant
