// The kinds: plain values, containers, records, enumerations, untagged
// choices, custom readers; and the entries that start a read.

#include "platform/json/record.hpp"
#include "platform/json/reader_impl.hpp"

#include "platform/base/error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <istream>
#include <limits>
#include <mutex>
#include <unistd.h>

namespace json::detail {

// ---------------------------------------------------------------- messages

std::string describe(const Number& n) {
    switch (n.cls) {
    case Number::Class::Unsigned: return fmt::format("integer `{}`", n.u);
    case Number::Class::Negative: return fmt::format("integer `{}`", n.i);
    case Number::Class::Float: return fmt::format("floating point `{}`", message_float(n.f));
    }
    return {};
}

std::string describe(const Value& v) {
    switch (v.type()) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Type::Unsigned: return fmt::format("integer `{}`", v.as_u64());
    case Value::Type::Signed: return fmt::format("integer `{}`", v.as_i64());
    case Value::Type::Float: return fmt::format("floating point `{}`", message_float(v.as_f64()));
    case Value::Type::String: return "string " + debug_quote(v.as_string());
    case Value::Type::Array: return "sequence";
    case Value::Type::Object: return "map";
    }
    return {};
}

namespace {

[[noreturn]] void tree_fail(std::string message) { throw Error(std::move(message)); }

[[noreturn]] void tree_invalid_type(const Value& v, std::string_view expectation) {
    tree_fail(fmt::format("invalid type: {}, expected {}", describe(v), expectation));
}

std::string length_expectation(const std::string& name, std::size_t fields) {
    return fmt::format("struct {} with {} element{}", name, fields, fields == 1 ? "" : "s");
}

// ---------------------------------------------------------------- scalars

struct ScalarInfo {
    const char* expectation;
    bool is_signed;
    std::uint64_t max;  // of the magnitude for unsigned, of the positive side for signed
    std::int64_t min;
};

ScalarInfo info(Scalar s) {
    switch (s) {
    case Scalar::U8: return {"u8", false, 0xFF, 0};
    case Scalar::U16: return {"u16", false, 0xFFFF, 0};
    case Scalar::U32: return {"u32", false, 0xFFFFFFFF, 0};
    case Scalar::U64: return {"u64", false, UINT64_MAX, 0};
    case Scalar::Usize: return {"usize", false, UINT64_MAX, 0};
    case Scalar::I8: return {"i8", true, 127, -128};
    case Scalar::I16: return {"i16", true, 32767, -32768};
    case Scalar::I32: return {"i32", true, 2147483647, INT32_MIN};
    case Scalar::I64: return {"i64", true, INT64_MAX, INT64_MIN};
    case Scalar::Isize: return {"isize", true, INT64_MAX, INT64_MIN};
    case Scalar::Bool: return {"a boolean", false, 0, 0};
    case Scalar::String: return {"a string", false, 0, 0};
    case Scalar::F32: return {"f32", false, 0, 0};
    case Scalar::F64: return {"f64", false, 0, 0};
    }
    return {"?", false, 0, 0};
}

// Integers are stored and loaded by size, so that any integer type of that
// size (long, long long, ...) is served without aliasing another type.
std::size_t integer_size(Scalar s) {
    switch (s) {
    case Scalar::U8: case Scalar::I8: return 1;
    case Scalar::U16: case Scalar::I16: return 2;
    case Scalar::U32: case Scalar::I32: return 4;
    default: return 8;
    }
}

void store_integer(Scalar s, void* out, std::uint64_t bits) {
    const std::size_t n = integer_size(s);
    const std::uint8_t b1 = static_cast<std::uint8_t>(bits);
    const std::uint16_t b2 = static_cast<std::uint16_t>(bits);
    const std::uint32_t b4 = static_cast<std::uint32_t>(bits);
    const void* from = n == 1   ? static_cast<const void*>(&b1)
                       : n == 2 ? static_cast<const void*>(&b2)
                       : n == 4 ? static_cast<const void*>(&b4)
                                : static_cast<const void*>(&bits);
    std::memcpy(out, from, n);
}

// The value of an integer member, widened: unsigned kinds zero-extended,
// signed kinds sign-extended.
std::uint64_t load_integer(Scalar s, const void* in) {
    switch (s) {
    case Scalar::U8: { std::uint8_t v; std::memcpy(&v, in, 1); return v; }
    case Scalar::U16: { std::uint16_t v; std::memcpy(&v, in, 2); return v; }
    case Scalar::U32: { std::uint32_t v; std::memcpy(&v, in, 4); return v; }
    case Scalar::I8: { std::int8_t v; std::memcpy(&v, in, 1); return static_cast<std::uint64_t>(std::int64_t{v}); }
    case Scalar::I16: { std::int16_t v; std::memcpy(&v, in, 2); return static_cast<std::uint64_t>(std::int64_t{v}); }
    case Scalar::I32: { std::int32_t v; std::memcpy(&v, in, 4); return static_cast<std::uint64_t>(std::int64_t{v}); }
    default: { std::uint64_t v; std::memcpy(&v, in, 8); return v; }
    }
}

// The integer conversion: nullopt with the message when the value does not fit.
std::optional<std::string> to_integer(Scalar s, const Number& n, void* out) {
    const ScalarInfo in = info(s);
    switch (n.cls) {
    case Number::Class::Unsigned:
        if (n.u > in.max) return fmt::format("invalid value: {}, expected {}", describe(n), in.expectation);
        store_integer(s, out, n.u);
        return std::nullopt;
    case Number::Class::Negative:
        if (!in.is_signed || n.i < in.min)
            return fmt::format("invalid value: {}, expected {}", describe(n), in.expectation);
        store_integer(s, out, static_cast<std::uint64_t>(n.i));
        return std::nullopt;
    case Number::Class::Float:
        return fmt::format("invalid type: {}, expected {}", describe(n), in.expectation);
    }
    return std::nullopt;
}

Number number_of(const Value& v) {
    Number n{};
    switch (v.type()) {
    case Value::Type::Unsigned: n.cls = Number::Class::Unsigned; n.u = v.as_u64(); break;
    case Value::Type::Signed: n.cls = Number::Class::Negative; n.i = v.as_i64(); break;
    default: n.cls = Number::Class::Float; n.f = v.as_f64(); break;
    }
    return n;
}

double to_double(const Number& n) {
    switch (n.cls) {
    case Number::Class::Unsigned: return static_cast<double>(n.u);
    case Number::Class::Negative: return static_cast<double>(n.i);
    case Number::Class::Float: return n.f;
    }
    return 0;
}

class ScalarKind final : public KindBase {
public:
    explicit ScalarKind(Scalar s) : s_(s), info_(info(s)) {}

    void read(Reader& reader, void* out) const override {
        auto& in = reader.impl();
        const int c = in.peek_space();
        if (c < 0) in.syntax("EOF while parsing a value");
        switch (s_) {
        case Scalar::Bool:
            if (c == 't') {
                in.bump();
                in.ident("rue");
                *static_cast<bool*>(out) = true;
            } else if (c == 'f') {
                in.bump();
                in.ident("alse");
                *static_cast<bool*>(out) = false;
            } else {
                in.invalid_type(info_.expectation);
            }
            return;
        case Scalar::String:
            if (c != '"') in.invalid_type(info_.expectation);
            in.bump();
            static_cast<std::string*>(out)->assign(in.string());
            return;
        default: break;
        }
        Number n;
        if (c == '-') {
            in.bump();
            n = in.number(false);
        } else if (c >= '0' && c <= '9') {
            n = in.number(true);
        } else {
            in.invalid_type(info_.expectation);
        }
        if (s_ == Scalar::F64) {
            *static_cast<double*>(out) = to_double(n);
        } else if (s_ == Scalar::F32) {
            *static_cast<float*>(out) = static_cast<float>(to_double(n));
        } else if (auto message = to_integer(s_, n, out)) {
            in.fail(std::move(*message));
        }
    }

    void read_tree(const Value& v, void* out) const override {
        switch (s_) {
        case Scalar::Bool:
            if (!v.is_bool()) tree_invalid_type(v, info_.expectation);
            *static_cast<bool*>(out) = v.as_bool();
            return;
        case Scalar::String:
            if (!v.is_string()) tree_invalid_type(v, info_.expectation);
            *static_cast<std::string*>(out) = v.as_string();
            return;
        default: break;
        }
        if (!v.is_number()) tree_invalid_type(v, info_.expectation);
        const Number n = number_of(v);
        if (s_ == Scalar::F64) {
            *static_cast<double*>(out) = to_double(n);
        } else if (s_ == Scalar::F32) {
            *static_cast<float*>(out) = static_cast<float>(to_double(n));
        } else if (auto message = to_integer(s_, n, out)) {
            tree_fail(std::move(*message));
        }
    }

    void write(Sink& out, const void* v) const override {
        switch (s_) {
        case Scalar::Bool: out.boolean(*static_cast<const bool*>(v)); return;
        case Scalar::String: out.string(*static_cast<const std::string*>(v)); return;
        case Scalar::U8:
        case Scalar::U16:
        case Scalar::U32:
        case Scalar::U64:
        case Scalar::Usize: out.u64(load_integer(s_, v)); return;
        case Scalar::I8:
        case Scalar::I16:
        case Scalar::I32:
        case Scalar::I64:
        case Scalar::Isize: out.i64(static_cast<std::int64_t>(load_integer(s_, v))); return;
        case Scalar::F32: out.f32(*static_cast<const float*>(v)); return;
        case Scalar::F64: out.f64(*static_cast<const double*>(v)); return;
        }
    }

private:
    Scalar s_;
    ScalarInfo info_;
};

class ValueKind final : public KindBase {
public:
    void read(Reader& in, void* out) const override { *static_cast<Value*>(out) = in.impl().value(); }
    void read_tree(const Value& v, void* out) const override { *static_cast<Value*>(out) = v; }
    void write(Sink& out, const void* v) const override { out.value(*static_cast<const Value*>(v)); }
};

// ---------------------------------------------------------------- containers

class OptionalKind final : public KindBase {
public:
    OptionalKind(const KindBase& inner, const OptionalOps& ops) : inner_(inner), ops_(ops) {}

    void read(Reader& in, void* out) const override {
        auto& r = in.impl();
        if (r.peek_space() == 'n') {
            r.bump();
            r.ident("ull");
            ops_.reset(out);
            return;
        }
        inner_.read(in, ops_.emplace(out));
    }
    void read_tree(const Value& v, void* out) const override {
        if (v.is_null()) {
            ops_.reset(out);
            return;
        }
        inner_.read_tree(v, ops_.emplace(out));
    }
    void write(Sink& out, const void* v) const override {
        const void* inner = ops_.get(v);
        if (inner == nullptr) {
            out.null();
        } else {
            inner_.write(out, inner);
        }
    }

private:
    const KindBase& inner_;
    const OptionalOps& ops_;
};

class ListKind final : public KindBase {
public:
    ListKind(const KindBase& inner, const SequenceOps& ops) : inner_(inner), ops_(ops) {}

    struct TextFill {
        const KindBase* kind;
        Reader* in;
    };
    struct TreeFill {
        const KindBase* kind;
        const Value* v;
    };

    void read(Reader& in, void* out) const override {
        auto& r = in.impl();
        const int c = r.peek_space();
        if (c < 0) r.syntax("EOF while parsing a value");
        if (c != '[') r.invalid_type("a sequence");
        r.enter();
        r.bump();
        ops_.clear(out);
        TextFill fill{&inner_, &in};
        bool first = true;
        while (r.next_element(first)) {
            ops_.add(out, [](void* ctx, void* e) {
                auto* f = static_cast<TextFill*>(ctx);
                f->kind->read(*f->in, e);
            }, &fill);
        }
        r.leave();
        r.end_array();
    }
    void read_tree(const Value& v, void* out) const override {
        if (!v.is_array()) tree_invalid_type(v, "a sequence");
        ops_.clear(out);
        for (const Value& e : v.as_array()) {
            TreeFill fill{&inner_, &e};
            ops_.add(out, [](void* ctx, void* el) {
                auto* f = static_cast<TreeFill*>(ctx);
                f->kind->read_tree(*f->v, el);
            }, &fill);
        }
    }
    void write(Sink& out, const void* v) const override {
        out.begin_array();
        struct Ctx {
            const KindBase* kind;
            Sink* out;
        } ctx{&inner_, &out};
        ops_.for_each(v, [](void* c, const void* e) {
            auto* x = static_cast<Ctx*>(c);
            x->kind->write(*x->out, e);
        }, &ctx);
        out.end_array();
    }

private:
    const KindBase& inner_;
    const SequenceOps& ops_;
};

class MapKind final : public KindBase {
public:
    MapKind(const KindBase& inner, const MapOps& ops) : inner_(inner), ops_(ops) {}

    void read(Reader& in, void* out) const override {
        auto& r = in.impl();
        const int c = r.peek_space();
        if (c < 0) r.syntax("EOF while parsing a value");
        if (c != '{') r.invalid_type("a map");
        r.enter();
        r.bump();
        ops_.clear(out);
        bool first = true;
        std::string_view key;
        std::string k;
        while (r.next_key(first, key)) {
            k.assign(key);
            r.colon();
            inner_.read(in, ops_.slot(out, k));
        }
        r.leave();
        r.end_object();
    }
    void read_tree(const Value& v, void* out) const override {
        if (!v.is_object()) tree_invalid_type(v, "a map");
        ops_.clear(out);
        for (const auto& [k, e] : v.as_object()) inner_.read_tree(e, ops_.slot(out, k));
    }
    void write(Sink& out, const void* v) const override {
        out.begin_object();
        struct Ctx {
            const KindBase* kind;
            Sink* out;
        } ctx{&inner_, &out};
        ops_.for_each(v, [](void* c, std::string_view k, const void* e) {
            auto* x = static_cast<Ctx*>(c);
            x->out->key(k);
            x->kind->write(*x->out, e);
        }, &ctx);
        out.end_object();
    }

private:
    const KindBase& inner_;
    const MapOps& ops_;
};

class FixedKind final : public KindBase {
public:
    FixedKind(std::vector<const KindBase*> elements, const FixedOps& ops, bool tuple)
        : elements_(std::move(elements)),
          ops_(ops),
          expectation_(tuple ? fmt::format("a tuple of size {}", elements_.size())
                             : fmt::format("an array of length {}", elements_.size())) {}

    void read(Reader& in, void* out) const override {
        auto& r = in.impl();
        const int c = r.peek_space();
        if (c < 0) r.syntax("EOF while parsing a value");
        if (c != '[') r.invalid_type(expectation_);
        r.enter();
        r.bump();
        bool first = true;
        for (std::size_t i = 0; i < elements_.size(); ++i) {
            if (!r.next_element(first)) r.fail(fmt::format("invalid length {}, expected {}", i, expectation_));
            elements_[i]->read(in, ops_.element(out, i));
        }
        r.leave();
        r.end_array();
    }
    void read_tree(const Value& v, void* out) const override {
        if (!v.is_array()) tree_invalid_type(v, expectation_);
        const Array& a = v.as_array();
        for (std::size_t i = 0; i < elements_.size(); ++i) {
            if (i >= a.size()) tree_fail(fmt::format("invalid length {}, expected {}", i, expectation_));
            elements_[i]->read_tree(a[i], ops_.element(out, i));
        }
        if (a.size() > elements_.size())
            tree_fail(fmt::format("invalid length {}, expected fewer elements in array", a.size()));
    }
    void write(Sink& out, const void* v) const override {
        out.begin_array();
        for (std::size_t i = 0; i < elements_.size(); ++i) elements_[i]->write(out, ops_.celement(v, i));
        out.end_array();
    }

private:
    std::vector<const KindBase*> elements_;
    const FixedOps& ops_;
    std::string expectation_;
};

class UntaggedKind final : public KindBase {
public:
    UntaggedKind(std::string name, std::vector<const KindBase*> alternatives, const VariantOps& ops)
        : message_("data did not match any variant of untagged enum " + name),
          alternatives_(std::move(alternatives)),
          ops_(ops) {}

    void read(Reader& in, void* out) const override {
        const Value v = in.impl().value();
        if (!try_all(v, out)) in.impl().fail(message_);
    }
    void read_tree(const Value& v, void* out) const override {
        if (!try_all(v, out)) tree_fail(message_);
    }
    void write(Sink& out, const void* v) const override {
        alternatives_[ops_.index(v)]->write(out, ops_.get(v));
    }

private:
    bool try_all(const Value& v, void* out) const {
        for (std::size_t i = 0; i < alternatives_.size(); ++i) {
            try {
                alternatives_[i]->read_tree(v, ops_.emplace(out, i));
                return true;
            } catch (const Error&) {
                // The reasons of the alternatives are dropped.
            }
        }
        return false;
    }

    std::string message_;
    std::vector<const KindBase*> alternatives_;
    const VariantOps& ops_;
};

class CustomKind final : public KindBase {
public:
    CustomKind(std::function<void(Reader&, void*)> read, std::function<void(const Value&, void*)> read_tree,
               std::function<void(Sink&, const void*)> write)
        : read_(std::move(read)), read_tree_(std::move(read_tree)), write_(std::move(write)) {}

    void read(Reader& in, void* out) const override {
        if (read_) {
            read_(in, out);
            return;
        }
        const Value v = in.impl().value();
        try {
            read_tree_(v, out);
        } catch (const Error& e) {
            in.rethrow_here(e);
        } catch (const base::Error& e) {
            in.impl().fail(e.what());
        }
    }
    void read_tree(const Value& v, void* out) const override {
        try {
            read_tree_(v, out);
        } catch (const Error&) {
            throw;
        } catch (const base::Error& e) {
            throw Error(e.what());
        }
    }
    void write(Sink& out, const void* v) const override {
        if (!write_) base::panic("this JSON kind has no writer");
        write_(out, v);
    }

private:
    std::function<void(Reader&, void*)> read_;
    std::function<void(const Value&, void*)> read_tree_;
    std::function<void(Sink&, const void*)> write_;
};

}  // namespace

const KindBase& scalar_kind(Scalar s) {
    static const ScalarKind kinds[] = {
        ScalarKind(Scalar::Bool), ScalarKind(Scalar::String), ScalarKind(Scalar::U8),
        ScalarKind(Scalar::U16),  ScalarKind(Scalar::U32),    ScalarKind(Scalar::U64),
        ScalarKind(Scalar::Usize), ScalarKind(Scalar::I8),    ScalarKind(Scalar::I16),
        ScalarKind(Scalar::I32),  ScalarKind(Scalar::I64),    ScalarKind(Scalar::Isize),
        ScalarKind(Scalar::F32),  ScalarKind(Scalar::F64)};
    return kinds[static_cast<int>(s)];
}

const KindBase& value_kind() {
    static const ValueKind k;
    return k;
}

namespace {
// Composed kinds live for the whole program; they stay reachable from here so
// that leak checkers do not count them.
const KindBase* keep(const KindBase* k) {
    static auto* const kept = new std::vector<const KindBase*>();
    static std::mutex lock;
    const std::lock_guard<std::mutex> guard(lock);
    kept->push_back(k);
    return k;
}
}  // namespace

const KindBase* make_optional_kind(const KindBase& inner, const OptionalOps& ops) {
    return keep(new OptionalKind(inner, ops));
}
const KindBase* make_list_kind(const KindBase& inner, const SequenceOps& ops) {
    return keep(new ListKind(inner, ops));
}
const KindBase* make_map_kind(const KindBase& inner, const MapOps& ops) { return keep(new MapKind(inner, ops)); }
const KindBase* make_fixed_kind(std::vector<const KindBase*> elements, const FixedOps& ops, bool tuple) {
    return keep(new FixedKind(std::move(elements), ops, tuple));
}
const KindBase* make_untagged_kind(std::string name, std::vector<const KindBase*> alternatives,
                                   const VariantOps& ops) {
    return keep(new UntaggedKind(std::move(name), std::move(alternatives), ops));
}
const KindBase* make_custom_kind(std::function<void(Reader&, void*)> read,
                                 std::function<void(const Value&, void*)> read_tree,
                                 std::function<void(Sink&, const void*)> write) {
    return keep(new CustomKind(std::move(read), std::move(read_tree), std::move(write)));
}

// ---------------------------------------------------------------- records

// Keys and aliases by hash, for matching a key in one probe or two.
struct RecordBase::KeyTable {
    struct Slot {
        std::string_view key;
        int field = -1;
    };
    std::vector<Slot> slots;
    std::size_t mask = 0;

    static std::size_t hash(std::string_view s) {
        std::uint64_t h = 1469598103934665603ull;
        for (const char c : s) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
        return static_cast<std::size_t>(h ^ (h >> 29));
    }
    void add(std::string_view key, int field) {
        std::size_t s = hash(key) & mask;
        while (slots[s].field >= 0) {
            if (slots[s].key == key) base::panicf("JSON record: key `{}` described twice", key);
            s = (s + 1) & mask;
        }
        slots[s] = {key, field};
    }
    int find(std::string_view key) const {
        std::size_t s = hash(key) & mask;
        for (;;) {
            const Slot& slot = slots[s];
            if (slot.field < 0) return -1;
            if (slot.key.size() == key.size() && slot.key == key) return slot.field;
            s = (s + 1) & mask;
        }
    }
};

RecordBase::RecordBase(std::string name, std::vector<FieldDesc> fields, bool object_only,
                       std::function<void(const void*)> check)
    : name_(std::move(name)),
      fields_(std::move(fields)),
      object_only_(object_only),
      check_(std::move(check)),
      keys_(new KeyTable) {
    std::size_t n = 0;
    for (const auto& f : fields_) n += 1 + f.aliases.size();
    std::size_t cap = 8;
    while (cap < n * 2) cap *= 2;
    keys_->slots.assign(cap, {});
    keys_->mask = cap - 1;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        keys_->add(fields_[i].key, static_cast<int>(i));
        for (const auto& a : fields_[i].aliases) keys_->add(a, static_cast<int>(i));
    }
}

RecordBase::~RecordBase() { delete keys_; }

int RecordBase::find(std::string_view key) const { return keys_->find(key); }

namespace {

// Seen flags of one record being read.
class Seen {
public:
    explicit Seen(std::size_t n) {
        if (n > 128) big_.assign((n + 63) / 64, 0);
    }
    bool test(std::size_t i) const { return (words()[i / 64] >> (i % 64)) & 1; }
    void set(std::size_t i) { words()[i / 64] |= std::uint64_t{1} << (i % 64); }

private:
    std::uint64_t* words() { return big_.empty() ? small_ : big_.data(); }
    const std::uint64_t* words() const { return big_.empty() ? small_ : big_.data(); }
    std::uint64_t small_[2] = {0, 0};
    std::vector<std::uint64_t> big_;
};

}  // namespace

void RecordBase::read(Reader& in, void* out) const {
    auto& r = in.impl();
    const int c = r.peek_space();
    if (c < 0) r.syntax("EOF while parsing a value");
    if (c == '{') {
        read_object(in, out);
    } else if (c == '[' && !object_only_) {
        read_array(in, out);
    } else {
        r.invalid_type("struct " + name_);
    }
}

void RecordBase::read_object(Reader& in, void* out) const {
    auto& r = in.impl();
    r.enter();
    r.bump();
    Seen seen(fields_.size());
    bool first = true;
    std::string_view key;
    while (r.next_key(first, key)) {
        const int i = keys_->find(key);
        if (i < 0) {
            r.colon();
            r.skip_value();
            continue;
        }
        const FieldDesc& f = fields_[static_cast<std::size_t>(i)];
        if (seen.test(static_cast<std::size_t>(i))) r.fail("duplicate field `" + f.key + "`");
        r.colon();
        f.kind->read(in, f.member(out));
        seen.set(static_cast<std::size_t>(i));
    }
    // Settle the fields not seen, in declaration order.
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (seen.test(i)) continue;
        const FieldDesc& f = fields_[i];
        switch (f.absence) {
        case Absence::Required: r.fail("missing field `" + f.key + "`");
        case Absence::Optional: f.reset(f.member(out)); break;
        case Absence::Default: f.set_default(f.member(out)); break;
        }
    }
    if (check_) {
        try {
            check_(out);
        } catch (const Error& e) {
            in.rethrow_here(e);
        } catch (const base::Error& e) {
            r.fail(e.what());
        }
    }
    r.leave();
    r.end_object();
}

void RecordBase::read_array(Reader& in, void* out) const {
    auto& r = in.impl();
    r.enter();
    r.bump();
    bool first = true;
    bool ended = false;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        const FieldDesc& f = fields_[i];
        if (!ended && r.next_element(first)) {
            f.kind->read(in, f.member(out));
            continue;
        }
        ended = true;
        if (f.absence != Absence::Default)
            r.fail(fmt::format("invalid length {}, expected {}", i, length_expectation(name_, fields_.size())));
        f.set_default(f.member(out));
    }
    if (check_) {
        try {
            check_(out);
        } catch (const Error& e) {
            in.rethrow_here(e);
        } catch (const base::Error& e) {
            r.fail(e.what());
        }
    }
    r.leave();
    r.end_array();
}

void RecordBase::read_tree(const Value& v, void* out) const {
    if (v.is_object()) {
        Seen seen(fields_.size());
        for (const auto& [key, e] : v.as_object()) {
            const int i = keys_->find(key);
            if (i < 0) continue;
            const FieldDesc& f = fields_[static_cast<std::size_t>(i)];
            if (seen.test(static_cast<std::size_t>(i))) tree_fail("duplicate field `" + f.key + "`");
            f.kind->read_tree(e, f.member(out));
            seen.set(static_cast<std::size_t>(i));
        }
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (seen.test(i)) continue;
            const FieldDesc& f = fields_[i];
            switch (f.absence) {
            case Absence::Required: tree_fail("missing field `" + f.key + "`");
            case Absence::Optional: f.reset(f.member(out)); break;
            case Absence::Default: f.set_default(f.member(out)); break;
            }
        }
    } else if (v.is_array() && !object_only_) {
        const Array& a = v.as_array();
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            const FieldDesc& f = fields_[i];
            if (i < a.size()) {
                f.kind->read_tree(a[i], f.member(out));
                continue;
            }
            if (f.absence != Absence::Default)
                tree_fail(fmt::format("invalid length {}, expected {}", i, length_expectation(name_, fields_.size())));
            f.set_default(f.member(out));
        }
        if (a.size() > fields_.size())
            tree_fail(fmt::format("invalid length {}, expected fewer elements in array", a.size()));
    } else {
        tree_invalid_type(v, "struct " + name_);
    }
    if (check_) {
        try {
            check_(out);
        } catch (const Error&) {
            throw;
        } catch (const base::Error& e) {
            tree_fail(e.what());
        }
    }
}

void RecordBase::write(Sink& out, const void* value) const {
    out.begin_object();
    for (const FieldDesc& f : fields_) {
        out.key(f.key);
        f.kind->write(out, f.member(value));
    }
    out.end_object();
}

// ---------------------------------------------------------------- enumerations

EnumBase::EnumBase(std::string name, std::vector<std::vector<std::string>> names, std::vector<bool> carries,
                   const KindBase* payload)
    : name_(std::move(name)), names_(std::move(names)), carries_(std::move(carries)), payload_(payload) {
    for (std::size_t v = 0; v < names_.size(); ++v) {
        if (names_[v].empty()) base::panicf("enumeration {}: variant {} has no name", name_, v);
        for (const auto& n : names_[v]) {
            if (find(n) >= 0) base::panicf("enumeration {}: name `{}` given twice", name_, n);
            flat_names_.push_back(n);
            flat_variant_.push_back(static_cast<int>(v));
        }
        if (carries_[v] && payload_ == nullptr)
            base::panicf("enumeration {}: variant `{}` carries content but no payload member is given",
                         name_, names_[v].front());
    }
}

int EnumBase::find(std::string_view name) const {
    for (std::size_t i = 0; i < flat_names_.size(); ++i)
        if (flat_names_[i] == name) return flat_variant_[i];
    return -1;
}

std::string EnumBase::unknown_variant(std::string_view name) const {
    if (flat_names_.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
    std::string list;
    if (flat_names_.size() == 1) {
        list = fmt::format("`{}`", flat_names_[0]);
    } else if (flat_names_.size() == 2) {
        list = fmt::format("`{}` or `{}`", flat_names_[0], flat_names_[1]);
    } else {
        list = "one of ";
        for (std::size_t i = 0; i < flat_names_.size(); ++i) {
            if (i > 0) list += ", ";
            list += fmt::format("`{}`", flat_names_[i]);
        }
    }
    return fmt::format("unknown variant `{}`, expected {}", name, list);
}

void EnumBase::read(Reader& in, void* out) const {
    auto& r = in.impl();
    const int c = r.peek_space();
    if (c == '"') {
        r.bump();
        const std::string_view name = r.string();
        const int v = find(name);
        if (v < 0) r.fail(unknown_variant(name));
        if (carries_[static_cast<std::size_t>(v)]) r.fail("invalid type: unit variant, expected newtype variant");
        set_variant(out, static_cast<std::size_t>(v));
        return;
    }
    if (c == '{') {
        r.enter();
        r.bump();
        // The variant's name.
        const int k = r.peek_space();
        if (k < 0) r.syntax("EOF while parsing a value");
        if (k != '"') r.invalid_type("variant identifier");
        r.bump();
        const std::string_view name = r.string();
        const int v = find(name);
        if (v < 0) r.fail(unknown_variant(name));
        r.colon();
        set_variant(out, static_cast<std::size_t>(v));
        if (carries_[static_cast<std::size_t>(v)]) {
            payload_->read(in, payload(out));
        } else {
            const int d = r.peek_space();
            if (d < 0) r.syntax("EOF while parsing a value");
            if (d != 'n') r.invalid_type("unit");
            r.bump();
            r.ident("ull");
        }
        r.leave();
        const int e = r.peek_space();
        if (e == '}') {
            r.bump();
            return;
        }
        if (e < 0) r.fail("EOF while parsing an object");
        // A second member: a syntax fault, shown at the byte that starts it.
        r.syntax("expected value");
    }
    if (c < 0) r.syntax("EOF while parsing a value");
    r.syntax("expected value");
}

void EnumBase::read_tree(const Value& v, void* out) const {
    if (v.is_string()) {
        const int i = find(v.as_string());
        if (i < 0) tree_fail(unknown_variant(v.as_string()));
        if (carries_[static_cast<std::size_t>(i)]) tree_fail("invalid type: unit variant, expected newtype variant");
        set_variant(out, static_cast<std::size_t>(i));
        return;
    }
    if (v.is_object()) {
        const Object& o = v.as_object();
        if (o.size() != 1) tree_fail("invalid value: map, expected map with a single key");
        const auto& [name, content] = o.at_index(0);
        const int i = find(name);
        if (i < 0) tree_fail(unknown_variant(name));
        set_variant(out, static_cast<std::size_t>(i));
        if (carries_[static_cast<std::size_t>(i)]) {
            payload_->read_tree(content, payload(out));
        } else if (!content.is_null()) {
            tree_invalid_type(content, "unit");
        }
        return;
    }
    tree_invalid_type(v, "string or map");
}

void EnumBase::write(Sink& out, const void* value) const {
    const std::size_t v = variant_of(value);
    if (!carries_[v]) {
        out.string(names_[v].front());
        return;
    }
    out.begin_object();
    out.key(names_[v].front());
    payload_->write(out, payload(const_cast<void*>(value)));
    out.end_object();
}

// ---------------------------------------------------------------- entries

namespace {

class IstreamSource final : public ByteSource {
public:
    explicit IstreamSource(std::istream& in) : in_(in) {}
    std::size_t read(unsigned char* buf, std::size_t cap) override {
        if (in_.eof()) return 0;
        in_.read(reinterpret_cast<char*>(buf), static_cast<std::streamsize>(cap));
        if (in_.bad()) throw Error("failed to read from the stream");
        return static_cast<std::size_t>(in_.gcount());
    }

private:
    std::istream& in_;
};

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

class FileSource final : public ByteSource {
public:
    explicit FileSource(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0) throw Error(os_error(errno));
    }
    ~FileSource() override { ::close(fd_); }
    std::size_t read(unsigned char* buf, std::size_t cap) override {
        for (;;) {
            const ssize_t n = ::read(fd_, buf, cap);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) throw Error(os_error(errno));
        }
    }

private:
    int fd_;
};

void read_whole(Reader& in, const KindBase& kind, void* out) {
    kind.read(in, out);
    in.finish();
}

}  // namespace

void read_text(const KindBase& kind, std::string_view input, void* out) {
    Reader in(input);
    read_whole(in, kind, out);
}

void read_stream(const KindBase& kind, std::istream& stream, void* out) {
    IstreamSource source(stream);
    Reader in(source);
    read_whole(in, kind, out);
}

void read_file(const KindBase& kind, const std::string& path, void* out) {
    FileSource source(path);
    Reader in(source);
    read_whole(in, kind, out);
}

void read_tree(const KindBase& kind, const Value& v, void* out) { kind.read_tree(v, out); }

}  // namespace json::detail

namespace json {

Kind<std::uint64_t> u64_kind() { return Kind<std::uint64_t>(detail::scalar_kind(detail::Scalar::U64)); }
Kind<std::int64_t> isize_kind() { return Kind<std::int64_t>(detail::scalar_kind(detail::Scalar::Isize)); }

void Reader::read_kind(const detail::KindBase& kind, void* out) { kind.read(*this, out); }

Value parse(std::string_view input) {
    Reader in(input);
    Value v = in.read_value();
    in.finish();
    return v;
}

Value parse_stream(std::istream& stream) {
    detail::IstreamSource source(stream);
    Reader in(source);
    Value v = in.read_value();
    in.finish();
    return v;
}

Value parse_file(const std::string& path) {
    detail::FileSource source(path);
    Reader in(source);
    Value v = in.read_value();
    in.finish();
    return v;
}

}  // namespace json
