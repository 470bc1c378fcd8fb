#pragma once
// Legacy GGML model files (magic "ggml", "ggmf" v1, "ggjt" v1 to v3): a
// magic, a version, seven header values, the vocabulary, then tensor records
// up to the end of the file.
//
//   std::ifstream in(path, std::ios::binary);
//   GgmlContent c = read_ggml_file(in);
//   fmt::print("{}\n", to_string(c.hparams));   // HParams { n_vocab: 32000, ... }
//   QTensor emb = c.take("tok_embeddings.weight");

#include "platform/tensor/quantized/qtensor.hpp"

#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tensor {

enum class GgmlMagic : std::uint32_t {
    Ggml = 0x67676d6c,  // unversioned
    Ggmf = 0x67676d66,
    Ggjt = 0x67676a74,
    Ggla = 0x67676c61,  // refused
    Ggsn = 0x6767736e,  // refused
};
// "Ggml", "Ggmf", "Ggjt", "Ggla", "Ggsn".
std::string_view ggml_magic_name(GgmlMagic m);

struct GgmlHParams {
    std::uint32_t n_vocab = 0;
    std::uint32_t n_embd = 0;
    std::uint32_t n_mult = 0;
    std::uint32_t n_head = 0;
    std::uint32_t n_layer = 0;
    std::uint32_t n_rot = 0;
    std::uint32_t ftype = 0;
};
// "HParams { n_vocab: 32000, n_embd: 4096, n_mult: 256, n_head: 32, n_layer: 32, n_rot: 128, ftype: 2 }".
std::string to_string(const GgmlHParams& h);

struct GgmlVocabEntry {
    std::string bytes;  // the token's bytes as stored
    float score = 0;
};

struct GgmlContent {
    GgmlMagic magic = GgmlMagic::Ggjt;
    std::uint32_t version = 0;  // 0 for the unversioned "ggml"
    GgmlHParams hparams;
    std::vector<GgmlVocabEntry> vocab;
    std::map<std::string, QTensor> tensors;
    Device device;

    // Removes the tensor from the table and returns it, or throws
    // "cannot find tensor with name '<name>'".
    QTensor take(const std::string& name);
};

// Reads a whole GGML file front to back; each tensor lands on `device`.
// Quantised tensors are read from "ggjt" version 3 files, whose block layouts
// are today's; older files carry only their F32 and F16 tensors (a quantised
// one is refused with a message naming it). Throws base::Error: "unknown
// magic 0x...", "ggml: unsupported magic/version Ggmf/2", a file that ends
// inside a record, an unknown tensor type.
GgmlContent read_ggml_file(std::istream& in, const Device& device = Device::cpu());

}  // namespace tensor
