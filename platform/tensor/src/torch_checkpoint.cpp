// PyTorch zip checkpoints: "<prefix>/data.pkl" (a pickle) and
// "<prefix>/data/<key>" (raw storages). The unpickler below knows plain
// containers, scalars, strings and the few torch globals that describe
// tensors; any other global, and any opcode outside that set, is refused.
// Nothing from the file is ever called.

#include "platform/tensor/torch_checkpoint.hpp"

#include "platform/tensor/src/internal.hpp"

#include <zip.h>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <variant>

namespace tensor {

struct TorchCheckpoint::Record {
    DType dtype = DType::F32;
    std::string storage_key;
    std::size_t storage_numel = 0;
    std::size_t offset = 0;
    std::vector<std::size_t> size, stride;
};

namespace {

// Values live in the unpickler's arena and point at each other plainly: a
// container nested as deep as the file says, or holding itself, is still
// released flat with the arena.
struct Value;
using ValuePtr = Value*;

struct Global {
    std::string name;  // "module.name"
};
struct StorageRef {
    std::optional<DType> dtype;  // nothing: a storage type we cannot hold
    std::string type_name;
    std::string key;
    std::size_t numel = 0;
};
struct TensorRef {
    std::shared_ptr<TorchCheckpoint::Record> record;
};
struct Mark {};
using List = std::vector<ValuePtr>;
using Dict = std::vector<std::pair<ValuePtr, ValuePtr>>;  // insertion order

struct Value {
    std::variant<std::monostate, bool, std::int64_t, double, std::string, Global, StorageRef, TensorRef, Mark,
                 std::shared_ptr<List>, std::shared_ptr<Dict>, List /* tuple */>
        v;
};

bool mul_overflows(std::size_t a, std::size_t b, std::size_t* out) { return __builtin_mul_overflow(a, b, out); }
bool add_overflows(std::size_t a, std::size_t b, std::size_t* out) { return __builtin_add_overflow(a, b, out); }

const std::map<std::string, std::optional<DType>>& storage_types() {
    static const std::map<std::string, std::optional<DType>> m = {
        {"torch.FloatStorage", DType::F32}, {"torch.DoubleStorage", DType::F64}, {"torch.HalfStorage", DType::F16},
        {"torch.BFloat16Storage", DType::BF16}, {"torch.LongStorage", DType::I64}, {"torch.IntStorage", DType::I32},
        {"torch.ShortStorage", DType::I16}, {"torch.ByteStorage", DType::U8}, {"torch.BoolStorage", DType::U8},
        {"torch.CharStorage", std::nullopt}, {"torch.ComplexFloatStorage", std::nullopt},
        {"torch.ComplexDoubleStorage", std::nullopt},
    };
    return m;
}

bool allowed_global(const std::string& name) {
    return name == "collections.OrderedDict" || name == "torch._utils._rebuild_tensor_v2" ||
           name == "torch._utils._rebuild_parameter" || storage_types().count(name) > 0;
}

class Unpickler {
public:
    Unpickler(const std::string& data, std::string source) : d_(data), source_(std::move(source)) {}

    ValuePtr run() {
        constexpr std::size_t kMaxStack = 1 << 20;
        while (true) {
            if (stack_.size() > kMaxStack) fail("stack too deep");
            const std::uint8_t op = byte();
            switch (op) {
                case 0x80: byte(); break;              // PROTO
                case 0x95: bytes(8); break;            // FRAME
                case '}': push(make(std::make_shared<Dict>())); break;
                case ']': push(make(std::make_shared<List>())); break;
                case ')': push(make(List{})); break;
                case '(': push(make(Mark{})); break;
                case 'N': push(make(std::monostate{})); break;
                case 0x88: push(make(true)); break;
                case 0x89: push(make(false)); break;
                case 'K': push(make(std::int64_t{byte()})); break;
                case 'M': push(make(static_cast<std::int64_t>(le(2)))); break;
                case 'J': push(make(static_cast<std::int64_t>(static_cast<std::int32_t>(le(4))))); break;
                case 0x8a: push(make(long1(byte()))); break;  // LONG1
                case 'G': {
                    std::uint64_t bits = 0;
                    for (int i = 0; i < 8; ++i) bits = (bits << 8) | byte();  // big-endian
                    double v;
                    std::memcpy(&v, &bits, 8);
                    push(make(v));
                    break;
                }
                case 'X': push(make(bytes(le(4)))); break;          // BINUNICODE
                case 0x8c: push(make(bytes(byte()))); break;        // SHORT_BINUNICODE
                case 0x8d: push(make(bytes(le(8)))); break;         // BINUNICODE8
                case 'T': push(make(bytes(le(4)))); break;          // BINSTRING
                case 'U': push(make(bytes(byte()))); break;         // SHORT_BINSTRING
                case 'B': push(make(bytes(le(4)))); break;          // BINBYTES
                case 'C': push(make(bytes(byte()))); break;         // SHORT_BINBYTES
                case 'q': memo(byte()); break;                      // BINPUT
                case 'r': memo(le(4)); break;                       // LONG_BINPUT
                case 0x94: memo(memo_.size()); break;               // MEMOIZE
                case 'h': push(get(byte())); break;                 // BINGET
                case 'j': push(get(le(4))); break;                  // LONG_BINGET
                case 'c': {                                         // GLOBAL
                    const std::string module = line(), name = line();
                    push(global(module + "." + name));
                    break;
                }
                case 0x93: {  // STACK_GLOBAL
                    const std::string name = str(pop()), module = str(pop());
                    push(global(module + "." + name));
                    break;
                }
                case 't': push(make(pop_to_mark())); break;
                case 0x85: push(make(List{pop()})); break;
                case 0x86: {
                    auto b = pop(), a = pop();
                    push(make(List{a, b}));
                    break;
                }
                case 0x87: {
                    auto c = pop(), b = pop(), a = pop();
                    push(make(List{a, b, c}));
                    break;
                }
                case 'a': {
                    auto v = pop();
                    list(top())->push_back(v);
                    break;
                }
                case 'e': {
                    auto items = pop_to_mark();
                    auto l = list(top());
                    l->insert(l->end(), items.begin(), items.end());
                    break;
                }
                case 's': {
                    auto v = pop(), k = pop();
                    dict(top())->emplace_back(k, v);
                    break;
                }
                case 'u': {
                    auto items = pop_to_mark();
                    if (items.size() % 2) fail("odd SETITEMS");
                    auto dd = dict(top());
                    for (std::size_t i = 0; i < items.size(); i += 2) dd->emplace_back(items[i], items[i + 1]);
                    break;
                }
                case 'Q': push(persistent(pop())); break;  // BINPERSID
                case 'R': {                                // REDUCE
                    auto args = pop(), callable = pop();
                    push(reduce(callable, args));
                    break;
                }
                case 0x81: {  // NEWOBJ
                    auto args = pop(), cls = pop();
                    push(reduce(cls, args));
                    break;
                }
                case 'b': pop(); break;  // BUILD: object state (a dict's attributes) is not needed
                case '.': return pop();
                default: fail(fmt::format("unsupported pickle opcode 0x{:02x}", op));
            }
        }
    }

private:
    ValuePtr make(auto x) {
        arena_.push_back(std::make_unique<Value>());
        arena_.back()->v = std::move(x);
        return arena_.back().get();
    }
    [[noreturn]] void fail(const std::string& what) const {
        base::fail("cannot read checkpoint {}: {} at byte {}", source_, what, pos_);
    }
    std::uint8_t byte() {
        if (pos_ >= d_.size()) fail("unexpected end of pickle");
        return static_cast<std::uint8_t>(d_[pos_++]);
    }
    std::string bytes(std::size_t n) {
        if (n > d_.size() - pos_) fail("unexpected end of pickle");
        std::string s = d_.substr(pos_, n);
        pos_ += n;
        return s;
    }
    std::uint64_t le(int n) {
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i) v |= std::uint64_t(byte()) << (8 * i);
        return v;
    }
    std::int64_t long1(std::size_t n) {
        if (n > 8) fail("integer too large");
        const std::string b = bytes(n);
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t(static_cast<std::uint8_t>(b[i])) << (8 * i);
        if (n > 0 && n < 8 && (static_cast<std::uint8_t>(b[n - 1]) & 0x80)) v |= ~std::uint64_t(0) << (8 * n);
        return static_cast<std::int64_t>(v);
    }
    std::string line() {
        const std::size_t end = d_.find('\n', pos_);
        if (end == std::string::npos) fail("unexpected end of pickle");
        std::string s = d_.substr(pos_, end - pos_);
        pos_ = end + 1;
        return s;
    }
    void push(ValuePtr v) { stack_.push_back(std::move(v)); }
    ValuePtr pop() {
        if (stack_.empty() || std::holds_alternative<Mark>(stack_.back()->v)) fail("pickle stack underflow");
        auto v = stack_.back();
        stack_.pop_back();
        return v;
    }
    ValuePtr& top() {
        if (stack_.empty()) fail("pickle stack underflow");
        return stack_.back();
    }
    List pop_to_mark() {
        List items;
        while (true) {
            if (stack_.empty()) fail("missing pickle mark");
            auto v = stack_.back();
            stack_.pop_back();
            if (std::holds_alternative<Mark>(v->v)) break;
            items.push_back(std::move(v));
        }
        return List(items.rbegin(), items.rend());
    }
    void memo(std::size_t i) {
        // Each entry takes at least one opcode: an index past the pickle's
        // size is not from a real file, and would only make the table huge.
        if (i >= d_.size()) fail("memo index too large");
        if (memo_.size() <= i) memo_.resize(i + 1);
        memo_[i] = top();
    }
    ValuePtr get(std::size_t i) {
        if (i >= memo_.size() || !memo_[i]) fail("unknown memo entry");
        return memo_[i];
    }
    std::string str(const ValuePtr& v) {
        if (auto* s = std::get_if<std::string>(&v->v)) return *s;
        fail("expected a string");
    }
    std::int64_t integer(const ValuePtr& v) {
        if (auto* i = std::get_if<std::int64_t>(&v->v)) return *i;
        fail("expected an integer");
    }
    std::shared_ptr<List> list(const ValuePtr& v) {
        if (auto* l = std::get_if<std::shared_ptr<List>>(&v->v)) return *l;
        fail("expected a list");
    }
    std::shared_ptr<Dict> dict(const ValuePtr& v) {
        if (auto* d = std::get_if<std::shared_ptr<Dict>>(&v->v)) return *d;
        fail("expected a dict");
    }
    const List& tuple(const ValuePtr& v) {
        if (auto* t = std::get_if<List>(&v->v)) return *t;
        fail("expected a tuple");
    }
    ValuePtr global(const std::string& name) {
        if (!allowed_global(name)) fail(fmt::format("refused global {}", name));
        return make(Global{name});
    }
    std::vector<std::size_t> sizes(const ValuePtr& v) {
        std::vector<std::size_t> out;
        for (const auto& e : tuple(v)) {
            const std::int64_t i = integer(e);
            if (i < 0) fail("negative size or stride");
            out.push_back(static_cast<std::size_t>(i));
        }
        return out;
    }
    ValuePtr persistent(const ValuePtr& pid) {
        const List& t = tuple(pid);
        if (t.size() < 5 || str(t[0]) != "storage") fail("unsupported persistent id");
        const auto* g = std::get_if<Global>(&t[1]->v);
        if (!g || !storage_types().count(g->name)) fail("unsupported storage type");
        const std::int64_t numel = integer(t[4]);
        if (numel < 0) fail("negative storage size");
        const std::optional<DType> dtype = storage_types().at(g->name);
        std::size_t bytes = 0;
        if (dtype && mul_overflows(static_cast<std::size_t>(numel), dtype_size(*dtype), &bytes))
            fail("storage size too large");
        return make(StorageRef{dtype, g->name, str(t[2]), static_cast<std::size_t>(numel)});
    }
    // Elements from the first through one past the last the record reaches,
    // each step checked: sizes and strides come from the file.
    std::size_t extent(const TorchCheckpoint::Record& r) const {
        std::size_t count = 1;
        for (std::size_t d : r.size)
            if (mul_overflows(count, d, &count)) fail("tensor record too large");
        if (count == 0) return 0;
        std::size_t last = r.offset;
        for (std::size_t i = 0; i < r.size.size(); ++i) {
            std::size_t step = 0;
            if (mul_overflows(r.size[i] - 1, r.stride[i], &step) || add_overflows(last, step, &last))
                fail("tensor record reaches past its storage");
        }
        std::size_t end = 0;
        if (add_overflows(last, 1, &end)) fail("tensor record reaches past its storage");
        return end;
    }

    ValuePtr reduce(const ValuePtr& callable, const ValuePtr& args) {
        const auto* g = std::get_if<Global>(&callable->v);
        if (!g) fail("call of a non-global");
        const List& a = tuple(args);
        if (g->name == "collections.OrderedDict") return make(std::make_shared<Dict>());
        if (g->name == "torch._utils._rebuild_tensor_v2") {
            if (a.size() < 4) fail("short tensor record");
            const auto* s = std::get_if<StorageRef>(&a[0]->v);
            if (!s) fail("tensor record without storage");
            if (!s->dtype) fail(fmt::format("unsupported storage type {}", s->type_name));
            auto r = std::make_shared<TorchCheckpoint::Record>();
            r->dtype = *s->dtype;
            r->storage_key = s->key;
            r->storage_numel = s->numel;
            const std::int64_t off = integer(a[1]);
            if (off < 0) fail("negative storage offset");
            r->offset = static_cast<std::size_t>(off);
            r->size = sizes(a[2]);
            r->stride = sizes(a[3]);
            if (r->size.size() != r->stride.size()) fail("tensor record with mismatched size and stride");
            if (extent(*r) > r->storage_numel) fail("tensor record reaches past its storage");
            return make(TensorRef{r});
        }
        if (g->name == "torch._utils._rebuild_parameter") {
            if (a.empty() || !std::holds_alternative<TensorRef>(a[0]->v)) fail("parameter without tensor");
            return a[0];
        }
        fail(fmt::format("refused call of {}", g->name));
    }

    const std::string& d_;
    std::string source_;
    std::vector<std::unique_ptr<Value>> arena_;
    std::size_t pos_ = 0;
    std::vector<ValuePtr> stack_;
    std::vector<ValuePtr> memo_;
};

struct Archive {
    zip_t* z = nullptr;
    explicit Archive(const std::filesystem::path& path) {
        int err = 0;
        z = zip_open(path.c_str(), ZIP_RDONLY, &err);
        if (!z) {
            zip_error_t e;
            zip_error_init_with_code(&e, err);
            const std::string msg = zip_error_strerror(&e);
            zip_error_fini(&e);
            base::fail("cannot open checkpoint {}: {}", path.string(), msg);
        }
    }
    ~Archive() {
        if (z) zip_discard(z);
    }
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    std::optional<std::size_t> size_of(const std::string& name) const {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat(z, name.c_str(), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) return std::nullopt;
        return static_cast<std::size_t>(st.size);
    }
    // The whole entry. The buffer grows with the bytes that arrive, not with
    // the size the archive declares.
    std::string read(const std::string& name, const std::filesystem::path& path) const {
        const auto size = size_of(name);
        if (!size) base::fail("checkpoint {} has no entry {}", path.string(), name);
        zip_file_t* f = zip_fopen(z, name.c_str(), 0);
        if (!f) base::fail("cannot read {} in checkpoint {}", name, path.string());
        constexpr std::size_t kChunk = std::size_t{1} << 20;
        std::string out;
        bool failed = false;
        while (out.size() < *size) {
            const std::size_t want = std::min(kChunk, *size - out.size());
            const std::size_t had = out.size();
            out.resize(had + want);
            const zip_int64_t n = zip_fread(f, out.data() + had, want);
            if (n <= 0) {
                failed = true;
                break;
            }
            out.resize(had + static_cast<std::size_t>(n));
        }
        zip_fclose(f);
        if (failed) base::fail("cannot read {} in checkpoint {}: the entry is shorter than declared or damaged", name,
                               path.string());
        return out;
    }
    // The folder that holds data.pkl ("archive/").
    std::string prefix(const std::filesystem::path& path) const {
        const zip_int64_t n = zip_get_num_entries(z, 0);
        for (zip_int64_t i = 0; i < n; ++i) {
            const char* name = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
            if (!name) continue;
            const std::string s = name;
            if (s == "data.pkl") return "";
            if (s.size() > 9 && s.compare(s.size() - 9, 9, "/data.pkl") == 0 &&
                s.find('/') == s.size() - 9)
                return s.substr(0, s.size() - 8);
        }
        base::fail("checkpoint {} has no data.pkl", path.string());
    }
};

}  // namespace

TorchCheckpoint::TorchCheckpoint(const std::filesystem::path& path, const std::string& key) : path_(path) {
    const Archive archive(path);
    const std::string prefix = archive.prefix(path);
    if (archive.size_of(prefix + "byteorder")) {
        const std::string order = archive.read(prefix + "byteorder", path);
        if (order != "little") base::fail("checkpoint {} is {}-endian", path.string(), order);
    }
    const std::string pickle = archive.read(prefix + "data.pkl", path);
    Unpickler unpickler(pickle, path.string());
    const ValuePtr root = unpickler.run();
    auto as_dict = [&](const ValuePtr& v) -> std::shared_ptr<Dict> {
        if (auto* d = std::get_if<std::shared_ptr<Dict>>(&v->v)) return *d;
        base::fail("checkpoint {} does not hold a dictionary", path.string());
    };
    std::shared_ptr<Dict> d = as_dict(root);
    if (!key.empty()) {
        std::shared_ptr<Dict> inner;
        for (const auto& [k, v] : *d)
            if (auto* s = std::get_if<std::string>(&k->v); s && *s == key) inner = as_dict(v);
        if (!inner) base::fail("checkpoint {} has no entry {}", path.string(), key);
        d = inner;
    }
    for (const auto& [k, v] : *d) {
        const auto* name = std::get_if<std::string>(&k->v);
        const auto* t = std::get_if<TensorRef>(&v->v);
        if (!name || !t) continue;
        const std::string entry = prefix + "data/" + t->record->storage_key;
        const auto size = archive.size_of(entry);
        // The product cannot wrap: the storage's size was checked when read.
        if (!size || *size < t->record->storage_numel * dtype_size(t->record->dtype))
            base::fail("checkpoint {}: storage {} of tensor {} is missing or short", path.string(),
                       t->record->storage_key, *name);
        if (!records_.count(*name)) names_.push_back(*name);
        records_[*name] = t->record;
    }
}

TorchCheckpoint::~TorchCheckpoint() = default;

std::optional<Tensor> TorchCheckpoint::get(const std::string& name) const {
    const auto it = records_.find(name);
    if (it == records_.end()) return std::nullopt;
    const Record& r = *it->second;
    const Archive archive(path_);
    const std::string prefix = archive.prefix(path_);
    const std::string bytes = archive.read(prefix + "data/" + r.storage_key, path_);
    const std::size_t need = r.storage_numel * dtype_size(r.dtype);
    if (bytes.size() < need) base::fail("checkpoint {}: storage {} is short", path_.string(), r.storage_key);
    const Tensor storage = from_bytes(bytes.data(), need, r.dtype, Shape{r.storage_numel});
    return Tensor(storage.storage_ptr(), Layout(Shape(r.size), r.stride, r.offset)).contiguous();
}

}  // namespace tensor
