// safetensors reading over memory maps, and writing.
//
// Layout: an 8-byte little-endian header length N, N bytes of JSON (an object
// of name -> {dtype, shape, data_offsets: [begin, end]} plus an optional
// "__metadata__" object of strings), then the data section.

#include "platform/tensor/safetensors.hpp"

#include "platform/tensor/src/internal.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <random>

namespace tensor {
namespace {

constexpr std::size_t kMaxHeader = 100'000'000;
constexpr int kMaxDepth = 4;

struct DepthExceeded {};

bool mul_overflows(std::size_t a, std::size_t b, std::size_t* out) { return __builtin_mul_overflow(a, b, out); }

// Stored types the format knows but the library has no element type for,
// with their bits per element.
std::optional<std::size_t> foreign_dtype_bits(std::string_view name) {
    if (name == "BOOL" || name == "I8" || name == "F8_E5M2") return 8;
    if (name == "U16") return 16;
    if (name == "U64" || name == "C64") return 64;
    return std::nullopt;
}

}  // namespace

SafetensorsHeader parse_safetensors_header(const std::byte* file, std::size_t size) {
    if (size < 8) base::fail("safetensors file too small: {} bytes, the header length alone takes 8", size);
    std::uint64_t n = 0;
    for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<std::uint8_t>(file[i]);
    if (n > kMaxHeader) base::fail("safetensors header of {} bytes is larger than the limit of {}", n, kMaxHeader);
    if (n > size - 8) base::fail("safetensors header of {} bytes does not fit in a file of {} bytes", n, size);
    const std::string_view text(reinterpret_cast<const char*>(file + 8), n);
    nlohmann::json root;
    try {
        // The header is flat: deeper nesting is refused before it is built.
        root = nlohmann::json::parse(text, [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
            if ((event == nlohmann::json::parse_event_t::object_start ||
                 event == nlohmann::json::parse_event_t::array_start) &&
                depth >= kMaxDepth)
                throw DepthExceeded{};
            return true;
        });
    } catch (const DepthExceeded&) {
        base::fail("invalid safetensors header: nested deeper than {} levels", kMaxDepth);
    } catch (const nlohmann::json::exception& e) {
        base::fail("invalid safetensors header: {}", e.what());
    }
    if (!root.is_object()) base::fail("invalid safetensors header: not a JSON object");
    SafetensorsHeader h;
    h.data_start = 8 + n;
    const std::size_t data_size = size - h.data_start;
    for (const auto& [name, value] : root.items()) {
        if (name == "__metadata__") {
            if (!value.is_object()) base::fail("invalid safetensors header: __metadata__ is not an object");
            for (const auto& [k, v] : value.items()) {
                if (!v.is_string()) base::fail("invalid safetensors header: metadata value of {} is not a string", k);
                h.metadata[k] = v.get<std::string>();
            }
            continue;
        }
        if (!value.is_object()) base::fail("invalid safetensors header: entry {} is not an object", name);
        SafetensorsEntry e;
        e.name = name;
        const auto dt = value.find("dtype");
        if (dt == value.end() || !dt->is_string()) base::fail("invalid safetensors header: tensor {} has no dtype", name);
        e.stored_dtype = dt->get<std::string>();
        const auto dtype = dtype_from_safetensors_name(e.stored_dtype);
        const auto foreign = foreign_dtype_bits(e.stored_dtype);
        if (!dtype && !foreign) base::fail("invalid safetensors header: unknown dtype {} for tensor {}", e.stored_dtype, name);
        e.supported = dtype.has_value();
        e.dtype = dtype.value_or(DType::U8);
        const std::size_t bits = dtype ? dtype_bits(*dtype) : *foreign;
        const auto sh = value.find("shape");
        if (sh == value.end() || !sh->is_array()) base::fail("invalid safetensors header: tensor {} has no shape", name);
        std::vector<std::size_t> dims;
        std::size_t count = 1;
        for (const auto& d : *sh) {
            if (!d.is_number_unsigned()) base::fail("invalid safetensors header: tensor {} has a bad shape", name);
            const std::size_t v = d.get<std::size_t>();
            if (mul_overflows(count, v, &count)) base::fail("invalid safetensors header: tensor {} is too large", name);
            dims.push_back(v);
        }
        e.shape = Shape(std::move(dims));
        const auto off = value.find("data_offsets");
        if (off == value.end() || !off->is_array() || off->size() != 2 || !(*off)[0].is_number_unsigned() ||
            !(*off)[1].is_number_unsigned())
            base::fail("invalid safetensors header: tensor {} has no data_offsets", name);
        e.begin = (*off)[0].get<std::size_t>();
        e.end = (*off)[1].get<std::size_t>();
        std::size_t nbits = 0;
        if (mul_overflows(count, bits, &nbits)) base::fail("invalid safetensors header: tensor {} is too large", name);
        if (nbits % 8 != 0)
            base::fail("invalid safetensors header: tensor {} of {} packed elements does not fill whole bytes", name, count);
        const std::size_t bytes = nbits / 8;
        if (e.begin > e.end || e.end > data_size)
            base::fail("safetensors tensor {} has offsets [{}, {}] past the data section of {} bytes", name, e.begin,
                       e.end, data_size);
        if (e.end - e.begin != bytes)
            base::fail("safetensors tensor {} of shape {} and dtype {} needs {} bytes, its offsets give {}", name,
                       e.shape.to_string(), e.stored_dtype, bytes, e.end - e.begin);
        h.entries.push_back(std::move(e));
    }
    std::stable_sort(h.entries.begin(), h.entries.end(),
                     [](const SafetensorsEntry& a, const SafetensorsEntry& b) { return a.begin < b.begin; });
    return h;
}

// ---- reading ------------------------------------------------------------------

struct MmapedSafetensors::File {
    std::filesystem::path path;
    const std::byte* base = nullptr;
    std::size_t size = 0;
    SafetensorsHeader header;
    std::shared_ptr<const void> keep;  // unmaps when the last tensor goes

    explicit File(const std::filesystem::path& p) : path(p) {
        const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) base::fail("cannot open {}: {}", p.string(), std::strerror(errno));
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            const int err = errno;
            ::close(fd);
            base::fail("cannot read {}: {}", p.string(), std::strerror(err));
        }
        size = static_cast<std::size_t>(st.st_size);
        void* m = nullptr;
        if (size > 0) {
            m = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
            if (m == MAP_FAILED) {
                const int err = errno;
                ::close(fd);
                base::fail("cannot map {}: {}", p.string(), std::strerror(err));
            }
        }
        ::close(fd);
        base = static_cast<const std::byte*>(m);
        const std::size_t len = size;
        keep = std::shared_ptr<const void>(m, [len](const void* q) {
            if (q != nullptr) ::munmap(const_cast<void*>(q), len);
        });
        try {
            header = parse_safetensors_header(base, size);
        } catch (const base::Error& e) {
            base::fail("{}: {}", p.string(), e.what());
        }
    }
};

MmapedSafetensors::MmapedSafetensors(const std::filesystem::path& path)
    : MmapedSafetensors(std::vector<std::filesystem::path>{path}) {}

MmapedSafetensors::MmapedSafetensors(const std::vector<std::filesystem::path>& paths) {
    for (const auto& p : paths) {
        files_.push_back(std::make_shared<File>(p));
        const std::size_t fi = files_.size() - 1;
        const auto& entries = files_.back()->header.entries;
        for (std::size_t ei = 0; ei < entries.size(); ++ei) index_.insert_or_assign(entries[ei].name, std::make_pair(fi, ei));
    }
}

MmapedSafetensors::~MmapedSafetensors() = default;
MmapedSafetensors::MmapedSafetensors(MmapedSafetensors&&) noexcept = default;
MmapedSafetensors& MmapedSafetensors::operator=(MmapedSafetensors&&) noexcept = default;

std::vector<std::string> MmapedSafetensors::names() const {
    std::vector<std::string> out;
    for (const auto& f : files_)
        for (const auto& e : f->header.entries) out.push_back(e.name);
    return out;
}

bool MmapedSafetensors::contains(std::string_view name) const { return index_.find(name) != index_.end(); }

const SafetensorsEntry& MmapedSafetensors::entry(std::string_view name) const {
    const auto it = index_.find(name);
    if (it == index_.end()) base::fail("cannot find tensor {}", name);
    return files_[it->second.first]->header.entries[it->second.second];
}

SafetensorsView MmapedSafetensors::view(std::string_view name) const {
    const auto it = index_.find(name);
    if (it == index_.end()) base::fail("cannot find tensor {}", name);
    const File& f = *files_[it->second.first];
    const SafetensorsEntry& e = f.header.entries[it->second.second];
    return {&e, f.base + f.header.data_start + e.begin, e.end - e.begin, f.keep, true};
}

void release_resident_pages(const SafetensorsView& v) {
    static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = (reinterpret_cast<std::uintptr_t>(v.data) + page - 1) / page * page;
    const auto end = (reinterpret_cast<std::uintptr_t>(v.data) + v.bytes) / page * page;
    // Read-only file pages: dropping them loses nothing.
    if (v.file_backed && end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

Tensor MmapedSafetensors::load(std::string_view name, const Device& device) const {
    require_available(device);
    const auto it = index_.find(name);
    if (it == index_.end()) base::fail("cannot find tensor {}", name);
    const File& f = *files_[it->second.first];
    const SafetensorsEntry& e = f.header.entries[it->second.second];
    if (!e.supported) base::fail("unsupported safetensor dtype {}", e.stored_dtype);
    const std::byte* data = f.base + f.header.data_start + e.begin;
    const std::size_t bytes = e.end - e.begin;
    // Kernels assume element alignment; a misaligned tensor is copied.
    if (dtype_size(e.dtype) > 1 && reinterpret_cast<std::uintptr_t>(data) % dtype_size(e.dtype) != 0)
        return from_bytes(data, bytes, e.dtype, e.shape);
    return Tensor(Storage::borrow(e.dtype, data, bytes, f.keep), Layout(e.shape));
}

const std::map<std::string, std::string>& MmapedSafetensors::metadata() const {
    static const std::map<std::string, std::string> empty;
    return files_.empty() ? empty : files_.front()->header.metadata;
}

std::map<std::string, Tensor> load_safetensors(const std::filesystem::path& path) {
    const MmapedSafetensors st(path);
    std::map<std::string, Tensor> out;
    for (const auto& name : st.names()) out.emplace(name, st.load(name));
    return out;
}

// ---- writing ------------------------------------------------------------------

namespace {

// Data order: wider element types first, then by name, so that every tensor
// starts aligned to its element size.
std::vector<std::pair<std::string, Tensor>> data_order(const std::map<std::string, Tensor>& tensors) {
    std::vector<std::pair<std::string, Tensor>> out(tensors.begin(), tensors.end());
    for (const auto& [name, t] : out)
        if (!t.defined()) base::fail("cannot save undefined tensor {}", name);
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return dtype_size(a.second.dtype()) > dtype_size(b.second.dtype());
    });
    return out;
}

std::string header_json(const std::vector<std::pair<std::string, Tensor>>& tensors,
                        const std::map<std::string, std::string>& metadata) {
    nlohmann::ordered_json h = nlohmann::ordered_json::object();
    if (!metadata.empty()) {
        nlohmann::ordered_json m = nlohmann::ordered_json::object();
        for (const auto& [k, v] : metadata) m[k] = v;
        h["__metadata__"] = m;
    }
    std::size_t offset = 0;
    for (const auto& [name, t] : tensors) {
        detail::require_cpu("save_safetensors", t);
        const std::size_t bytes = storage_bytes(t.dtype(), t.elem_count());
        h[name] = {{"dtype", std::string(safetensors_dtype_name(t.dtype()))},
                   {"shape", t.dims()},
                   {"data_offsets", {offset, offset + bytes}}};
        offset += bytes;
    }
    std::string text = h.dump();
    // The data section starts 8-aligned.
    text.append((8 - (8 + text.size()) % 8) % 8, ' ');
    return text;
}

std::string length_prefix(std::size_t n) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xff);
    return out;
}

}  // namespace

std::string serialize_safetensors(const std::map<std::string, Tensor>& tensors,
                                  const std::map<std::string, std::string>& metadata) {
    const auto ordered = data_order(tensors);
    const std::string header = header_json(ordered, metadata);
    std::string out = length_prefix(header.size()) + header;
    for (const auto& [name, t] : ordered) {
        const Tensor c = t.contiguous();
        out.append(reinterpret_cast<const char*>(c.raw_data()), storage_bytes(c.dtype(), c.elem_count()));
    }
    return out;
}

void save_safetensors(const std::map<std::string, Tensor>& tensors, const std::filesystem::path& path,
                      const std::map<std::string, std::string>& metadata) {
    const auto ordered = data_order(tensors);
    const std::string header = header_json(ordered, metadata);
    std::random_device rd;
    const std::filesystem::path tmp = path.string() + fmt::format(".tmp{:08x}", rd());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) base::fail("cannot create {}: {}", tmp.string(), std::strerror(errno));
    bool done = false;
    const auto cleanup = [&] {
        if (!done) {
            ::close(fd);
            ::unlink(tmp.c_str());
        }
    };
    try {
        auto write_all = [&](const void* data, std::size_t len) {
            const char* p = static_cast<const char*>(data);
            while (len > 0) {
                const ssize_t w = ::write(fd, p, std::min<std::size_t>(len, 1 << 30));
                if (w < 0) {
                    if (errno == EINTR) continue;
                    base::fail("cannot write {}: {}", tmp.string(), std::strerror(errno));
                }
                p += w;
                len -= static_cast<std::size_t>(w);
            }
        };
        const std::string prefix = length_prefix(header.size());
        write_all(prefix.data(), prefix.size());
        write_all(header.data(), header.size());
        for (const auto& [name, t] : ordered) {
            const Tensor c = t.contiguous();
            write_all(c.raw_data(), storage_bytes(c.dtype(), c.elem_count()));
        }
        if (::fsync(fd) != 0) base::fail("cannot flush {}: {}", tmp.string(), std::strerror(errno));
        if (::close(fd) != 0) {
            done = true;
            ::unlink(tmp.c_str());
            base::fail("cannot write {}: {}", tmp.string(), std::strerror(errno));
        }
        done = true;
        if (::rename(tmp.c_str(), path.c_str()) != 0) {
            const int err = errno;
            ::unlink(tmp.c_str());
            base::fail("cannot rename {} to {}: {}", tmp.string(), path.string(), std::strerror(err));
        }
    } catch (...) {
        cleanup();
        throw;
    }
}

}  // namespace tensor
