#include "velto-nimbrel-core/pipeline/testing/tiny_model.hpp"

#include "platform/runtime/channel.hpp"
#include "platform/tensor/safetensors.hpp"
#include "velto-nimbrel-core/pipeline/sampling.hpp"
#include "velto-nimbrel-core/prefix_cacher.hpp"
#include "velto-nimbrel-core/sequence.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <random>
#include <sstream>

namespace velto_nimbrel_core::pipeline::testing {

namespace fs = std::filesystem;

TinyMixer::TinyMixer(const velto_nimbrel_quant::ShardedWeights& vb) {
    const auto read = [&](const char* name) {
        return vb.get_unchecked_dtype(name, tensor::DType::F32).contiguous().to_vec<float>();
    };
    embed_ = read("model.embed_tokens.weight");
    norm_ = read("model.norm.weight");
    head_ = read("lm_head.weight");
}

tensor::Tensor TinyMixer::logits(const tensor::Tensor& input_ids, kv_cache::KvCache& cache) const {
    const auto [b, w] = input_ids.dims2();
    const std::vector<std::uint32_t> ids = input_ids.to_vec<std::uint32_t>();
    std::vector<float> emb(b * w * kDim);
    for (std::size_t i = 0; i < b * w; ++i) std::copy_n(embed_.begin() + ids[i] * kDim, kDim, emb.begin() + i * kDim);
    const tensor::Tensor e = tensor::from_vector(emb, {b, 1, w, kDim});
    const tensor::Tensor k = cache.append(e, e).first;
    const std::size_t total = k.dims()[2];
    const std::vector<float> kv = k.contiguous().to_vec<float>();
    std::vector<float> logits(b * w * kVocab);
    for (std::size_t r = 0; r < b; ++r)
        for (std::size_t t = 0; t < w; ++t) {
            const std::size_t upto = total - w + t;
            std::vector<float> h(emb.begin() + (r * w + t) * kDim, emb.begin() + (r * w + t + 1) * kDim);
            float ss = 0;
            for (std::size_t d = 0; d < kDim; ++d) {
                float s = 0;
                for (std::size_t p = 0; p <= upto; ++p) s += kv[(r * total + p) * kDim + d];
                h[d] += s / static_cast<float>(upto + 1);
                ss += h[d] * h[d];
            }
            const float scale = 1.0f / std::sqrt(ss / kDim + 1e-6f);
            for (std::size_t o = 0; o < kVocab; ++o) {
                float acc = 0;
                for (std::size_t d = 0; d < kDim; ++d) acc += head_[o * kDim + d] * h[d] * scale * norm_[d];
                logits[(r * w + t) * kVocab + o] = acc;
            }
        }
    return tensor::from_vector(logits, {b, w, kVocab});
}

std::string tokenizer_json(std::size_t words) {
    std::ostringstream vocab;
    for (std::size_t i = 0; i < words; ++i) {
        const std::string word = i == 0 ? "<unk>" : i == 1 ? "<s>" : i == 2 ? "</s>" : "w" + std::to_string(i);
        vocab << (i ? ", " : "") << '"' << word << "\": " << i;
    }
    return R"({"version": "1.0", "truncation": null, "padding": null,
  "added_tokens": [
    {"id": 1, "content": "<s>", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
    {"id": 2, "content": "</s>", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true}],
  "normalizer": null, "pre_tokenizer": {"type": "Whitespace"}, "post_processor": null, "decoder": null,
  "model": {"type": "WordLevel", "vocab": {)" +
           vocab.str() + R"(}, "unk_token": "<unk>"}})";
}

std::map<std::string, tensor::Tensor> tiny_weights(unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> n(0.f, 1.f);
    const auto random = [&](std::vector<std::size_t> shape) {
        std::size_t count = 1;
        for (std::size_t d : shape) count *= d;
        std::vector<float> v(count);
        for (float& x : v) x = n(rng);
        return tensor::from_vector(v, tensor::Shape(shape));
    };
    return {{"model.embed_tokens.weight", random({kVocab, kDim})},
            {"model.norm.weight", random({kDim})},
            {"lm_head.weight", random({kVocab, kDim})}};
}

std::optional<std::vector<std::vector<std::uint32_t>>> torch_greedy(const fs::path& weights,
                                                                     const std::vector<std::vector<std::uint32_t>>& prompts,
                                                                     int steps) {
    const std::string python = pv_testing::system_python();
    if (python.empty() || std::system((python + " -c 'import torch' >/dev/null 2>&1").c_str()) != 0) return std::nullopt;
    pv_testing::TempDir dir;
    std::string list = "[";
    for (const auto& p : prompts) {
        list += "[";
        for (std::uint32_t t : p) list += std::to_string(t) + ",";
        list += "],";
    }
    list += "]";
    const std::string script = R"PY(
import json, struct, sys, torch
path = sys.argv[1]
if path.endswith(".safetensors"):
    raw = open(path, "rb").read()
    n = struct.unpack("<Q", raw[:8])[0]
    h = json.loads(raw[8:8 + n])
    w = {}
    for k, v in h.items():
        if k == "__metadata__": continue
        b, e = v["data_offsets"]
        w[k] = torch.frombuffer(bytearray(raw[8 + n + b:8 + n + e]), dtype=torch.float32).reshape(v["shape"])
else:
    w = torch.load(path)
E, N, H = w["model.embed_tokens.weight"], w["model.norm.weight"], w["lm_head.weight"]
out = []
for toks in )PY" + list + R"PY(:
    toks = list(toks)
    for _ in range()PY" + std::to_string(steps) + R"PY():
        e = E[torch.tensor(toks)]
        h = e[-1] + e.mean(0)
        h = h * torch.rsqrt(h.pow(2).mean() + 1e-6) * N
        toks.append(int(torch.argmax(H @ h)))
    out.append(toks)
print(json.dumps(out))
)PY";
    pv_testing::write_text(dir / "ref.py", script);
    const std::string cmd =
        python + " " + (dir / "ref.py").string() + " " + weights.string() + " > " + (dir / "out.json").string();
    if (std::system(cmd.c_str()) != 0) return std::nullopt;
    const std::string text = pv_testing::read_text(dir / "out.json");
    std::vector<std::vector<std::uint32_t>> out;
    std::vector<std::uint32_t> row;
    std::string num;
    int depth = 0;
    for (char c : text) {
        if (c == '[') ++depth;
        if (std::isdigit(static_cast<unsigned char>(c)))
            num += c;
        else if (!num.empty())
            row.push_back(static_cast<std::uint32_t>(std::stoul(num))), num.clear();
        if (c == ']' && depth-- == 2) out.push_back(std::move(row)), row.clear();
    }
    return out;
}

namespace {

std::unique_ptr<Sequence> make_sequence(std::vector<std::uint32_t> prompt, const Pipeline& p, std::size_t id,
                                        ResponseSender tx, std::shared_ptr<SequenceGroup> group) {
    SequenceParams s;
    s.tokens = std::move(prompt);
    s.prompt = "prompt";
    s.id = id;
    s.layers = kLayers;
    s.response_sender = std::move(tx);
    s.sampler = std::make_shared<const Sampler>(Sampler::create({.tokenizer = p.tokenizer()}));
    s.group = std::move(group);
    s.max_len = 64;
    auto seq = std::make_unique<Sequence>(std::move(s));
    seq->set_state(SequenceState::running_completion());
    return seq;
}

}  // namespace

std::vector<std::vector<std::uint32_t>> decode(Pipeline& p, const std::vector<std::vector<std::uint32_t>>& prompts) {
    auto [tx, rx] = runtime::channel<Response>(256);
    auto group = std::make_shared<SequenceGroup>(prompts.size(), std::nullopt, false, false);
    std::vector<std::unique_ptr<Sequence>> owned;
    std::vector<Sequence*> seqs;
    for (std::size_t i = 0; i < prompts.size(); ++i) {
        owned.push_back(make_sequence(prompts[i], p, i, tx, group));
        seqs.push_back(owned.back().get());
    }
    PrefixCacher cacher(16, true, false);
    for (int step = 0; step < 8; ++step) {
        if (step == 0)
            p.step(seqs, true, false, cacher, true, make_sampling_rng(1),
                   DefaultCacheOps{CacheOp::reset(true, false), CacheOp::copy_out()});
        else
            p.step(seqs, false, false, cacher, true, make_sampling_rng(1),
                   DefaultCacheOps{CacheOp::copy_in(), CacheOp::copy_out()});
    }
    std::vector<std::vector<std::uint32_t>> out;
    for (Sequence* s : seqs) out.push_back(s->tokens());
    return out;
}

TinyRepoTest::TinyRepoTest() {
    env_.set("HF_HUB_CACHE", (dir_ / "cache").string());
    env_.set("HF_HOME", (dir_ / "home").string());
    env_.set("HF_TOKEN", std::nullopt);
    env_.set("NIMBREL_NO_MMAP", std::nullopt);
    env_.set("__NIMBREL_DAEMON_INTERNAL", std::nullopt);
}

void TinyRepoTest::make_repo(std::string_view id, std::string_view config_json, unsigned seed) {
    repo_ = dir_ / "repos" / fs::path(std::string(id));
    seed_ = seed;
    fs::create_directories(repo_);
    pv_testing::write_text(repo_ / "config.json", std::string(config_json));
    pv_testing::write_text(repo_ / "tokenizer.json", tokenizer_json());
    pv_testing::write_text(repo_ / "tokenizer_config.json", R"({"bos_token": "<s>", "chat_template": "{{ x }}"})");
    pv_testing::write_text(repo_ / "generation_config.json", R"({"eos_token_id": 2, "temperature": 0.7})");
    tensor::save_safetensors(tiny_weights(seed), repo_ / "model.safetensors");
}

normal::LocalModelPaths TinyRepoTest::local() const {
    normal::LocalModelPaths p;
    p.tokenizer_filename = repo_ / "tokenizer.json";
    p.config_filename = repo_ / "config.json";
    p.template_filename = repo_ / "tokenizer_config.json";
    p.filenames = {repo_ / "model.safetensors"};
    p.gen_conf = repo_ / "generation_config.json";
    return p;
}

}  // namespace velto_nimbrel_core::pipeline::testing
