// gguf_tool: test-fixture and oracle helper.
//
//   gguf_tool tiny-llama OUT.gguf [--seed N] [--matrices TYPE] [--embedding TYPE] [--head TYPE]
//       writes a tiny random Llama model (types: F32, Q4_0, ..., Q4K, Q6K, ...)
//   gguf_tool qwen2-preset OUT.gguf TOKENIZER_DIR [--layers N] [--seed N]
//       writes a Qwen2.5-1.5B-shaped random model in F32 with the folder's tokenizer and template
//   gguf_tool dequantize IN.gguf OUT_DIR
//       dequantises every tensor with this library into OUT_DIR/weights.safetensors
//       (F32, shapes outermost first) and writes the metadata to OUT_DIR/metadata.json

#include "tools/gguf_writer/preset_models.hpp"
#include "tools/gguf_writer/tiny_models.hpp"

#include "platform/tensor/quantized/gguf.hpp"
#include "platform/tensor/safetensors.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <fstream>
#include <iostream>

namespace {

using namespace tensor;

GgmlDType parse_type(const std::string& s) {
    for (GgmlDType t : kAllGgmlDTypes)
        if (ggml_dtype_name(t) == s) return t;
    throw std::runtime_error("unknown block type " + s);
}

nlohmann::ordered_json to_json(const GgufValue& v) {
    return std::visit(
        [](const auto& x) -> nlohmann::ordered_json {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, GgufArray>) {
                nlohmann::ordered_json a = nlohmann::ordered_json::array();
                for (const auto& e : x.values) a.push_back(to_json(e));
                return a;
            } else if constexpr (std::is_same_v<T, std::string>) {
                // Tokens may hold bytes that are not UTF-8.
                return nlohmann::ordered_json(x);
            } else {
                return nlohmann::ordered_json(x);
            }
        },
        v.payload());
}

int dequantize(const std::string& in, const std::string& out_dir) {
    GgufFile f(in);
    std::map<std::string, Tensor> tensors;
    for (const auto& ti : f.tensor_infos()) tensors[ti.name] = f.tensor(ti.name).dequantize();
    std::filesystem::create_directories(out_dir);
    save_safetensors(tensors, std::filesystem::path(out_dir) / "weights.safetensors");
    nlohmann::ordered_json meta = nlohmann::ordered_json::object();
    for (const auto& [k, v] : f.metadata()) meta[k] = to_json(v);
    std::ofstream(std::filesystem::path(out_dir) / "metadata.json") << meta.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return 0;
}

int tiny_llama(int argc, char** argv) {
    if (argc < 3) throw std::runtime_error("tiny-llama needs an output path");
    gguf_writer::TinyLlamaOptions o;
    for (int i = 3; i + 1 < argc; i += 2) {
        const std::string flag = argv[i], value = argv[i + 1];
        if (flag == "--seed") o.seed = std::stoull(value);
        else if (flag == "--matrices") o.matrices = parse_type(value);
        else if (flag == "--embedding") o.embedding = parse_type(value);
        else if (flag == "--head") o.head = parse_type(value);
        else throw std::runtime_error("unknown option " + flag);
    }
    gguf_writer::write_tiny_llama(argv[2], o);
    return 0;
}

int qwen2_preset(int argc, char** argv) {
    if (argc < 4) throw std::runtime_error("qwen2-preset needs an output path and a tokenizer folder");
    gguf_writer::Qwen2PresetOptions o;
    for (int i = 4; i + 1 < argc; i += 2) {
        const std::string flag = argv[i], value = argv[i + 1];
        if (flag == "--layers") o.layers = static_cast<std::uint32_t>(std::stoul(value));
        else if (flag == "--seed") o.seed = std::stoull(value);
        else throw std::runtime_error("unknown option " + flag);
    }
    gguf_writer::write_qwen2_preset(argv[2], argv[3], o);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string cmd = argc > 1 ? argv[1] : "";
        if (cmd == "tiny-llama") return tiny_llama(argc, argv);
        if (cmd == "qwen2-preset") return qwen2_preset(argc, argv);
        if (cmd == "dequantize" && argc == 4) return dequantize(argv[2], argv[3]);
        std::cerr << "usage: gguf_tool tiny-llama OUT.gguf [--seed N] [--matrices T] [--embedding T] [--head T]\n"
                     "       gguf_tool qwen2-preset OUT.gguf TOKENIZER_DIR [--layers N] [--seed N]\n"
                     "       gguf_tool dequantize IN.gguf OUT_DIR\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "gguf_tool: " << e.what() << "\n";
        return 1;
    }
}
