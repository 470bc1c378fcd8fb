#include "tools/gguf_writer/ggml_writer.hpp"

#include "platform/base/files.hpp"
#include "platform/tensor/quantized/ggml_dtype.hpp"

namespace gguf_writer {
namespace {

void put_u32(std::string& s, std::uint32_t v) { s.append(reinterpret_cast<const char*>(&v), sizeof v); }

}  // namespace

std::string GgmlWriter::bytes() const {
    std::string s;
    put_u32(s, magic_);
    if (magic_ != static_cast<std::uint32_t>(tensor::GgmlMagic::Ggml)) put_u32(s, version_);
    const tensor::GgmlHParams& h = hparams_;
    for (std::uint32_t v : {h.n_vocab, h.n_embd, h.n_mult, h.n_head, h.n_layer, h.n_rot, h.ftype}) put_u32(s, v);
    for (const auto& [text, score] : vocab_) {
        put_u32(s, static_cast<std::uint32_t>(text.size()));
        s += text;
        s.append(reinterpret_cast<const char*>(&score), sizeof score);
    }
    const bool aligned = magic_ == static_cast<std::uint32_t>(tensor::GgmlMagic::Ggjt);
    for (const auto& [name, q] : tensors_) {
        put_u32(s, static_cast<std::uint32_t>(q.rank()));
        put_u32(s, static_cast<std::uint32_t>(name.size()));
        put_u32(s, tensor::gguf_type_id(q.dtype()));
        for (std::size_t i = q.rank(); i-- > 0;) put_u32(s, static_cast<std::uint32_t>(q.dims()[i]));
        s += name;
        if (aligned) s.resize((s.size() + 31) / 32 * 32, '\0');
        s.append(reinterpret_cast<const char*>(q.bytes().data()), q.size_in_bytes());
    }
    return s;
}

void GgmlWriter::write(const std::filesystem::path& path) const { base::write_file_atomic(path, bytes()); }

}  // namespace gguf_writer
