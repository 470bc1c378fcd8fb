// GGUF reading. Layout (little-endian): "GGUF", u32 version, u64 tensor
// count, u64 metadata count; metadata as (string key, u32 type, value);
// tensor infos as (string name, u32 dim count, u64 dims, u32 type, u64
// offset); padding to the alignment; the tensor data. A string is a u64
// length and its bytes; an array is a u32 element type, a u64 count and the
// elements.

#include "platform/tensor/quantized/gguf.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/quantized/src/row_groups.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

namespace tensor {
namespace {

constexpr std::uint32_t kMagic = 0x46554747;  // "GGUF"
// Arrays nest on the stack while they are read.
constexpr int kMaxArrayDepth = 16;

class Cursor {
public:
    Cursor(const std::byte* data, std::size_t size) : data_(data), size_(size) {}

    std::size_t pos() const { return pos_; }
    std::size_t left() const { return size_ - pos_; }

    void need(std::size_t n, const char* what) const {
        if (n > left())
            base::fail("GGUF file truncated: {} needs {} bytes at offset {}, only {} are left", what, n, pos_, left());
    }
    template <typename T>
    T read(const char* what) {
        need(sizeof(T), what);
        T v;
        std::memcpy(&v, data_ + pos_, sizeof(T));
        pos_ += sizeof(T);
        return v;
    }
    std::string read_string(const char* what) {
        const std::uint64_t n = read<std::uint64_t>(what);
        if (n > left())
            base::fail("GGUF file truncated: {} of {} bytes at offset {}, only {} are left", what, n, pos_, left());
        std::string s(reinterpret_cast<const char*>(data_ + pos_), static_cast<std::size_t>(n));
        pos_ += static_cast<std::size_t>(n);
        return s;
    }

private:
    const std::byte* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// The fewest bytes one value of a type takes in the file.
std::size_t min_value_size(GgufValueType t) {
    switch (t) {
        case GgufValueType::U8:
        case GgufValueType::I8:
        case GgufValueType::Bool: return 1;
        case GgufValueType::U16:
        case GgufValueType::I16: return 2;
        case GgufValueType::U32:
        case GgufValueType::I32:
        case GgufValueType::F32: return 4;
        case GgufValueType::U64:
        case GgufValueType::I64:
        case GgufValueType::F64:
        case GgufValueType::String: return 8;
        case GgufValueType::Array: return 12;
    }
    return 1;
}

GgufValueType read_value_type(Cursor& c, const std::string& key) {
    const std::uint32_t t = c.read<std::uint32_t>("a metadata value type");
    if (t > static_cast<std::uint32_t>(GgufValueType::F64))
        base::fail("GGUF metadata key {} has an unknown value type {}", key, t);
    return static_cast<GgufValueType>(t);
}

GgufValue read_value(Cursor& c, GgufValueType t, const std::string& key, int depth) {
    switch (t) {
        case GgufValueType::U8: return c.read<std::uint8_t>("a u8 value");
        case GgufValueType::I8: return c.read<std::int8_t>("an i8 value");
        case GgufValueType::U16: return c.read<std::uint16_t>("a u16 value");
        case GgufValueType::I16: return c.read<std::int16_t>("an i16 value");
        case GgufValueType::U32: return c.read<std::uint32_t>("a u32 value");
        case GgufValueType::I32: return c.read<std::int32_t>("an i32 value");
        case GgufValueType::F32: return c.read<float>("an f32 value");
        case GgufValueType::U64: return c.read<std::uint64_t>("a u64 value");
        case GgufValueType::I64: return c.read<std::int64_t>("an i64 value");
        case GgufValueType::F64: return c.read<double>("an f64 value");
        case GgufValueType::Bool: {
            const std::uint8_t b = c.read<std::uint8_t>("a bool value");
            if (b > 1) base::fail("GGUF metadata key {} holds a bool of value {}", key, b);
            return b == 1;
        }
        case GgufValueType::String: return c.read_string("a string value");
        case GgufValueType::Array: {
            if (depth >= kMaxArrayDepth) base::fail("GGUF metadata key {} nests arrays deeper than {}", key, kMaxArrayDepth);
            const GgufValueType et = read_value_type(c, key);
            const std::uint64_t n = c.read<std::uint64_t>("an array length");
            const std::size_t min = min_value_size(et);
            if (n > c.left() / min)
                base::fail("GGUF metadata key {} claims an array of {} {} values, more than the {} bytes left can hold",
                           key, n, gguf_value_type_name(et), c.left());
            GgufArray a;
            a.type = et;
            a.values.reserve(static_cast<std::size_t>(n));
            for (std::uint64_t i = 0; i < n; ++i) a.values.push_back(read_value(c, et, key, depth + 1));
            return a;
        }
    }
    base::panic("unreachable GGUF value type");
}

[[noreturn]] void kind_error(std::string_view kind) { base::fail("value is not a `{}`", kind); }

template <typename T>
T exact(const GgufValue& v, std::string_view kind) {
    if (const T* p = std::get_if<T>(&v.payload())) return *p;
    kind_error(kind);
}

}  // namespace

std::string_view gguf_value_type_name(GgufValueType t) {
    static constexpr std::string_view kNames[] = {"u8",  "i8",   "u16",    "i16",   "u32", "i32", "f32",
                                                  "bool", "string", "array", "u64", "i64", "f64"};
    const auto i = static_cast<std::size_t>(t);
    return i < std::size(kNames) ? kNames[i] : std::string_view("unknown");
}

GgufValue GgufValue::array(GgufValueType type, std::vector<GgufValue> values) {
    for (const auto& v : values)
        if (v.type() != type)
            base::fail("GGUF array of {} values cannot hold a {} value", gguf_value_type_name(type), gguf_value_type_name(v.type()));
    return GgufValue(GgufArray{type, std::move(values)});
}

std::uint8_t GgufValue::to_u8() const { return exact<std::uint8_t>(*this, "u8"); }
std::int8_t GgufValue::to_i8() const { return exact<std::int8_t>(*this, "i8"); }
std::uint16_t GgufValue::to_u16() const { return exact<std::uint16_t>(*this, "u16"); }
std::int16_t GgufValue::to_i16() const { return exact<std::int16_t>(*this, "i16"); }
std::uint32_t GgufValue::to_u32() const { return exact<std::uint32_t>(*this, "u32"); }
std::int32_t GgufValue::to_i32() const { return exact<std::int32_t>(*this, "i32"); }
std::int64_t GgufValue::to_i64() const { return exact<std::int64_t>(*this, "i64"); }
float GgufValue::to_f32() const { return exact<float>(*this, "f32"); }
double GgufValue::to_f64() const { return exact<double>(*this, "f64"); }
bool GgufValue::to_bool() const { return exact<bool>(*this, "bool"); }

const std::string& GgufValue::to_string() const {
    if (const auto* p = std::get_if<std::string>(&payload_)) return *p;
    kind_error("String");
}

const GgufArray& GgufValue::to_array() const {
    if (const auto* p = std::get_if<GgufArray>(&payload_)) return *p;
    kind_error("Vec");
}

std::uint64_t GgufValue::to_u64() const {
    switch (type()) {
        case GgufValueType::U8: return std::get<std::uint8_t>(payload_);
        case GgufValueType::U16: return std::get<std::uint16_t>(payload_);
        case GgufValueType::U32: return std::get<std::uint32_t>(payload_);
        case GgufValueType::U64: return std::get<std::uint64_t>(payload_);
        case GgufValueType::Bool: return std::get<bool>(payload_) ? 1 : 0;
        default: kind_error("u64");
    }
}

bool operator==(const GgufArray& a, const GgufArray& b) { return a.type == b.type && a.values == b.values; }

bool operator==(const GgufValue& a, const GgufValue& b) {
    // Floats compare by bits so that NaN payloads round-trip as equal.
    if (a.type() != b.type()) return false;
    if (a.type() == GgufValueType::F32) {
        const float x = a.to_f32(), y = b.to_f32();
        return std::memcmp(&x, &y, 4) == 0;
    }
    if (a.type() == GgufValueType::F64) {
        const double x = a.to_f64(), y = b.to_f64();
        return std::memcmp(&x, &y, 8) == 0;
    }
    return a.payload_ == b.payload_;
}

Shape GgufTensorInfo::shape() const {
    std::vector<std::size_t> d(dims.rbegin(), dims.rend());
    return Shape(std::move(d));
}

std::uint64_t GgufTensorInfo::elem_count() const {
    std::uint64_t n = 1;
    for (auto d : dims) n *= d;
    return n;
}

std::size_t GgufTensorInfo::size_in_bytes() const {
    return static_cast<std::size_t>(elem_count() / ggml_block_size(dtype) * ggml_type_size(dtype));
}

const GgufValue* GgufHeader::find(std::string_view key) const {
    for (const auto& [k, v] : metadata)
        if (k == key) return &v;
    return nullptr;
}

const GgufTensorInfo* GgufHeader::find_tensor(std::string_view name) const {
    for (const auto& t : tensor_infos)
        if (t.name == name) return &t;
    return nullptr;
}

GgufHeader parse_gguf(const std::byte* data, std::size_t size) {
    Cursor c(data, size);
    const std::uint32_t magic = c.read<std::uint32_t>("the magic");
    if (magic != kMagic) base::fail("not a GGUF file: bad magic {:#010x}", magic);
    GgufHeader h;
    h.version = c.read<std::uint32_t>("the version");
    if (h.version != 2 && h.version != 3)
        base::fail("unsupported GGUF version {}: versions 2 and 3 are read", h.version);
    const std::uint64_t tensor_count = c.read<std::uint64_t>("the tensor count");
    const std::uint64_t kv_count = c.read<std::uint64_t>("the metadata count");
    // A key/value pair takes at least 8 + 4 + 1 bytes, a tensor info 8 + 4 + 4 + 8.
    if (kv_count > c.left() / 13)
        base::fail("GGUF header claims {} metadata entries, more than the {} bytes of the file can hold", kv_count, size);
    if (tensor_count > c.left() / 24)
        base::fail("GGUF header claims {} tensors, more than the {} bytes of the file can hold", tensor_count, size);

    std::unordered_set<std::string> keys;
    h.metadata.reserve(static_cast<std::size_t>(kv_count));
    for (std::uint64_t i = 0; i < kv_count; ++i) {
        std::string key = c.read_string("a metadata key");
        const GgufValueType t = read_value_type(c, key);
        GgufValue v = read_value(c, t, key, 0);
        if (!keys.insert(key).second) base::fail("GGUF metadata key {} appears twice", key);
        h.metadata.emplace_back(std::move(key), std::move(v));
    }
    if (const GgufValue* a = h.find("general.alignment")) {
        if (a->type() != GgufValueType::U32)
            base::fail("GGUF general.alignment must be a u32, found a {}", gguf_value_type_name(a->type()));
        if (a->to_u32() == 0) base::fail("GGUF general.alignment must not be 0");
        h.alignment = a->to_u32();
    }

    std::unordered_set<std::string> names;
    h.tensor_infos.reserve(static_cast<std::size_t>(tensor_count));
    for (std::uint64_t i = 0; i < tensor_count; ++i) {
        GgufTensorInfo ti;
        ti.name = c.read_string("a tensor name");
        const std::uint32_t n_dims = c.read<std::uint32_t>("a tensor's dimension count");
        if (n_dims > c.left() / 8)
            base::fail("GGUF tensor {} claims {} dimensions, more than the bytes left can hold", ti.name, n_dims);
        ti.dims.resize(n_dims);
        std::uint64_t count = 1;
        for (auto& d : ti.dims) {
            d = c.read<std::uint64_t>("a tensor dimension");
            if (__builtin_mul_overflow(count, d, &count)) base::fail("GGUF tensor {} has too many elements", ti.name);
        }
        const std::uint32_t type = c.read<std::uint32_t>("a tensor type");
        const auto dtype = ggml_dtype_from_gguf_id(type);
        if (!dtype) {
            const std::string_view known = gguf_type_id_name(type);
            if (known.empty()) base::fail("unknown dtype for tensor {}: GGML type {}", ti.name, type);
            base::fail("unknown dtype for tensor {}: GGML type {} ({}) is not supported", ti.name, type, known);
        }
        ti.dtype = *dtype;
        ti.offset = c.read<std::uint64_t>("a tensor offset");
        const std::uint64_t row = ti.dims.empty() ? 1 : ti.dims[0];
        if (row % ggml_block_size(ti.dtype) != 0)
            base::fail("GGUF tensor {} of shape {}: its rows of {} values are not whole blocks of {} ({} per block)", ti.name,
                       ti.shape().to_string(), row, ggml_dtype_name(ti.dtype), ggml_block_size(ti.dtype));
        if (!names.insert(ti.name).second) base::fail("GGUF tensor {} appears twice", ti.name);
        h.tensor_infos.push_back(std::move(ti));
    }

    const std::uint64_t pos = c.pos();
    const std::uint64_t padded = (pos + h.alignment - 1) / h.alignment * h.alignment;
    if (padded < pos || (!h.tensor_infos.empty() && padded > size))
        base::fail("GGUF tensor data would start at {}, past the end of the {}-byte file", padded, size);
    h.tensor_data_offset = padded;
    for (const auto& ti : h.tensor_infos) {
        std::uint64_t bytes = 0, begin = 0, end = 0;
        if (__builtin_mul_overflow(ti.elem_count() / ggml_block_size(ti.dtype), ggml_type_size(ti.dtype), &bytes) ||
            __builtin_add_overflow(h.tensor_data_offset, ti.offset, &begin) || __builtin_add_overflow(begin, bytes, &end) ||
            end > size)
            base::fail("GGUF tensor {} ({} bytes at data offset {}) lies past the end of the {}-byte file", ti.name, bytes,
                       ti.offset, size);
    }
    return h;
}

// ---- the mapped file -------------------------------------------------------------

struct GgufFile::Impl {
    std::filesystem::path path;
    const std::byte* base = nullptr;
    std::size_t size = 0;
    std::shared_ptr<const void> keep;  // unmaps when the last window goes
    GgufHeader header;
};

GgufFile::GgufFile(const std::filesystem::path& path) : impl_(std::make_unique<Impl>()) {
    impl_->path = path;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) base::fail("cannot open {}: {}", path.string(), std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        base::fail("cannot read {}: {}", path.string(), std::strerror(err));
    }
    impl_->size = static_cast<std::size_t>(st.st_size);
    void* m = nullptr;
    if (impl_->size > 0) {
        m = ::mmap(nullptr, impl_->size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (m == MAP_FAILED) {
            const int err = errno;
            ::close(fd);
            base::fail("cannot map {}: {}", path.string(), std::strerror(err));
        }
    }
    ::close(fd);
    impl_->base = static_cast<const std::byte*>(m);
    const std::size_t len = impl_->size;
    impl_->keep = std::shared_ptr<const void>(m, [len](const void* q) {
        if (q != nullptr) ::munmap(const_cast<void*>(q), len);
    });
    try {
        impl_->header = parse_gguf(impl_->base, impl_->size);
    } catch (const base::Error& e) {
        base::fail("{}: {}", path.string(), e.what());
    }
}

GgufFile::~GgufFile() = default;
GgufFile::GgufFile(GgufFile&&) noexcept = default;
GgufFile& GgufFile::operator=(GgufFile&&) noexcept = default;

const std::filesystem::path& GgufFile::path() const { return impl_->path; }
const GgufHeader& GgufFile::header() const { return impl_->header; }
std::span<const std::byte> GgufFile::bytes() const { return {impl_->base, impl_->size}; }

const GgufValue& GgufFile::metadata(std::string_view key) const {
    if (const GgufValue* v = header().find(key)) return *v;
    base::fail("missing GGUF metadata key {}", key);
}

const GgufTensorInfo& GgufFile::tensor_info(std::string_view name) const {
    if (const GgufTensorInfo* t = header().find_tensor(name)) return *t;
    base::fail("Cannot find tensor info for {}", name);
}

QTensor GgufFile::tensor(std::string_view name, const Device& device) const {
    const GgufTensorInfo& ti = tensor_info(name);
    const Shape shape = ti.dims.empty() ? Shape{1} : ti.shape();
    const std::size_t bytes = ggml_storage_size(ti.dtype, shape);
    const std::byte* at = impl_->base + impl_->header.tensor_data_offset + ti.offset;
    // Kernels read scales as 16- and 32-bit words: a window that is not
    // word-aligned (a file with a small alignment) is copied.
    if (!device.is_cpu() || reinterpret_cast<std::uintptr_t>(at) % 4 != 0)
        return QTensor::from_bytes(ti.dtype, shape, at, bytes, device);
    QTensor window = QTensor::from_storage(ti.dtype, shape, Storage::borrow(DType::U8, at, bytes, impl_->keep));
    qdetail::mark_file_window(window);
    return window;
}

}  // namespace tensor
