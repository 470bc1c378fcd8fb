#pragma once
// A GGUF writer for tests: metadata of every value type and tensors in any
// block type, the fixture source of every GGUF test.
//
//   gguf_writer::GgufWriter w;
//   w.add("general.architecture", "llama");
//   w.add("llama.block_count", std::uint32_t{2});
//   w.add("tokenizer.ggml.tokens", GgufValue::array(GgufValueType::String, {...}));
//   w.add_tensor("blk.0.attn_q.weight", weight, GgmlDType::Q4K);   // quantises
//   w.add_tensor("output.weight", qtensor);                         // blocks as they are
//   w.write(dir / "model.gguf");

#include "platform/tensor/quantized/gguf.hpp"
#include "platform/tensor/quantized/qtensor.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace gguf_writer {

// A tensor record written exactly as given: dims innermost first, any type
// id, any bytes (malformed files for reader tests).
struct RawTensor {
    std::string name;
    std::vector<std::uint64_t> dims;
    std::uint32_t type_id = 0;
    std::string data;
    // When set (F32 only, `data` empty), the values are made row by row as the
    // file is written: rows(r, out) fills row r, dims[0] values.
    std::function<void(std::uint64_t, std::span<float>)> rows = {};
};

class GgufWriter {
public:
    explicit GgufWriter(std::uint32_t version = 3) : version_(version) {}

    // Written as "general.alignment" (u32) unless it is the default 32.
    void set_alignment(std::uint32_t alignment) { alignment_ = alignment; }
    // Keys are written in the order they are added.
    void add(std::string key, tensor::GgufValue value);
    void add_tensor(std::string name, const tensor::QTensor& t);
    // Quantises a float tensor into `type` first.
    void add_tensor(std::string name, const tensor::Tensor& t, tensor::GgmlDType type);
    void add_raw_tensor(RawTensor t);

    // The whole file.
    std::string bytes() const;
    // Through a temporary file and a rename; generated tensors are streamed.
    void write(const std::filesystem::path& path) const;

private:
    std::uint32_t version_;
    std::uint32_t alignment_ = 32;
    std::vector<std::pair<std::string, tensor::GgufValue>> metadata_;
    std::vector<RawTensor> tensors_;

    std::string header() const;
};

}  // namespace gguf_writer
