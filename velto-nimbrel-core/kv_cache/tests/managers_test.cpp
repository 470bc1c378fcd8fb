#include "platform/base/error.hpp"
#include "platform/tensor/ops.hpp"
#include "velto-nimbrel-core/device_map/device_map.hpp"
#include "velto-nimbrel-core/kv_cache/managers.hpp"
#include "velto-nimbrel-core/kv_cache/model_cache.hpp"
#include "velto-nimbrel-core/sequence.hpp"
#include "velto-nimbrel-core/tests/fakes.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace velto_nimbrel_core::kv_cache {
namespace {

using tensor::Tensor;

// A pipeline whose model cache is a real one.
class CachePipeline final : public fakes::FakePipeline {
public:
    CachePipeline(ModelCache cache, std::size_t layers) : model(std::move(cache)) {
        metadata_->num_hidden_layers = layers;
    }
    velto_nimbrel_core::ModelCache& cache() override { return model; }
    const DeviceMapper* layer_mapper() const override { return mapper.get(); }
    ModelCache model;
    std::unique_ptr<DeviceMapper> mapper;
};

struct Batch {
    fakes::SequenceFixture fixture;
    std::vector<Sequence*> seqs;
};

// `n` sequences with `layers` cache entries, each optionally with
// preallocated [1, heads, len, 2] caches for `prealloc_layers` layers.
Batch batch(std::size_t n, std::size_t layers, std::optional<std::size_t> prealloc_layers = std::nullopt,
            std::size_t heads = 2, std::size_t len = 8, bool xlora = false) {
    Batch b;
    b.fixture = fakes::make_sequences({.n = n});
    for (std::size_t i = 0; i < n; ++i) {
        SequenceParams p;
        p.tokens = {1, 2};
        p.id = i;
        p.layers = layers;
        p.response_sender = b.fixture.sender;
        p.sampler = b.fixture.seqs[0]->sampler();
        p.group = b.fixture.group;
        p.response_index = i;
        p.is_xlora = xlora;
        if (prealloc_layers) {
            KvPairs pre(*prealloc_layers);
            for (auto& e : pre) e = KvPair{tensor::zeros({1, heads, len, 2}), tensor::zeros({1, heads, len, 2})};
            p.preallocated_cache = pre;
        }
        b.fixture.seqs[i] = std::make_unique<Sequence>(std::move(p));
        b.seqs.push_back(b.fixture.seqs[i].get());
    }
    return b;
}

// A Normal layer cache holding `len` positions of value `fill` (+ row index) for one sequence.
std::unique_ptr<velto_nimbrel_core::KvCache> filled(std::size_t len, float fill, std::size_t max = 4096) {
    auto c = std::make_unique<KvCache>(KvCache::normal(max));
    const Tensor t = tensor::full(fill, {1, 2, len, 2});
    c->append(t, t);
    return c;
}

KvCache& layer_of(Sequence& s, std::size_t l) { return dynamic_cast<KvCache&>(*s.normal_cache()[l]); }

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const base::Error& e) {
        return e.what();
    }
    return "";
}

TEST(NormalCacheManager, CopyInJoinsWholeBuffersInBatchOrder) {
    CachePipeline p(ModelCache(NormalCache::new_(2, 4096)), 2);
    Batch b = batch(2, 2);
    b.seqs[0]->normal_cache()[0] = filled(600, 1);
    b.seqs[1]->normal_cache()[0] = filled(600, 2);
    normal_cache_clone_in(p, b.seqs, false);
    auto layers = p.model.normal();
    const NormalLayer& l0 = *layers->caches[0].as_normal();
    EXPECT_EQ(l0.k.data->dims(), (std::vector<std::size_t>{2, 2, 1024, 2}));
    EXPECT_EQ(l0.k.current_seq_len, 600u);
    EXPECT_EQ(l0.v.capacity_seq_len, 1024u);
    EXPECT_EQ(l0.k.data->narrow(0, 1, 1).narrow(2, 599, 1).flatten_all().to_vec<float>(), std::vector<float>(4, 2));
    // Layer 1 had no cache in either sequence: the model's own layer, emptied.
    EXPECT_FALSE(layers->caches[1].current_k());
    // The sequences still hold their own caches.
    EXPECT_EQ(layer_of(*b.seqs[0], 0).current_seq_len(), 600u);
}

TEST(NormalCacheManager, CopyInRefusesBatchesThatDoNotLineUp) {
    struct Case {
        std::string name;
        std::function<void(Batch&)> setup;
        std::string error;
    };
    const Case cases[] = {
        {"a later sequence lacks the layer",
         [](Batch& b) { b.seqs[0]->normal_cache()[0] = filled(3, 1); },
         "kv-cache: the cache of sequence 1 for layer 0 does not line up with sequence 0's"},
        {"the first sequence lacks the layer",
         [](Batch& b) { b.seqs[1]->normal_cache()[0] = filled(3, 1); },
         "kv-cache: sequence 1 has a cache for layer 0 that sequence 0 lacks"},
        {"different lengths",
         [](Batch& b) {
             b.seqs[0]->normal_cache()[0] = filled(3, 1);
             b.seqs[1]->normal_cache()[0] = filled(4, 1);
         },
         "kv-cache: the cache of sequence 1 for layer 0 does not line up with sequence 0's"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CachePipeline p(ModelCache(NormalCache::new_(1, 4096)), 1);
        const Tensor t = tensor::ones({1, 2, 5, 2});
        p.model.normal()->caches[0].append(t, t);
        Batch b = batch(2, 1);
        c.setup(b);
        EXPECT_EQ(error_of([&] { normal_cache_clone_in(p, b.seqs, false); }), c.error);
        // The model cache is as it was.
        EXPECT_EQ(p.model.normal()->caches[0].current_seq_len(), 5u);
    }
    CachePipeline p(ModelCache(NormalCache::new_(1, 4096)), 1);
    std::vector<Sequence*> none;
    EXPECT_EQ(error_of([&] { normal_cache_clone_in(p, none, false); }), "kv-cache: copy-in of an empty batch");
}

TEST(NormalCacheManager, CopyOutHandsOutViewsAndSharedLayers) {
    auto cache = NormalCache::from_layer_types(
        {{LayerCacheKind::Tag::FullAttention, 4096}, {LayerCacheKind::Tag::FullAttention, 4096}, {LayerCacheKind::Tag::Shared, 0}});
    CachePipeline p(ModelCache(cache), 3);
    const Tensor t = tensor::randn({2, 8, 37, 4}, 0.0, 1.0);
    p.model.normal()->caches[0].append(t, t);
    Batch b = batch(2, 3);
    b.seqs[1]->normal_cache()[1] = filled(3, 5);
    normal_cache_clone_out(p, b.seqs, false);
    for (std::size_t i = 0; i < 2; ++i) {
        const NormalLayer& l0 = *layer_of(*b.seqs[i], 0).as_normal();
        EXPECT_EQ(l0.k.data->dims(), (std::vector<std::size_t>{1, 8, 512, 4}));
        EXPECT_EQ(l0.k.current_seq_len, 37u);
        EXPECT_EQ(l0.v.capacity_seq_len, 512u);
        EXPECT_TRUE(l0.k.data->shares_storage(*p.model.normal()->caches[0].as_normal()->k.data));
        EXPECT_EQ(layer_of(*b.seqs[i], 2).as_shared()->owner_layer, 0u);
    }
    // A model layer that never received keys leaves the sequences' entries alone.
    EXPECT_FALSE(b.seqs[0]->normal_cache()[1]);
    EXPECT_EQ(layer_of(*b.seqs[1], 1).current_seq_len(), 3u);
}

TEST(NormalCacheManager, ResetEmptiesOrPreallocates) {
    auto make = [] {
        return NormalCache::from_layer_types({{LayerCacheKind::Tag::FullAttention, 4096},
                                              {LayerCacheKind::Tag::SlidingAttention, 300},
                                              {LayerCacheKind::Tag::Shared, 0},
                                              {LayerCacheKind::Tag::FullAttention, 2048}});
    };
    const Tensor t = tensor::ones({1, 2, 4, 2});
    struct Case {
        std::string name;
        std::optional<std::size_t> prealloc_layers;  // per sequence; none: no preallocated cache
        bool use_preallocated;
        std::vector<std::size_t> capacities;  // of layers 0 and 3; 0 when emptied without buffer
    };
    const Case cases[] = {
        {"not preallocated", 4, false, {0, 0}},
        {"a sequence without preallocated caches", std::nullopt, true, {0, 0}},
        {"preallocated", 4, true, {1024, 1024}},
        {"a short preallocated list", 1, true, {1024, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CachePipeline p(ModelCache(make()), 4);
        for (KvCache& l : p.model.normal()->caches)
            if (!l.as_shared()) l.append(t, t);
        Batch b = batch(3, 4, c.prealloc_layers, 8, 1024);
        normal_cache_reset(p, b.seqs, c.use_preallocated);
        auto layers = p.model.normal();
        for (std::size_t idx : {0u, 3u}) {
            const NormalLayer& n = *layers->caches[idx].as_normal();
            const std::size_t want = c.capacities[idx == 0 ? 0 : 1];
            EXPECT_EQ(n.k.current_seq_len, 0u);
            EXPECT_EQ(n.k.max_seq_len, idx == 0 ? 4096u : 2048u);
            if (want == 0) {
                EXPECT_FALSE(n.k.data);
                continue;
            }
            EXPECT_EQ(n.k.data->dims(), (std::vector<std::size_t>{3, 8, 1024, 2}));
            EXPECT_EQ(n.v.capacity_seq_len, want);
        }
        const RotatingLayer& r = *layers->caches[1].as_rotating();
        EXPECT_FALSE(r.k.data);
        EXPECT_EQ(r.k.max_seq_len, 300u);
        EXPECT_EQ(r.k.capacity_seq_len, 300u);
        EXPECT_EQ(layers->caches[2].as_shared()->owner_layer, 0u);
    }
}

TEST(NormalCacheManager, ResetRefusesLayersTheMapperDoesNotPlace) {
    CachePipeline p(ModelCache(NormalCache::new_(4, 4096)), 4);
    p.mapper = std::make_unique<device_map::LayerDeviceMapper>(
        std::vector<tensor::Device>{tensor::Device::cpu(), tensor::Device::cpu()}, tensor::Device::cpu());
    Batch b = batch(1, 4, 4);
    EXPECT_EQ(error_of([&] { normal_cache_reset(p, b.seqs, true); }), "Internal bug, layer out of range!");
    p.mapper = std::make_unique<device_map::DummyDeviceMapper>();
    normal_cache_reset(p, b.seqs, true);
    EXPECT_EQ(p.model.normal()->caches[3].as_normal()->k.data->dims(), (std::vector<std::size_t>{1, 2, 8, 2}));
}

TEST(FullCacheManager, CopyInOutResetAndScalings) {
    CachePipeline p(ModelCache(FullCache(2, true)), 2);
    p.metadata_->is_xlora = true;
    Batch b = batch(3, 2, std::nullopt, 2, 8, true);
    for (Sequence* s : b.seqs) {
        s->cache()[0] = KvPair{tensor::ones({1, 2, 3, 2}), tensor::ones({1, 2, 3, 2})};
        (*s->xlora_cache())[1] = KvPair{tensor::ones({1, 2, 3, 2}), tensor::ones({1, 2, 3, 2})};
    }
    b.seqs[0]->xlora_scalings() = tensor::full(3.0, {1});
    b.seqs[1]->cache()[1] = KvPair{tensor::ones({1, 2, 3, 2}), tensor::ones({1, 2, 3, 2})};
    // Layer 1 is held by one sequence of three: refused.
    EXPECT_EQ(error_of([&] { full_cache_clone_in(p, b.seqs); }), "kv-cache: 2 of 3 sequences have no cache for layer 1");
    b.seqs[1]->cache()[1].reset();
    full_cache_clone_in(p, b.seqs);
    FullCache& full = p.model.full();
    EXPECT_EQ((*FullCache::lock(full.cache))[0]->first.dim(0), 3u);
    EXPECT_FALSE((*FullCache::lock(full.cache))[1]);
    EXPECT_EQ((*full.xlora_lock())[1]->second.dim(0), 3u);
    EXPECT_TRUE(full.scalings_lock()->has_value());

    b.seqs[1]->xlora_scalings() = tensor::full(9.0, {1});
    full_cache_clone_out(p, b.seqs);
    for (Sequence* s : b.seqs) EXPECT_EQ(s->cache()[0]->first.dim(0), 1u);
    EXPECT_EQ(b.seqs[1]->xlora_scalings()->to_vec<float>(), std::vector<float>{9.0f});

    full_cache_reset(p, true);
    EXPECT_FALSE((*FullCache::lock(full.cache))[0]);
    EXPECT_FALSE((*full.xlora_lock())[1]);
    EXPECT_TRUE(full.scalings_lock()->has_value());
}

HybridCacheConfig hybrid_config() { return {{1, 0}, {2, 2}, 2, 3, 4096}; }

TEST(HybridCacheManager, SlotsAndAttentionRows) {
    CachePipeline p(ModelCache(new_shared_hybrid_cache(hybrid_config(), tensor::DType::F32, tensor::Device::cpu())), 2);
    Batch b = batch(3, 2);
    b.seqs[1]->set_recurrent_state_idx(3);
    for (std::size_t i = 0; i < 3; ++i) b.seqs[i]->normal_cache()[1] = filled(37, static_cast<float>(i));
    hybrid_cache_clone_in(p, b.seqs, false);
    {
        auto hc = p.model.hybrid_cache();
        EXPECT_EQ(hc->state_indices->to_vec<std::uint32_t>(), (std::vector<std::uint32_t>{0, 3, 1}));
        const KvCache& l = std::get<KvCache>(hc->layers[1]);
        EXPECT_EQ(l.current_k()->dims(), (std::vector<std::size_t>{3, 2, 37, 2}));
        EXPECT_EQ(l.capacity_seq_len(), 37u);
    }
    Batch out = batch(1, 0);
    out.seqs[0]->normal_cache().clear();
    {
        auto hc = p.model.hybrid_cache();
        const Tensor t = tensor::ones({1, 2, 37, 2});
        hc->layers[1] = KvCache::normal(4096);
        std::get<KvCache>(hc->layers[1]).append(t, t);
    }
    hybrid_cache_clone_out(p, out.seqs, false);
    ASSERT_EQ(out.seqs[0]->normal_cache().size(), 2u);
    EXPECT_FALSE(out.seqs[0]->normal_cache()[0]);
    const NormalLayer& n = *layer_of(*out.seqs[0], 1).as_normal();
    EXPECT_EQ(n.k.data->dims(), (std::vector<std::size_t>{1, 2, 37, 2}));
    EXPECT_EQ(n.k.capacity_seq_len, 37u);

    Batch reset_batch = batch(3, 2);
    const std::size_t slots[] = {4, 0, 7};
    for (std::size_t i = 0; i < 3; ++i) reset_batch.seqs[i]->set_recurrent_state_idx(slots[i]);
    hybrid_cache_reset(p, reset_batch.seqs, false);
    EXPECT_EQ(p.model.hybrid_cache()->state_indices->to_vec<std::uint32_t>(), (std::vector<std::uint32_t>{4, 0, 7}));
    reset_batch.seqs[1]->set_recurrent_state_idx(std::nullopt);
    hybrid_cache_reset(p, reset_batch.seqs, false);
    EXPECT_EQ(p.model.hybrid_cache()->state_indices->to_vec<std::uint32_t>(), (std::vector<std::uint32_t>{4, 0, 7}));
    std::vector<Sequence*> none;
    hybrid_cache_reset(p, none, false);
    EXPECT_EQ(p.model.hybrid_cache()->state_indices->elem_count(), 0u);
}

TEST(HybridCacheManager, CopyInRefusesMisalignedRowsBeforeTakingSlots) {
    CachePipeline p(ModelCache(new_shared_hybrid_cache(hybrid_config(), tensor::DType::F32, tensor::Device::cpu())), 2);
    Batch b = batch(2, 2);
    b.seqs[0]->normal_cache()[1] = filled(5, 1);
    EXPECT_EQ(error_of([&] { hybrid_cache_clone_in(p, b.seqs, false); }),
              "kv-cache: the cache of sequence 1 for layer 1 does not line up with sequence 0's");
    EXPECT_FALSE(b.seqs[0]->recurrent_state_idx());
    EXPECT_EQ(std::get<RecurrentStatePool>(p.model.hybrid_cache()->layers[0]).free_slots.size(), 4u);
    // Nothing cached for the batch: the model's attention layer does not keep the previous batch's keys.
    {
        auto hc = p.model.hybrid_cache();
        const Tensor t = tensor::ones({1, 2, 3, 2});
        std::get<KvCache>(hc->layers[1]).append(t, t);
    }
    b.seqs[0]->normal_cache()[1].reset();
    hybrid_cache_clone_in(p, b.seqs, false);
    EXPECT_FALSE(std::get<KvCache>(p.model.hybrid_cache()->layers[1]).current_k());
}

TEST(HybridCacheManager, AFailedSlotAllocationIsAnErrorAndRollsBack) {
    CachePipeline p(ModelCache(new_shared_hybrid_cache(hybrid_config(), tensor::DType::F32, tensor::Device::cpu())), 2);
    {
        // Two free slots left, and the pool cannot grow on a device that does not exist here.
        auto hc = p.model.hybrid_cache();
        auto& pool = std::get<RecurrentStatePool>(hc->layers[0]);
        pool.free_slots = {1, 0};
        pool.device = tensor::Device::cuda(0);
    }
    Batch b = batch(4, 2);
    b.seqs[3]->set_recurrent_state_idx(2);
    EXPECT_EQ(error_of([&] { hybrid_cache_clone_in(p, b.seqs, false); }),
              "Failed to allocate recurrent state slot for sequence 2, hybrid forward will fail for this batch.");
    EXPECT_FALSE(b.seqs[0]->recurrent_state_idx());
    EXPECT_FALSE(b.seqs[1]->recurrent_state_idx());
    EXPECT_EQ(b.seqs[3]->recurrent_state_idx(), 2u);
    EXPECT_FALSE(p.model.hybrid_cache()->state_indices);
    EXPECT_EQ(std::get<RecurrentStatePool>(p.model.hybrid_cache()->layers[0]).free_slots.size(), 2u);
}

// ---- batching is invisible to the model

struct TinyAttention {
    std::vector<Tensor> wq, wk, wv;  // per layer, [d, d]

    // x [b, t, d] through every layer of the locked cache; a head of size d.
    Tensor forward(NormalCache& cache, Tensor x) const {
        for (std::size_t l = 0; l < wq.size(); ++l) {
            const Tensor q = tensor::matmul(x, wq[l]).unsqueeze(1);
            const Tensor k = tensor::matmul(x, wk[l]).unsqueeze(1);
            const Tensor v = tensor::matmul(x, wv[l]).unsqueeze(1);
            auto [ks, vs] = cache.caches[l].append(k, v);
            const Tensor scores = tensor::mul(tensor::matmul(q, ks.transpose(2, 3).contiguous()),
                                              1.0 / std::sqrt(static_cast<double>(x.dim(2))));
            x = tensor::matmul(tensor::softmax_last_dim(scores), vs).squeeze(1);
        }
        return x;
    }
};

TEST(CacheManagers, BatchedStepsEqualSeparateSteps) {
    tensor::Generator gen(7);
    const std::size_t d = 4, layers = 2;
    TinyAttention model;
    for (std::size_t l = 0; l < layers; ++l) {
        model.wq.push_back(tensor::randn({d, d}, 0.0, 0.5, tensor::DType::F32, &gen));
        model.wk.push_back(tensor::randn({d, d}, 0.0, 0.5, tensor::DType::F32, &gen));
        model.wv.push_back(tensor::randn({d, d}, 0.0, 0.5, tensor::DType::F32, &gen));
    }
    // Inputs of sequences A and B for three steps: a prompt of 3, then one token each.
    std::vector<std::vector<Tensor>> inputs(2);
    for (auto& seq : inputs) {
        seq.push_back(tensor::randn({1, 3, d}, 0.0, 1.0, tensor::DType::F32, &gen));
        seq.push_back(tensor::randn({1, 1, d}, 0.0, 1.0, tensor::DType::F32, &gen));
        seq.push_back(tensor::randn({1, 1, d}, 0.0, 1.0, tensor::DType::F32, &gen));
    }

    auto run = [&](bool batched, std::optional<std::size_t> window) {
        CachePipeline p(ModelCache(NormalCache::new_sliding(layers, 4096, window)), layers);
        Batch b = batch(2, layers);
        std::vector<std::vector<Tensor>> outputs(2);
        for (std::size_t step = 0; step < 3; ++step) {
            std::vector<std::vector<Sequence*>> groups;
            if (batched) groups = {b.seqs};
            else groups = {{b.seqs[0]}, {b.seqs[1]}};
            for (auto& group : groups) {
                if (step == 0) normal_cache_reset(p, group, false);
                else normal_cache_clone_in(p, group, false);
                std::vector<Tensor> xs;
                for (Sequence* s : group) xs.push_back(inputs[s->id()][step]);
                const Tensor y = model.forward(*p.model.normal(), tensor::cat(xs, 0));
                normal_cache_clone_out(p, group, false);
                for (std::size_t i = 0; i < group.size(); ++i)
                    outputs[group[i]->id()].push_back(y.narrow(0, i, 1).contiguous());
            }
        }
        std::vector<std::vector<float>> keys;
        for (Sequence* s : b.seqs)
            for (std::size_t l = 0; l < layers; ++l) {
                keys.push_back(layer_of(*s, l).current_k()->contiguous().to_vec<float>());
                keys.push_back(layer_of(*s, l).current_v()->contiguous().to_vec<float>());
            }
        return std::make_pair(outputs, keys);
    };
    // Growing caches, and sliding windows of 4 that the five positions overflow.
    for (const std::optional<std::size_t> window : {std::optional<std::size_t>{}, std::optional<std::size_t>{4}}) {
        SCOPED_TRACE(window ? "sliding" : "growing");
        const auto [separate_out, separate_kv] = run(false, window);
        const auto [batched_out, batched_kv] = run(true, window);
        EXPECT_EQ(separate_kv, batched_kv);
        for (std::size_t s = 0; s < 2; ++s)
            for (std::size_t step = 0; step < 3; ++step) {
                const auto a = separate_out[s][step].to_vec<float>();
                const auto b = batched_out[s][step].to_vec<float>();
                ASSERT_EQ(a.size(), b.size());
                for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-6) << s << " " << step;
            }
        ASSERT_EQ(separate_kv.size(), 8u);
        EXPECT_EQ(separate_kv[0].size(), (window ? 4u : 5u) * d);
    }
}

}  // namespace
}  // namespace velto_nimbrel_core::kv_cache
