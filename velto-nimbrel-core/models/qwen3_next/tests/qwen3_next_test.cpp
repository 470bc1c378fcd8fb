#include "velto-nimbrel-core/models/qwen3_next/model.hpp"
#include "velto-nimbrel-core/models/qwen2/tests/decoder_test_support.hpp"

#include "platform/base/error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace velto_nimbrel_core::models::qwen3_next {
namespace {

using namespace models::testing;

constexpr std::size_t kVocab = 40, kHidden = 32, kLayers = 2, kHeads = 4, kKv = 2, kHeadDim = 8, kNk = 2, kNv = 4,
                      kHk = 4, kHv = 4, kK = 4, kExperts = 4, kMoeInter = 12, kShared = 16;
const std::vector<std::uint32_t> kIds{3, 17, 39, 5, 9, 30, 11, 2, 37, 21};

std::string config_json(bool fused_experts) {
    (void)fused_experts;
    return fmt::format(R"({{"architectures": ["Qwen3NextForCausalLM"], "vocab_size": {}, "hidden_size": {},
        "intermediate_size": 64, "num_hidden_layers": {}, "num_attention_heads": {}, "num_key_value_heads": {},
        "hidden_act": "silu", "max_position_embeddings": 64, "rms_norm_eps": 1e-6, "rope_theta": 10000.0,
        "head_dim": {}, "partial_rotary_factor": 0.5, "linear_conv_kernel_dim": {}, "linear_key_head_dim": {},
        "linear_value_head_dim": {}, "linear_num_key_heads": {}, "linear_num_value_heads": {},
        "decoder_sparse_step": 1, "moe_intermediate_size": {}, "shared_expert_intermediate_size": {},
        "num_experts_per_tok": 2, "num_experts": {}, "norm_topk_prob": true, "full_attention_interval": 2}})",
                       kVocab, kHidden, kLayers, kHeads, kKv, kHeadDim, kK, kHk, kHv, kNk, kNv, kMoeInter, kShared,
                       kExperts);
}

TensorSpecs specs(bool fused_experts) {
    const std::size_t kd = kNk * kHk, vd = kNv * kHv;
    TensorSpecs s{{"model.embed_tokens.weight", {kVocab, kHidden}}, {"model.norm.weight", {kHidden}}};
    for (std::size_t l = 0; l < kLayers; ++l) {
        const std::string p = fmt::format("model.layers.{}.", l);
        if (l == 0) {
            s.push_back({p + "linear_attn.in_proj_qkvz.weight", {2 * kd + 2 * vd, kHidden}});
            s.push_back({p + "linear_attn.in_proj_ba.weight", {2 * kNv, kHidden}});
            s.push_back({p + "linear_attn.conv1d.weight", {2 * kd + vd, 1, kK}});
            s.push_back({p + "linear_attn.dt_bias", {kNv}});
            s.push_back({p + "linear_attn.A_log", {kNv}});
            s.push_back({p + "linear_attn.norm.weight", {kHv}});
            s.push_back({p + "linear_attn.out_proj.weight", {kHidden, vd}});
        } else {
            s.push_back({p + "self_attn.q_proj.weight", {2 * kHeads * kHeadDim, kHidden}});
            s.push_back({p + "self_attn.k_proj.weight", {kKv * kHeadDim, kHidden}});
            s.push_back({p + "self_attn.v_proj.weight", {kKv * kHeadDim, kHidden}});
            s.push_back({p + "self_attn.o_proj.weight", {kHidden, kHeads * kHeadDim}});
            s.push_back({p + "self_attn.q_norm.weight", {kHeadDim}});
            s.push_back({p + "self_attn.k_norm.weight", {kHeadDim}});
        }
        s.push_back({p + "input_layernorm.weight", {kHidden}});
        s.push_back({p + "post_attention_layernorm.weight", {kHidden}});
        s.push_back({p + "mlp.gate.weight", {kExperts, kHidden}});
        s.push_back({p + "mlp.shared_expert_gate.weight", {1, kHidden}});
        s.push_back({p + "mlp.shared_expert.gate_proj.weight", {kShared, kHidden}});
        s.push_back({p + "mlp.shared_expert.up_proj.weight", {kShared, kHidden}});
        s.push_back({p + "mlp.shared_expert.down_proj.weight", {kHidden, kShared}});
        if (fused_experts) {
            s.push_back({p + "mlp.experts.gate_up_proj", {kExperts, kHidden, 2 * kMoeInter}});
            s.push_back({p + "mlp.experts.down_proj", {kExperts, kMoeInter, kHidden}});
        } else {
            for (std::size_t e = 0; e < kExperts; ++e) {
                const std::string x = fmt::format("{}mlp.experts.{}.", p, e);
                s.push_back({x + "gate_proj.weight", {kMoeInter, kHidden}});
                s.push_back({x + "up_proj.weight", {kMoeInter, kHidden}});
                s.push_back({x + "down_proj.weight", {kHidden, kMoeInter}});
            }
        }
    }
    return s;
}

// Norm weights are stored as offsets from 1 in this family.
std::map<std::string, Tensor> tensors(bool fused, std::uint64_t seed) {
    auto t = random_tensors(specs(fused), seed);
    for (auto& [k, v] : t)
        if (k.find("norm.weight") != std::string::npos && k.find("linear_attn") == std::string::npos) v = v - 1.0;
    t["model.layers.0.linear_attn.conv1d.weight"] = tensor::mul(t["model.layers.0.linear_attn.conv1d.weight"], 4.0);
    return t;
}

TorchJob torch_job(const std::map<std::string, Tensor>& t, bool fused) {
    return {t, fmt::format(R"PY(
NH, KV, D, ROT, eps, nk, nv, hk, hv, K, E, TOPK, FUSED = {}, {}, {}, 4, 1e-6, {}, {}, {}, {}, {}, {}, 2, {}
def rms1(x, n): return rms(x, 1 + W(n), eps)
def gdn(x, P):
    hpk = nv // nk; kd, vd = nk * hk, nv * hv
    qkvz = (x @ W(P + 'in_proj_qkvz.weight').T).reshape(T, nk, -1)
    ba = (x @ W(P + 'in_proj_ba.weight').T).reshape(T, nk, -1)
    q, k = qkvz[..., :hk].reshape(T, kd), qkvz[..., hk:2 * hk].reshape(T, kd)
    v = qkvz[..., 2 * hk:2 * hk + hpk * hv].reshape(T, vd)
    z = qkvz[..., 2 * hk + hpk * hv:].reshape(T, nv, hv)
    b, a = ba[..., :hpk].reshape(T, nv), ba[..., hpk:].reshape(T, nv)
    u = torch.cat([q, k, v], -1)
    c = F.silu(F.conv1d(u.T[None], W(P + 'conv1d.weight'), groups=u.shape[-1], padding=K - 1)[0, :, :T].T)
    q = c[:, :kd].reshape(T, nk, hk).repeat_interleave(hpk, 1)
    k = c[:, kd:2 * kd].reshape(T, nk, hk).repeat_interleave(hpk, 1)
    v = c[:, 2 * kd:].reshape(T, nv, hv)
    q = q / torch.sqrt((q * q).sum(-1, keepdim=True) + 1e-6) / math.sqrt(hk)
    k = k / torch.sqrt((k * k).sum(-1, keepdim=True) + 1e-6)
    beta = torch.sigmoid(b)
    g = -torch.exp(W(P + 'A_log')) * F.softplus(a + W(P + 'dt_bias'))
    S = torch.zeros(nv, hk, hv)
    outs = []
    for t in range(T):
        S = S * torch.exp(g[t])[:, None, None]
        m = torch.einsum('hij,hi->hj', S, k[t])
        dd = (v[t] - m) * beta[t][:, None]
        S = S + k[t][:, :, None] * dd[:, None, :]
        outs.append(torch.einsum('hij,hi->hj', S, q[t]))
    oo = torch.stack(outs)
    y = oo * torch.rsqrt((oo * oo).mean(-1, keepdim=True) + eps) * W(P + 'norm.weight') * F.silu(z)
    return y.reshape(T, vd) @ W(P + 'out_proj.weight').T
def expert_mlp(m, e, h):
    if FUSED:
        gu = h @ W(m + 'experts.gate_up_proj')[e]
        I = gu.shape[-1] // 2
        return (F.silu(gu[:, :I]) * gu[:, I:]) @ W(m + 'experts.down_proj')[e]
    p = f'{{m}}experts.{{e}}.'
    return (F.silu(h @ W(p + 'gate_proj.weight').T) * (h @ W(p + 'up_proj.weight').T)) @ W(p + 'down_proj.weight').T
def moe(h, m):
    probs = (h @ W(m + 'gate.weight').T).softmax(-1)
    order = torch.sort(probs, dim=-1, descending=True, stable=True).indices[:, :TOPK]
    w = probs.gather(-1, order)
    w = w / w.sum(-1, keepdim=True)
    out = torch.zeros_like(h)
    for t in range(h.shape[0]):
        for j in range(TOPK):
            out[t] += w[t, j] * expert_mlp(m, int(order[t, j]), h[t:t + 1])[0]
    s = m + 'shared_expert.'
    shared = (F.silu(h @ W(s + 'gate_proj.weight').T) * (h @ W(s + 'up_proj.weight').T)) @ W(s + 'down_proj.weight').T
    return out + shared * torch.sigmoid(h @ W(m + 'shared_expert_gate.weight').T)
inv = inv_freq(10000.0, ROT)
x = W('model.embed_tokens.weight')[ids]
for l in range(2):
    p = f'model.layers.{{l}}.'
    h = rms1(x, p + 'input_layernorm.weight')
    if l == 0:
        x = x + gdn(h, p + 'linear_attn.')
    else:
        a = p + 'self_attn.'
        qg = (h @ W(a + 'q_proj.weight').T).reshape(T, NH, 2 * D)
        q, gate = qg[..., :D].transpose(0, 1), qg[..., D:].reshape(T, NH * D)
        k, v = heads(h @ W(a + 'k_proj.weight').T, KV), heads(h @ W(a + 'v_proj.weight').T, KV)
        q, k = rms1(q, a + 'q_norm.weight'), rms1(k, a + 'k_norm.weight')
        q, k = rope(q, inv, pos, ROT), rope(k, inv, pos, ROT)
        x = x + (unheads(attend(q, k, v)) * torch.sigmoid(gate)) @ W(a + 'o_proj.weight').T
    x = x + moe(rms1(x, p + 'post_attention_layernorm.weight'), p + 'mlp.')
x = rms1(x, 'model.norm.weight')
o['logits'] = x @ W('model.embed_tokens.weight').T
)PY", kHeads, kKv, kHeadDim, kNk, kNv, kHk, kHv, kK, kExperts, fused ? "True" : "False")};
}

// One sequence in slot `slot` of the hybrid cache, fed in the given steps.
Tensor run_hybrid(Qwen3NextModel& m, const std::vector<std::size_t>& steps) {
    {
        auto c = m.ends.cache->hybrid_cache();
        const auto slot = c->allocate_slot();
        EXPECT_TRUE(slot);
        c->set_state_indices(tensor::from_vector(std::vector<std::uint32_t>{static_cast<std::uint32_t>(*slot)}, Shape{1}));
    }
    return run_steps(m, kIds, steps);
}

TEST(Qwen3NextModel, LogitsMatchTorchForEverySchedule) {
    if (!velto_nimbrel_core::testing::have_torch()) GTEST_SKIP() << "python3-torch is not installed";
    const bool forms[] = {false, true};
    std::vector<std::unique_ptr<Checkpoint>> cks;
    std::vector<TorchJob> jobs;
    for (bool fused : forms) {
        cks.push_back(std::make_unique<Checkpoint>(tensors(fused, 37)));
        jobs.push_back(torch_job(cks.back()->tensors, fused));
    }
    const auto refs = run_torch_jobs(jobs, kIds);
    ASSERT_TRUE(refs);
    for (std::size_t n = 0; n < 2; ++n) {
        SCOPED_TRACE(forms[n] ? "fused experts" : "per-expert tensors");
        const Tensor& ref = (*refs)[n];
        const float scale = max_abs_diff(ref, tensor::zeros_like(ref));
        for (const auto& steps : std::vector<std::vector<std::size_t>>{
                 {6, 1, 1, 1, 1}, {3, 3, 1, 1, 1, 1}, std::vector<std::size_t>(10, 1)}) {
            auto m = qwen3_next_model_new(config_json(forms[n]), cks[n]->weights(DType::F32), LoadingMetadata{},
                                          AttentionImplementation::Eager);
            EXPECT_LE(max_abs_diff(run_hybrid(*m, steps), ref), 1e-4f * scale) << "first step " << steps.front();
            auto c = m->ends.cache->hybrid_cache();
            EXPECT_EQ(std::get<kv_cache::RecurrentStatePool>(c->layers[0]).seqlen_offsets[0], kIds.size());
        }
    }
}

TEST(Qwen3NextModel, SlotChecksAndConfigurationRefusals) {
    const Checkpoint ck(tensors(false, 2));
    auto m = qwen3_next_model_new(config_json(false), ck.weights(DType::F32), LoadingMetadata{},
                                  AttentionImplementation::Eager);
    EXPECT_EQ(m->kinds, (std::vector<std::uint8_t>{1, 0}));
    EXPECT_EQ(layer_kinds(8, 4), (std::vector<std::uint8_t>{1, 1, 1, 0, 1, 1, 1, 0}));
    const Tensor ids = tensor::from_vector(std::vector<std::uint32_t>{1, 2}, Shape{2, 1});
    auto expect_error = [&](const std::string& want) {
        try {
            m->forward(ids, {0, 0}, {{0, 1}, {0, 1}}, {1, 1}, nullptr, {});
            ADD_FAILURE() << "ran";
        } catch (const base::Error& e) {
            EXPECT_EQ(std::string(e.what()), want);
        }
    };
    expect_error("Hybrid recurrent state indices are required for linear-attention layers.");
    std::size_t a = 0, b = 0;
    {
        auto c = m->ends.cache->hybrid_cache();
        a = *c->allocate_slot();
        b = *c->allocate_slot();
        std::get<kv_cache::RecurrentStatePool>(c->layers[0]).seqlen_offsets[b] = 3;
        c->set_state_indices(tensor::from_vector(
            std::vector<std::uint32_t>{static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)}, Shape{2}));
    }
    expect_error("Hybrid recurrent seqlen offsets diverged within a batch for layer 0.");
    {
        auto c = m->ends.cache->hybrid_cache();
        c->set_state_indices(tensor::from_vector(std::vector<std::uint32_t>{}, Shape{0}));
    }
    expect_error("Hybrid recurrent state indices are empty.");

    std::string mlp_only = config_json(false);
    mlp_only.insert(mlp_only.size() - 1, R"(, "mlp_only_layers": [1])");
    std::vector<std::string> read;
    try {
        qwen3_next_model_new(mlp_only, recorded(specs(false), &read), LoadingMetadata{}, AttentionImplementation::Eager);
        ADD_FAILURE() << "built";
    } catch (const base::Error& e) {
        EXPECT_STREQ(e.what(), "Qwen3Next `mlp_only_layers` is not implemented yet in nimbrel.");
    }
    EXPECT_TRUE(read.empty());
    // lm_head, four attention projections, out_proj, and per layer 4 experts x 3 and the shared expert's 3.
    EXPECT_EQ(m->quantizable_layers().size(), 1 + 4 + 1 + kLayers * (3 * kExperts + 3));
}

}  // namespace
}  // namespace velto_nimbrel_core::models::qwen3_next
