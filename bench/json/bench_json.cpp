// Reading a config-shaped document of about 1 MB (and 4 MB, to show that the
// cost is linear in the size): our record reader, our tree parser and the
// stream entry against nlohmann-json's parse of the same text; and writing.
// One JSON line per case: our MB/s, the peer's MB/s and ours / peer's.
//
//     build/bench/json/bench_json

#include "platform/json/json.hpp"

#include "velto-nimbrel-core/utils/tekken.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Layer {
    std::string name;
    std::uint64_t hidden_size = 0;
    std::uint32_t heads = 0;
    double rope_theta = 0;
    float eps = 0;
    bool sliding = false;
    std::optional<std::string> activation;
    std::vector<double> scales;
    std::map<std::string, std::uint64_t> ids;
};
const json::Record<Layer>& json_description(const Layer*) {
    static const json::Record<Layer> r("Layer", {
        json::field("name", &Layer::name),
        json::field("hidden_size", &Layer::hidden_size),
        json::field("heads", &Layer::heads),
        json::field("rope_theta", &Layer::rope_theta),
        json::field("eps", &Layer::eps),
        json::field("sliding", &Layer::sliding).or_default(false),
        json::field("activation", &Layer::activation),
        json::field("scales", &Layer::scales),
        json::field("ids", &Layer::ids).or_default(),
    });
    return r;
}

struct Config {
    std::vector<std::string> architectures;
    std::string model_type;
    std::uint64_t vocab_size = 0;
    std::vector<Layer> layers;
};
const json::Record<Config>& json_description(const Config*) {
    static const json::Record<Config> r("Config", {
        json::field("architectures", &Config::architectures).or_default(),
        json::field("model_type", &Config::model_type),
        json::field("vocab_size", &Config::vocab_size),
        json::field("layers", &Config::layers),
    });
    return r;
}

std::string make_document(std::size_t target) {
    std::mt19937 rng(5);
    std::string out = R"({"architectures":["LlamaForCausalLM"],"model_type":"llama","vocab_size":128256,)"
                      R"("torch_dtype":"bfloat16","unused":{"note":"skipped \"value\"","deep":[[1,2],[3,{"x":null}]]},)"
                      "\n\"layers\": [\n";
    for (int i = 0; out.size() < target; ++i) {
        if (i > 0) out += ",\n";
        out += "  {\"name\": \"model.layers." + std::to_string(i) + ".self_attn\", \"hidden_size\": " +
               std::to_string(4096 + i) + ", \"heads\": 32, \"rope_theta\": 500000.0, \"eps\": 1e-05, " +
               "\"sliding\": " + (i % 2 ? "true" : "false") + ", \"activation\": " +
               (i % 3 ? "\"silu\"" : "null") + ", \"comment\": \"layer \\u00e9t\\u00e9 " + std::to_string(i) +
               "\", \"scales\": [";
        for (int j = 0; j < 8; ++j) {
            if (j > 0) out += ", ";
            out += std::to_string(std::uniform_real_distribution<double>(-4, 4)(rng));
        }
        out += "], \"ids\": {\"bos\": 1, \"eos\": 2, \"pad\": " + std::to_string(rng() % 100000) + "}}";
    }
    out += "\n]}\n";
    return out;
}

template <class F> double seconds_per_run(F&& f) {
    using clock = std::chrono::steady_clock;
    // Enough repetitions for about half a second, best of three rounds.
    int reps = 1;
    for (;;) {
        const auto t0 = clock::now();
        for (int i = 0; i < reps; ++i) f();
        const double s = std::chrono::duration<double>(clock::now() - t0).count();
        if (s > 0.15) break;
        reps *= 2;
    }
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
        const auto t0 = clock::now();
        for (int i = 0; i < reps; ++i) f();
        best = std::min(best, std::chrono::duration<double>(clock::now() - t0).count() / reps);
    }
    return best;
}

void report(const char* name, std::size_t bytes, double ours_s, double peer_s, const char* peer) {
    const double mb = static_cast<double>(bytes) / 1e6;
    std::printf("{\"case\":\"%s\",\"bytes\":%zu,\"ours_mb_s\":%.1f,\"peer\":\"%s\",\"peer_mb_s\":%.1f,"
                "\"ratio\":%.2f}\n",
                name, bytes, mb / ours_s, peer, mb / peer_s, peer_s / ours_s);
}

volatile std::size_t sink;

// A tekken.json of 131,072 vocabulary entries (base64 bytes and the text
// that readers skip) and 1,000 special tokens.
std::string make_tekken() {
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out = R"({"config": {"pattern": "[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+|\\s+", )"
                      R"("default_vocab_size": 132072, "default_num_special_tokens": 1000, "version": "v7"}, "vocab": [)";
    std::uint32_t state = 12345;
    for (int rank = 0; rank < 131072; ++rank) {
        if (rank > 0) out += ", ";
        std::string b64;
        const int len = 4 + static_cast<int>(state % 3) * 4;
        for (int i = 0; i < len; ++i) {
            state = state * 1664525u + 1013904223u;
            b64 += kAlphabet[(state >> 16) % 64];
        }
        out += "{\"rank\": " + std::to_string(rank) + ", \"token_bytes\": \"" + b64 + "\", \"token_str\": \"t" +
               std::to_string(rank) + "\"}";
    }
    out += R"(], "special_tokens": [)";
    for (int rank = 0; rank < 1000; ++rank) {
        if (rank > 0) out += ", ";
        out += "{\"rank\": " + std::to_string(rank) + ", \"token_str\": \"<SPECIAL_" + std::to_string(rank) +
               ">\", \"is_control\": true}";
    }
    out += "]}\n";
    return out;
}

}  // namespace

int main() {
    for (const std::size_t size : {std::size_t{1} << 20, std::size_t{4} << 20}) {
        const std::string doc = make_document(size);
        const std::string tag = size == (std::size_t{1} << 20) ? "1MB" : "4MB";
        const double nl_ordered = seconds_per_run([&] { sink = nlohmann::ordered_json::parse(doc).size(); });
        const double nl_plain = seconds_per_run([&] { sink = nlohmann::json::parse(doc).size(); });

        const double record = seconds_per_run([&] { sink = json::read<Config>(doc).layers.size(); });
        report(("read_record_text_" + tag).c_str(), doc.size(), record, nl_ordered, "nlohmann::ordered_json::parse");

        const double stream = seconds_per_run([&] {
            std::istringstream in(doc);
            sink = json::read_stream(json::kind<Config>(), in).layers.size();
        });
        report(("read_record_stream_" + tag).c_str(), doc.size(), stream, nl_ordered, "nlohmann::ordered_json::parse");

        const double tree = seconds_per_run([&] { sink = json::parse(doc).size(); });
        report(("parse_tree_" + tag).c_str(), doc.size(), tree, nl_ordered, "nlohmann::ordered_json::parse");
        report(("parse_tree_vs_unordered_" + tag).c_str(), doc.size(), tree, nl_plain, "nlohmann::json::parse");

        const json::Value v = json::parse(doc);
        const auto n = nlohmann::ordered_json::parse(doc);
        const std::size_t out_bytes = json::write(v).size();
        const double write_ours = seconds_per_run([&] { sink = json::write(v).size(); });
        const double write_peer = seconds_per_run([&] { sink = n.dump().size(); });
        report(("write_tree_" + tag).c_str(), out_bytes, write_ours, write_peer, "nlohmann::ordered_json::dump");
    }
    {
        const std::string doc = make_tekken();
        const double ours = seconds_per_run([&] { sink = velto_nimbrel_core::utils::read_tekken(doc).vocab.size(); });
        const double peer = seconds_per_run([&] { sink = nlohmann::ordered_json::parse(doc)["vocab"].size(); });
        report("read_tekken_131072", doc.size(), ours, peer, "nlohmann::ordered_json::parse");
    }
    return 0;
}
