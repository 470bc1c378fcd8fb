// Legacy GGML files. After the magic (and, but for "ggml", a u32 version):
// seven u32 header values; n_vocab entries of (u32 length, bytes, f32
// score); then tensor records of (u32 dim count, u32 name length, u32 type,
// u32 dims innermost first, name, for "ggjt" padding to a multiple of 32
// bytes from the start of the file, data) until the end of the file.

#include "platform/tensor/quantized/ggml_file.hpp"

#include "platform/base/error.hpp"
#include "platform/base/utf8.hpp"

#include <fmt/format.h>

#include <cstring>

namespace tensor {
namespace {

class Reader {
public:
    Reader(std::istream& in) : in_(in) {
        const auto start = in_.tellg();
        in_.seekg(0, std::ios::end);
        const auto end = in_.tellg();
        in_.seekg(start);
        if (start < 0 || end < start) base::fail("ggml: cannot determine the file size");
        size_ = static_cast<std::uint64_t>(end);
        pos_ = static_cast<std::uint64_t>(start);
    }

    std::uint64_t pos() const { return pos_; }
    std::uint64_t left() const { return size_ - pos_; }
    bool at_end() const { return pos_ >= size_; }

    void read(void* out, std::uint64_t n, const char* what) {
        if (n > left()) base::fail("ggml: file ends inside {}: {} bytes needed at offset {}, {} left", what, n, pos_, left());
        in_.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
        if (!in_) base::fail("ggml: read error in {} at offset {}", what, pos_);
        pos_ += n;
    }
    std::uint32_t u32(const char* what) {
        std::uint32_t v;
        read(&v, 4, what);
        return v;
    }
    float f32(const char* what) {
        float v;
        read(&v, 4, what);
        return v;
    }
    std::string bytes(std::uint64_t n, const char* what) {
        if (n > left()) base::fail("ggml: file ends inside {}: {} bytes needed at offset {}, {} left", what, n, pos_, left());
        std::string s(static_cast<std::size_t>(n), '\0');
        read(s.data(), n, what);
        return s;
    }
    void skip(std::uint64_t n, const char* what) {
        if (n > left()) base::fail("ggml: file ends inside {}", what);
        in_.seekg(static_cast<std::streamoff>(n), std::ios::cur);
        pos_ += n;
    }

private:
    std::istream& in_;
    std::uint64_t size_ = 0;
    std::uint64_t pos_ = 0;
};

bool version_accepted(GgmlMagic m, std::uint32_t v) {
    switch (m) {
        case GgmlMagic::Ggmf: return v == 1;
        case GgmlMagic::Ggjt: return v >= 1 && v <= 3;
        default: return false;
    }
}

}  // namespace

std::string_view ggml_magic_name(GgmlMagic m) {
    switch (m) {
        case GgmlMagic::Ggml: return "Ggml";
        case GgmlMagic::Ggmf: return "Ggmf";
        case GgmlMagic::Ggjt: return "Ggjt";
        case GgmlMagic::Ggla: return "Ggla";
        case GgmlMagic::Ggsn: return "Ggsn";
    }
    return "Unknown";
}

std::string to_string(const GgmlHParams& h) {
    return fmt::format("HParams {{ n_vocab: {}, n_embd: {}, n_mult: {}, n_head: {}, n_layer: {}, n_rot: {}, ftype: {} }}",
                       h.n_vocab, h.n_embd, h.n_mult, h.n_head, h.n_layer, h.n_rot, h.ftype);
}

QTensor GgmlContent::take(const std::string& name) {
    const auto it = tensors.find(name);
    if (it == tensors.end()) base::fail("cannot find tensor with name '{}'", name);
    QTensor t = std::move(it->second);
    tensors.erase(it);
    return t;
}

GgmlContent read_ggml_file(std::istream& in, const Device& device) {
    require_available(device);
    Reader r(in);
    GgmlContent c;
    c.device = device;
    const std::uint32_t magic = r.u32("the magic");
    switch (static_cast<GgmlMagic>(magic)) {
        case GgmlMagic::Ggml:
        case GgmlMagic::Ggmf:
        case GgmlMagic::Ggjt:
        case GgmlMagic::Ggla:
        case GgmlMagic::Ggsn: break;
        default: base::fail("unknown magic {:#x}", magic);
    }
    c.magic = static_cast<GgmlMagic>(magic);
    if (c.magic != GgmlMagic::Ggml) {
        c.version = r.u32("the version");
        if (!version_accepted(c.magic, c.version))
            base::fail("ggml: unsupported magic/version {}/{}", ggml_magic_name(c.magic), c.version);
    }
    auto& h = c.hparams;
    for (std::uint32_t* f : {&h.n_vocab, &h.n_embd, &h.n_mult, &h.n_head, &h.n_layer, &h.n_rot, &h.ftype})
        *f = r.u32("the header");
    // An entry takes at least 8 bytes.
    if (h.n_vocab > r.left() / 8)
        base::fail("ggml: the header claims {} vocabulary entries, more than the {} bytes left can hold", h.n_vocab, r.left());
    c.vocab.reserve(h.n_vocab);
    for (std::uint32_t i = 0; i < h.n_vocab; ++i) {
        GgmlVocabEntry e;
        e.bytes = r.bytes(r.u32("a vocabulary entry"), "a vocabulary entry");
        e.score = r.f32("a vocabulary score");
        c.vocab.push_back(std::move(e));
    }
    const bool current_layouts = c.magic == GgmlMagic::Ggjt && c.version == 3;
    while (!r.at_end()) {
        const std::uint32_t n_dims = r.u32("a tensor record");
        const std::uint32_t name_len = r.u32("a tensor record");
        const std::uint32_t type = r.u32("a tensor record");
        if (n_dims > r.left() / 4) base::fail("ggml: a tensor record claims {} dimensions", n_dims);
        std::vector<std::size_t> dims(n_dims);
        std::uint64_t count = 1;
        for (std::uint32_t i = 0; i < n_dims; ++i) {
            dims[n_dims - 1 - i] = r.u32("a tensor's dimensions");
            if (__builtin_mul_overflow(count, dims[n_dims - 1 - i], &count)) base::fail("ggml: a tensor has too many elements");
        }
        const std::string name = base::utf8::to_valid_lossy(r.bytes(name_len, "a tensor name"));
        const auto dtype = ggml_dtype_from_gguf_id(type);
        if (!dtype) {
            const std::string_view known = gguf_type_id_name(type);
            base::fail("ggml: unknown dtype for tensor {}: GGML type {}{}", name, type,
                       known.empty() ? std::string() : fmt::format(" ({})", known));
        }
        if (is_quantized(*dtype) && !current_layouts)
            base::fail("ggml: tensor {} is {}, whose blocks in {} version {} files use an older layout that is not read "
                       "(only F32 and F16 tensors are)",
                       name, ggml_dtype_name(*dtype), ggml_magic_name(c.magic), c.version);
        if (c.magic == GgmlMagic::Ggjt) r.skip((32 - r.pos() % 32) % 32, "the padding before tensor data");
        const Shape shape = dims.empty() ? Shape{1} : Shape(std::move(dims));
        if (shape.dims().back() % ggml_block_size(*dtype) != 0)
            base::fail("ggml: tensor {} of shape {}: its rows are not whole {} blocks", name, shape.to_string(), ggml_dtype_name(*dtype));
        std::uint64_t bytes = 0;
        if (__builtin_mul_overflow(count / ggml_block_size(*dtype), ggml_type_size(*dtype), &bytes) || bytes > r.left())
            base::fail("ggml: file ends inside the data of tensor {} ({} bytes needed, {} left)", name, bytes, r.left());
        auto storage = Storage::allocate(DType::U8, static_cast<std::size_t>(bytes), false, device);
        r.read(storage->mutable_data(), bytes, "tensor data");
        if (c.tensors.count(name)) base::fail("ggml: tensor {} appears twice", name);
        c.tensors.emplace(name, QTensor::from_storage(*dtype, shape, std::move(storage)));
    }
    return c;
}

}  // namespace tensor
