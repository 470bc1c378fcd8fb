#pragma once
// A legacy GGML ("ggjt" version 3) writer for tests: the seven header values,
// a vocabulary and tensors, each tensor's data at a multiple of 32 bytes.
//
//   gguf_writer::GgmlWriter w({.n_vocab = 320, .n_embd = 256, .n_head = 4, .n_layer = 2, .n_rot = 64});
//   w.add_token("<unk>", 0.f);
//   w.add_tensor("tok_embeddings.weight", qtensor);
//   w.write(dir / "model.ggml");

#include "platform/tensor/quantized/ggml_file.hpp"
#include "platform/tensor/quantized/qtensor.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace gguf_writer {

class GgmlWriter {
public:
    explicit GgmlWriter(tensor::GgmlHParams hparams, std::uint32_t magic = 0x67676a74, std::uint32_t version = 3)
        : hparams_(hparams), magic_(magic), version_(version) {}

    void add_token(std::string bytes, float score) { vocab_.emplace_back(std::move(bytes), score); }
    void add_tensor(std::string name, const tensor::QTensor& t) { tensors_.emplace_back(std::move(name), t); }

    // The whole file; the header's n_vocab is written as given.
    std::string bytes() const;
    void write(const std::filesystem::path& path) const;

private:
    tensor::GgmlHParams hparams_;
    std::uint32_t magic_;
    std::uint32_t version_;
    std::vector<std::pair<std::string, float>> vocab_;
    std::vector<std::pair<std::string, tensor::QTensor>> tensors_;
};

}  // namespace gguf_writer
