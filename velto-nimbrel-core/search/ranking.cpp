#include "velto-nimbrel-core/search/ranking.hpp"

#include "platform/base/error.hpp"

#include <algorithm>
#include <cmath>
#include <map>

namespace velto_nimbrel_core {

namespace {

std::string trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

struct Chunk {
    std::string document;
    std::string text;
    std::uint64_t token_count;
    std::size_t result_index;
};

float cosine(const std::vector<float>& q, const std::vector<float>& c) {
    if (c.empty()) return 0.f;
    double dot = 0, nq = 0, nc = 0;
    for (std::size_t i = 0; i < std::min(q.size(), c.size()); ++i) dot += double(q[i]) * double(c[i]);
    for (float v : q) nq += double(v) * double(v);
    for (float v : c) nc += double(v) * double(v);
    if (nq == 0 || nc == 0) return 0.f;
    return static_cast<float>(dot / (std::sqrt(nq) * std::sqrt(nc)));
}

}  // namespace

ErasedInputs make_embedding_inputs(std::vector<std::vector<std::uint32_t>> tokens, const tensor::Device& device,
                                   bool causal) {
    return ErasedInputs::of(EmbeddingStepInputs{std::move(tokens), device, causal});
}

std::vector<std::vector<float>> embed_texts(const engine::SearchEmbedder& model, const std::vector<std::string>& texts) {
    std::vector<std::vector<float>> out(texts.size());
    if (texts.empty()) return out;
    std::map<std::size_t, std::vector<std::size_t>> by_length;
    std::vector<std::vector<std::uint32_t>> ids(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        ids[i] = model.tokenizer->encode_ids(texts[i], true);
        by_length[ids[i].size()].push_back(i);
    }
    for (const auto& [len, group] : by_length) {
        (void)len;
        for (std::size_t start = 0; start < group.size(); start += 8) {
            const std::size_t end = std::min(group.size(), start + 8);
            std::vector<std::vector<std::uint32_t>> rows;
            for (std::size_t k = start; k < end; ++k) rows.push_back(ids[group[k]]);
            const ErasedInputs inputs = make_embedding_inputs(std::move(rows), model.device, false);
            ForwardResult result;
            {
                auto p = model.pipeline->lock();
                result = p->run_forward(inputs, false);
            }
            const auto* emb = std::get_if<EmbeddingsResult>(&result);
            if (!emb) throw base::Error("Embedding pipeline returned non-embedding output");
            const tensor::Tensor t = emb->embeddings.to_dtype(tensor::DType::F32).to_device(tensor::Device::cpu());
            const std::vector<float> flat = t.contiguous().to_vec<float>();
            const std::size_t batch = end - start;
            const std::size_t dim = batch ? flat.size() / batch : 0;
            for (std::size_t k = 0; k < batch; ++k)
                out[group[start + k]].assign(flat.begin() + static_cast<std::ptrdiff_t>(k * dim),
                                             flat.begin() + static_cast<std::ptrdiff_t>((k + 1) * dim));
        }
    }
    return out;
}

std::vector<RankedChunk> rank_search_results(const std::string& query, const std::vector<SearchHit>& hits,
                                             const engine::SearchEmbedder& model) {
    if (hits.empty()) return {};
    const auto q = embed_texts(model, {"task: search result | query: " + trim(query)});
    if (q.empty()) throw base::Error("Failed to generate embedding for search query");
    const tokenizers::Tokenizer& tok = *model.tokenizer;
    const std::size_t m = model.max_seq_len;
    std::vector<Chunk> chunks;
    for (std::size_t r = 0; r < hits.size(); ++r) {
        std::string title = trim(hits[r].title);
        if (title.empty()) title = "none";
        const std::string content = trim(hits[r].content);
        if (content.empty()) continue;
        const std::string prefix = "title: " + title + " | text: ";
        const std::size_t p = tok.encode_ids(prefix, true).size();
        if (m <= p) {
            chunks.push_back({prefix + content, content, tok.encode_ids(content, false).size(), r});
            continue;
        }
        const std::size_t room = m - p;
        const tokenizers::Encoding enc = tok.encode(content, false);
        const auto& offsets = enc.offsets;
        const std::size_t n = offsets.size();
        std::size_t s = 0;
        while (s < n) {
            std::size_t e = std::min(s + room, n);
            bool accepted = false;
            while (e > s) {
                const std::size_t from = offsets[s].start, to = offsets[e - 1].end;
                const std::string text = from < to && to <= content.size() ? trim(content.substr(from, to - from)) : "";
                if (text.empty()) {
                    --e;
                    continue;
                }
                std::string doc = prefix + text;
                if (tok.encode_ids(doc, true).size() <= m) {
                    chunks.push_back({std::move(doc), text, e - s, r});
                    s = e;
                    accepted = true;
                    break;
                }
                --e;
            }
            if (!accepted) {
                const std::size_t from = offsets[s].start, to = offsets[s].end;
                const std::string text = from < to && to <= content.size() ? trim(content.substr(from, to - from)) : "";
                if (!text.empty()) chunks.push_back({prefix + text, text, 1, r});
                s += 1;
            }
        }
    }
    std::vector<std::string> documents;
    for (const Chunk& c : chunks) documents.push_back(c.document);
    const auto embeddings = embed_texts(model, documents);
    std::vector<RankedChunk> out;
    for (std::size_t i = 0; i < chunks.size(); ++i)
        out.push_back({chunks[i].text, chunks[i].result_index, chunks[i].token_count, cosine(q[0], embeddings[i])});
    std::stable_sort(out.begin(), out.end(), [](const RankedChunk& a, const RankedChunk& b) { return a.score > b.score; });
    return out;
}

}  // namespace velto_nimbrel_core
