#pragma once
// Kinds, record descriptions and enumerations: the tables that the one reading
// mechanism applies. See json.hpp for an overview and an example.
//
// A `Kind<T>` says how a JSON value becomes a T (and how a T is written). Kinds
// of plain types and standard containers are found by `json::kind<T>()`; a
// record or enumeration type joins in through an ADL hook in its own
// namespace:
//
//     const json::Record<Foo>& json_description(const Foo*);
//
// Kinds, records and enumerations are built once (function-local statics) and
// live for the whole program.

#include "platform/json/reader.hpp"
#include "platform/json/value.hpp"
#include "platform/json/writer.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace json {

namespace detail {

// The type-erased reader and writer of one C++ type. `out` and `value` point
// at an object of that type.
class KindBase {
public:
    virtual ~KindBase() = default;
    virtual void read(Reader& in, void* out) const = 0;
    // From a parsed tree; errors carry no position.
    virtual void read_tree(const Value& v, void* out) const = 0;
    virtual void write(Sink& out, const void* value) const = 0;
};

enum class Scalar : std::uint8_t { Bool, String, U8, U16, U32, U64, Usize, I8, I16, I32, I64, Isize, F32, F64 };
const KindBase& scalar_kind(Scalar s);
const KindBase& value_kind();

template <class T> Scalar integer_scalar() {
    if constexpr (std::is_signed_v<T>) {
        if constexpr (sizeof(T) == 1) return Scalar::I8;
        else if constexpr (sizeof(T) == 2) return Scalar::I16;
        else if constexpr (sizeof(T) == 4) return Scalar::I32;
        else return Scalar::I64;
    } else {
        if constexpr (sizeof(T) == 1) return Scalar::U8;
        else if constexpr (sizeof(T) == 2) return Scalar::U16;
        else if constexpr (sizeof(T) == 4) return Scalar::U32;
        else return Scalar::Usize;
    }
}

// Container operations, one static table per C++ type.
struct OptionalOps {
    void (*reset)(void*);
    void* (*emplace)(void*);
    const void* (*get)(const void*);  // nullptr when empty
};
struct SequenceOps {  // lists and sets
    void (*clear)(void*);
    // Makes a new element, has `fill` read into it, and keeps it.
    void (*add)(void*, void (*fill)(void* ctx, void* element), void* ctx);
    std::size_t (*size)(const void*);
    void (*for_each)(const void*, void (*)(void*, const void*), void*);
};
struct MapOps {
    void (*clear)(void*);
    void* (*slot)(void*, std::string_view key);  // the value of `key`, reset to empty
    void (*for_each)(const void*, void (*)(void*, std::string_view, const void*), void*);
};
struct FixedOps {  // std::array, pair, tuple
    void* (*element)(void*, std::size_t);
    const void* (*celement)(const void*, std::size_t);
};
struct VariantOps {
    void* (*emplace)(void*, std::size_t);
    std::size_t (*index)(const void*);
    const void* (*get)(const void*);
};

const KindBase* make_optional_kind(const KindBase& inner, const OptionalOps& ops);
const KindBase* make_list_kind(const KindBase& inner, const SequenceOps& ops);
const KindBase* make_map_kind(const KindBase& inner, const MapOps& ops);
const KindBase* make_fixed_kind(std::vector<const KindBase*> elements, const FixedOps& ops, bool tuple);
const KindBase* make_untagged_kind(std::string name, std::vector<const KindBase*> alternatives,
                                   const VariantOps& ops);
const KindBase* make_custom_kind(std::function<void(Reader&, void*)> read,
                                 std::function<void(const Value&, void*)> read_tree,
                                 std::function<void(Sink&, const void*)> write);

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T> struct is_std_array : std::false_type {};
template <class T, std::size_t N> struct is_std_array<std::array<T, N>> : std::true_type {};
template <class T> struct is_string_map : std::false_type {};
template <class T, class C, class A> struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};
template <class T, class H, class E, class A>
struct is_string_map<std::unordered_map<std::string, T, H, E, A>> : std::true_type {};
template <class T> struct is_set : std::false_type {};
template <class T, class C, class A> struct is_set<std::set<T, C, A>> : std::true_type {};
template <class T> struct is_tuple : std::false_type {};
template <class A, class B> struct is_tuple<std::pair<A, B>> : std::true_type {};
template <class... A> struct is_tuple<std::tuple<A...>> : std::true_type {};
template <class T> struct is_variant : std::false_type {};
template <class... A> struct is_variant<std::variant<A...>> : std::true_type {};

template <class O> const OptionalOps& optional_ops() {
    static const OptionalOps ops{
        [](void* p) { static_cast<O*>(p)->reset(); },
        [](void* p) -> void* { return &static_cast<O*>(p)->emplace(); },
        [](const void* p) -> const void* {
            const auto& o = *static_cast<const O*>(p);
            return o ? static_cast<const void*>(&*o) : nullptr;
        }};
    return ops;
}

template <class C> const SequenceOps& sequence_ops() {
    using T = typename C::value_type;
    // Lists read into a new last element; sets (and the packed bits of
    // std::vector<bool>) through a local element.
    constexpr bool in_place = is_vector<C>::value && !std::is_same_v<T, bool>;
    static const SequenceOps ops{
        [](void* p) { static_cast<C*>(p)->clear(); },
        [](void* p, void (*fill)(void*, void*), void* ctx) {
            auto& c = *static_cast<C*>(p);
            if constexpr (in_place) {
                fill(ctx, &c.emplace_back());
            } else {
                T element{};
                fill(ctx, &element);
                if constexpr (is_vector<C>::value) c.push_back(std::move(element));
                else c.insert(std::move(element));
            }
        },
        [](const void* p) -> std::size_t { return static_cast<const C*>(p)->size(); },
        [](const void* p, void (*f)(void*, const void*), void* ctx) {
            for (const T& e : *static_cast<const C*>(p)) f(ctx, &e);
        }};
    return ops;
}

}  // namespace detail


// A typed handle on a kind.
template <class T> class Kind {
public:
    using value_type = T;
    explicit Kind(const detail::KindBase& base) : base_(&base) {}
    const detail::KindBase& base() const { return *base_; }

private:
    const detail::KindBase* base_;
};

// ---- Composed kinds ----

namespace detail {
// A kind, record or enumeration as the type-erased kind.
template <class T> const KindBase& base_of(const Kind<T>& k) { return k.base(); }
inline const KindBase& base_of(const KindBase& k) { return k; }
template <class K> using value_of = typename K::value_type;
}  // namespace detail

// Each of these takes a `Kind<T>`, a `Record<T>` or an `Enum<T>`.

// null gives none; any other value is read by `inner`.
template <class K> Kind<std::optional<detail::value_of<K>>> optional(const K& inner) {
    using O = std::optional<detail::value_of<K>>;
    return Kind<O>(*detail::make_optional_kind(detail::base_of(inner), detail::optional_ops<O>()));
}
// An array of any length ("a sequence").
template <class K> Kind<std::vector<detail::value_of<K>>> list(const K& inner) {
    using L = std::vector<detail::value_of<K>>;
    return Kind<L>(*detail::make_list_kind(detail::base_of(inner), detail::sequence_ops<L>()));
}
// An array whose distinct elements are kept ("a sequence").
template <class K> Kind<std::set<detail::value_of<K>>> set(const K& inner) {
    using S = std::set<detail::value_of<K>>;
    return Kind<S>(*detail::make_list_kind(detail::base_of(inner), detail::sequence_ops<S>()));
}
// An object whose members become entries of a string-keyed map M; a repeated
// name keeps the later value ("a map").
template <class M, class K> Kind<M> map(const K& inner);

// The kind that `kind<T>()` finds for T.
template <class T> Kind<T> kind();

// One of several shapes, tried in order on the buffered value; none fitting is
// "data did not match any variant of untagged enum NAME".
template <class... K>
Kind<std::variant<detail::value_of<K>...>> untagged(std::string name, const K&... alternatives);
template <class V> Kind<V> untagged(std::string name);

// A program-specific reader. `read_tree` reads a parsed value; `read` reads
// at the reader's position (when left out, the value is buffered and handed
// to `read_tree`, and its errors take the position of the value's last byte);
// `write` writes it (when left out, writing it is a broken invariant).
template <class T>
Kind<T> custom(std::function<void(const Value&, T&)> read_tree,
               std::function<void(Reader&, T&)> read = {},
               std::function<void(Sink&, const T&)> write = {}) {
    return Kind<T>(*detail::make_custom_kind(
        read ? std::function<void(Reader&, void*)>(
                   [read](Reader& in, void* out) { read(in, *static_cast<T*>(out)); })
             : std::function<void(Reader&, void*)>(),
        [read_tree](const Value& v, void* out) { read_tree(v, *static_cast<T*>(out)); },
        write ? std::function<void(Sink&, const void*)>(
                    [write](Sink& s, const void* v) { write(s, *static_cast<const T*>(v)); })
              : std::function<void(Sink&, const void*)>()));
}

// The kind of the unsigned 64-bit integer whose messages say "u64" (plain
// 64-bit unsigned members say "usize"), and of the signed one that says
// "isize" (plain 64-bit signed members say "i64").
Kind<std::uint64_t> u64_kind();
Kind<std::int64_t> isize_kind();

// ---- Records ----

namespace detail {

enum class Absence : std::uint8_t { Required, Optional, Default };

struct FieldDesc {
    std::string key;
    std::vector<std::string> aliases;
    const KindBase* kind = nullptr;
    Absence absence = Absence::Required;
    std::ptrdiff_t offset = -1;                    // of the member, when it is one
    std::function<void*(void*)> access;            // otherwise
    std::function<void(void*)> set_default;        // Default: fills the member
    void (*reset)(void*) = nullptr;                // Optional: makes it none

    void* member(void* record) const {
        return offset >= 0 ? static_cast<char*>(record) + offset : access(record);
    }
    const void* member(const void* record) const { return member(const_cast<void*>(record)); }
};

class RecordBase : public KindBase {
public:
    RecordBase(std::string name, std::vector<FieldDesc> fields, bool object_only,
               std::function<void(const void*)> check);
    ~RecordBase() override;
    const std::string& name() const { return name_; }
    const std::vector<FieldDesc>& fields() const { return fields_; }
    void read(Reader& in, void* out) const override;
    void read_tree(const Value& v, void* out) const override;
    void write(Sink& out, const void* value) const override;

    // The field of a key or alias, or -1.
    int find(std::string_view key) const;

private:
    void read_object(Reader& in, void* out) const;
    void read_array(Reader& in, void* out) const;
    void settle(const std::uint64_t* seen, void* out, Reader* in) const;

    std::string name_;
    std::vector<FieldDesc> fields_;
    bool object_only_;
    std::function<void(const void*)> check_;
    struct KeyTable;
    KeyTable* keys_;
};

}  // namespace detail

// One field of a record of type T, as the record keeps it.
template <class T> class Field {
public:
    explicit Field(detail::FieldDesc desc) : desc_(std::move(desc)) {}
    const detail::FieldDesc& desc() const { return desc_; }

private:
    detail::FieldDesc desc_;
};

// A field of type M being described; `field` makes one.
template <class T, class M> class FieldOf {
public:
    FieldOf(std::string key, Kind<M> kind) {
        desc_.key = std::move(key);
        desc_.kind = &kind.base();
        if constexpr (detail::is_optional<M>::value) {
            desc_.absence = detail::Absence::Optional;
            desc_.reset = detail::optional_ops<M>().reset;
        }
    }
    // Another key that fills the same field.
    FieldOf& alias(std::string key) {
        desc_.aliases.push_back(std::move(key));
        return *this;
    }
    // The field takes `value` when its key is missing. Null is still refused,
    // unless M is optional, where null gives none.
    FieldOf& or_default(M value) {
        desc_.absence = detail::Absence::Default;
        desc_.set_default = [v = std::move(value)](void* m) { *static_cast<M*>(m) = v; };
        return *this;
    }
    // The member's empty value (0, false, "", [], none) when the key is missing.
    FieldOf& or_default() {
        desc_.absence = detail::Absence::Default;
        desc_.set_default = [](void* m) { *static_cast<M*>(m) = M{}; };
        return *this;
    }
    // The value of `make()` when the key is missing.
    template <class F> FieldOf& or_default_with(F make) {
        desc_.absence = detail::Absence::Default;
        desc_.set_default = [make](void* m) { *static_cast<M*>(m) = make(); };
        return *this;
    }
    // A missing key is the missing-field error, even for an optional member.
    FieldOf& required() {
        desc_.absence = detail::Absence::Required;
        desc_.reset = nullptr;
        return *this;
    }

    operator Field<T>() const { return Field<T>(desc_); }
    detail::FieldDesc& desc() { return desc_; }

private:
    detail::FieldDesc desc_;
};

// A field held by a data member. Its kind is `kind<M>()` unless given.
template <class T, class M> FieldOf<T, M> field(std::string key, M T::*member) {
    return field(std::move(key), member, kind<M>());
}
template <class T, class M, class K> FieldOf<T, M> field(std::string key, M T::*member, const K& kind) {
    static_assert(std::is_same_v<M, detail::value_of<K>>, "the kind reads another type than the member's");
    static_assert(std::is_default_constructible_v<T>, "records are default-constructible");
    FieldOf<T, M> f(std::move(key), Kind<M>(detail::base_of(kind)));
    const T probe{};
    f.desc().offset = reinterpret_cast<const char*>(&(probe.*member)) -
                      reinterpret_cast<const char*>(&probe);
    return f;
}
// A field reached through a function (a member of a member, say).
template <class T, class M, class K>
FieldOf<T, M> field(std::string key, M& (*access)(T&), const K& kind) {
    static_assert(std::is_same_v<M, detail::value_of<K>>, "the kind reads another type than the member's");
    FieldOf<T, M> f(std::move(key), Kind<M>(detail::base_of(kind)));
    f.desc().access = [access](void* r) -> void* { return &access(*static_cast<T*>(r)); };
    return f;
}

// The description of a record type: its short name as messages show it
// ("struct NAME"), its fields in declaration order (the order of the array
// form and of missing-field reports), and options.
template <class T> class Record : public detail::RecordBase {
public:
    using value_type = T;
    struct Options {
        // Only the object form; an array is the invalid-type error.
        bool object_only = false;
        // Runs after the fields are complete; a `base::Error` it throws ends the
        // read with its message at the position of the last byte read.
        std::function<void(const T&)> check = {};
    };

    Record(std::string name, std::initializer_list<Field<T>> fields, Options options = {})
        : detail::RecordBase(std::move(name), descs(fields), options.object_only,
                             options.check ? std::function<void(const void*)>(
                                                 [c = options.check](const void* r) {
                                                     c(*static_cast<const T*>(r));
                                                 })
                                           : std::function<void(const void*)>()) {}

    operator Kind<T>() const { return Kind<T>(static_cast<const detail::KindBase&>(*this)); }

private:
    static std::vector<detail::FieldDesc> descs(std::initializer_list<Field<T>> fields) {
        std::vector<detail::FieldDesc> out;
        out.reserve(fields.size());
        for (const auto& f : fields) out.push_back(f.desc());
        return out;
    }
};

// ---- Enumerations of names ----

// One variant: its value, its names (the first is the primary one, written
// back; the others are aliases), and whether it carries content.
template <class E> struct Variant {
    E value;
    std::vector<std::string> names;
    bool carries = false;
};

namespace detail {

class EnumBase : public KindBase {
public:
    EnumBase(std::string name, std::vector<std::vector<std::string>> names, std::vector<bool> carries,
             const KindBase* payload);
    void read(Reader& in, void* out) const override;
    void read_tree(const Value& v, void* out) const override;
    void write(Sink& out, const void* value) const override;

    const std::string& name() const { return name_; }
    // The variant of a name, or -1.
    int find(std::string_view name) const;
    // The unknown-variant message for `name`.
    std::string unknown_variant(std::string_view name) const;
    std::string_view primary_name(std::size_t variant) const { return names_[variant].front(); }

protected:
    virtual void set_variant(void* out, std::size_t variant) const = 0;
    virtual std::size_t variant_of(const void* value) const = 0;
    virtual void* payload(void* out) const = 0;

private:
    void read_name(Reader& in, void* out, bool object_form) const;

    std::string name_;
    std::vector<std::vector<std::string>> names_;
    std::vector<std::string> flat_names_;
    std::vector<int> flat_variant_;
    std::vector<bool> carries_;
    const KindBase* payload_;
};

}  // namespace detail

// The description of an enumeration read by name. T is either an enumeration
// type (every variant a plain name), or a struct with a kind member and a
// payload member, where the variants marked `carries` read their content into
// the payload (`{"elu": 0.5}`).
template <class T> class Enum : public detail::EnumBase {
public:
    using value_type = T;
    Enum(std::string name, std::initializer_list<Variant<T>> variants)
        : detail::EnumBase(std::move(name), names_of(variants), carries_of(variants), nullptr) {
        for (const auto& v : variants) values_.push_back(v.value);
    }
    template <class K, class P, class U = T>
    Enum(std::string name, K U::*kind_member, P U::*payload_member,
         std::initializer_list<Variant<K>> variants)
        : detail::EnumBase(std::move(name), names_of(variants), carries_of(variants),
                           &json::kind<P>().base()) {
        for (const auto& v : variants) kinds_.push_back(static_cast<int>(v.value));
        set_ = [kind_member, k = kinds_](void* out, std::size_t i) {
            static_cast<T*>(out)->*kind_member = static_cast<K>(k[i]);
        };
        index_ = [kind_member, k = kinds_](const void* v) -> std::size_t {
            const int current = static_cast<int>(static_cast<const T*>(v)->*kind_member);
            for (std::size_t i = 0; i < k.size(); ++i)
                if (k[i] == current) return i;
            return 0;
        };
        payload_ = [payload_member](void* out) -> void* {
            return &(static_cast<T*>(out)->*payload_member);
        };
    }

    // The value of a name, or the unknown-variant error (without position).
    T from_name(std::string_view name) const {
        const int i = find(name);
        if (i < 0) throw Error(unknown_variant(name));
        T out{};
        set_variant(&out, static_cast<std::size_t>(i));
        return out;
    }
    // The primary name of a value.
    std::string_view name_of(const T& value) const { return primary_name(variant_of(&value)); }

    operator Kind<T>() const { return Kind<T>(static_cast<const detail::KindBase&>(*this)); }

protected:
    void set_variant(void* out, std::size_t i) const override {
        if (set_) set_(out, i);
        else *static_cast<T*>(out) = values_[i];
    }
    std::size_t variant_of(const void* value) const override {
        if (index_) return index_(value);
        for (std::size_t i = 0; i < values_.size(); ++i)
            if (values_[i] == *static_cast<const T*>(value)) return i;
        return 0;
    }
    void* payload(void* out) const override { return payload_ ? payload_(out) : nullptr; }

private:
    template <class E>
    static std::vector<std::vector<std::string>> names_of(std::initializer_list<Variant<E>> vs) {
        std::vector<std::vector<std::string>> out;
        for (const auto& v : vs) out.push_back(v.names);
        return out;
    }
    template <class E> static std::vector<bool> carries_of(std::initializer_list<Variant<E>> vs) {
        std::vector<bool> out;
        for (const auto& v : vs) out.push_back(v.carries);
        return out;
    }

    std::vector<T> values_;
    std::vector<int> kinds_;
    std::function<void(void*, std::size_t)> set_;
    std::function<std::size_t(const void*)> index_;
    std::function<void*(void*)> payload_;
};

// ---- kind<T>() ----

namespace detail {

template <class T> struct dependent_false : std::false_type {};

template <class T> const KindBase& deduce_kind();

template <class Tuple, std::size_t... I>
const KindBase& tuple_kind(std::index_sequence<I...>) {
    static const FixedOps ops{
        [](void* p, std::size_t i) -> void* {
            void* out = nullptr;
            ((i == I ? (out = &std::get<I>(*static_cast<Tuple*>(p)), 0) : 0), ...);
            return out;
        },
        [](const void* p, std::size_t i) -> const void* {
            const void* out = nullptr;
            ((i == I ? (out = &std::get<I>(*static_cast<const Tuple*>(p)), 0) : 0), ...);
            return out;
        }};
    static const KindBase* k =
        make_fixed_kind({&deduce_kind<std::tuple_element_t<I, Tuple>>()...}, ops, true);
    return *k;
}

template <class A> const KindBase& std_array_kind() {
    using T = typename A::value_type;
    static const FixedOps ops{
        [](void* p, std::size_t i) -> void* { return &(*static_cast<A*>(p))[i]; },
        [](const void* p, std::size_t i) -> const void* { return &(*static_cast<const A*>(p))[i]; }};
    static const KindBase* k = make_fixed_kind(
        std::vector<const KindBase*>(std::tuple_size_v<A>, &deduce_kind<T>()), ops, false);
    return *k;
}

template <class M> const MapOps& map_ops() {
    static const MapOps ops{
        [](void* p) { static_cast<M*>(p)->clear(); },
        [](void* p, std::string_view key) -> void* {
            auto& slot = (*static_cast<M*>(p))[std::string(key)];
            slot = typename M::mapped_type{};
            return &slot;
        },
        [](const void* p, void (*f)(void*, std::string_view, const void*), void* ctx) {
            for (const auto& [k, v] : *static_cast<const M*>(p)) f(ctx, k, &v);
        }};
    return ops;
}

template <class V, std::size_t... I> const VariantOps& variant_ops(std::index_sequence<I...>) {
    static const VariantOps ops{
        [](void* p, std::size_t i) -> void* {
            void* out = nullptr;
            ((i == I ? (out = &static_cast<V*>(p)->template emplace<I>(), 0) : 0), ...);
            return out;
        },
        [](const void* p) -> std::size_t { return static_cast<const V*>(p)->index(); },
        [](const void* p) -> const void* {
            const V& v = *static_cast<const V*>(p);
            const void* out = nullptr;
            ((v.index() == I ? (out = &std::get<I>(v), 0) : 0), ...);
            return out;
        }};
    return ops;
}

template <class T> const KindBase& deduce_kind() {
    if constexpr (std::is_same_v<T, bool>) {
        return scalar_kind(Scalar::Bool);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return scalar_kind(Scalar::String);
    } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, char>) {
        return scalar_kind(integer_scalar<T>());
    } else if constexpr (std::is_same_v<T, float>) {
        return scalar_kind(Scalar::F32);
    } else if constexpr (std::is_same_v<T, double>) {
        return scalar_kind(Scalar::F64);
    } else if constexpr (std::is_same_v<T, Value>) {
        return value_kind();
    } else if constexpr (is_optional<T>::value) {
        static const KindBase* k =
            make_optional_kind(deduce_kind<typename T::value_type>(), optional_ops<T>());
        return *k;
    } else if constexpr (is_vector<T>::value) {
        static const KindBase* k =
            make_list_kind(deduce_kind<typename T::value_type>(), sequence_ops<T>());
        return *k;
    } else if constexpr (is_set<T>::value) {
        static const KindBase* k =
            make_list_kind(deduce_kind<typename T::value_type>(), sequence_ops<T>());
        return *k;
    } else if constexpr (is_string_map<T>::value) {
        static const KindBase* k =
            make_map_kind(deduce_kind<typename T::mapped_type>(), map_ops<T>());
        return *k;
    } else if constexpr (is_std_array<T>::value) {
        return std_array_kind<T>();
    } else if constexpr (is_tuple<T>::value) {
        return tuple_kind<T>(std::make_index_sequence<std::tuple_size_v<T>>());
    } else if constexpr (is_variant<T>::value) {
        static_assert(dependent_false<T>::value,
                      "an untagged choice needs its name: use json::untagged<V>(\"Name\")");
    } else {
        // A record, an enumeration or a custom kind, described beside its type.
        static const KindBase* k = &base_of(json_description(static_cast<const T*>(nullptr)));
        return *k;
    }
}

}  // namespace detail

template <class T> Kind<T> kind() { return Kind<T>(detail::deduce_kind<T>()); }

// The description that a type's hook gives: `json::description<Act>().from_name("gelu")`.
template <class T> decltype(auto) description() { return json_description(static_cast<const T*>(nullptr)); }

template <class M, class K> Kind<M> map(const K& inner) {
    static_assert(std::is_same_v<typename M::mapped_type, detail::value_of<K>>);
    return Kind<M>(*detail::make_map_kind(detail::base_of(inner), detail::map_ops<M>()));
}

template <class... K>
Kind<std::variant<detail::value_of<K>...>> untagged(std::string name, const K&... alternatives) {
    using V = std::variant<detail::value_of<K>...>;
    return Kind<V>(*detail::make_untagged_kind(
        std::move(name), {&detail::base_of(alternatives)...},
        detail::variant_ops<V>(std::index_sequence_for<K...>())));
}
template <class V> Kind<V> untagged(std::string name) {
    return [&]<class... A>(std::variant<A...>*) {
        return Kind<V>(*detail::make_untagged_kind(
            std::move(name), {&detail::deduce_kind<A>()...},
            detail::variant_ops<V>(std::index_sequence_for<A...>())));
    }(static_cast<V*>(nullptr));
}

// ---- Entries ----

namespace detail {
void read_text(const KindBase& kind, std::string_view input, void* out);
void read_stream(const KindBase& kind, std::istream& in, void* out);
void read_file(const KindBase& kind, const std::string& path, void* out);
void read_tree(const KindBase& kind, const Value& v, void* out);
}  // namespace detail

// A whole text or byte buffer: the value, then only whitespace. Throws
// `json::Error` with a position.
template <class K> detail::value_of<K> read(const K& kind, std::string_view input) {
    detail::value_of<K> out{};
    detail::read_text(detail::base_of(kind), input, &out);
    return out;
}
template <class T> T read(std::string_view input) { return read(json::kind<T>(), input); }

// A byte stream read to its end (positions count the look-ahead byte). A
// failure of the stream ends the read with its own error, without position.
template <class K> detail::value_of<K> read_stream(const K& kind, std::istream& in) {
    detail::value_of<K> out{};
    detail::read_stream(detail::base_of(kind), in, &out);
    return out;
}
// A file opened, read as a stream and closed, whatever the outcome.
template <class K> detail::value_of<K> read_file(const K& kind, const std::string& path) {
    detail::value_of<K> out{};
    detail::read_file(detail::base_of(kind), path, &out);
    return out;
}

// A parsed value tree (messages without position).
template <class K> detail::value_of<K> from_value(const K& kind, const Value& v) {
    detail::value_of<K> out{};
    detail::read_tree(detail::base_of(kind), v, &out);
    return out;
}
template <class T> T from_value(const Value& v) { return from_value(json::kind<T>(), v); }

template <class T> void Reader::read(const Kind<T>& kind, T& out) { read_kind(kind.base(), &out); }
template <class T> T Reader::read() {
    T out{};
    read(json::kind<T>(), out);
    return out;
}

// Writing a typed value: a record as an object with every field in
// declaration order (a missing optional as null), an enumeration by its
// primary name.
template <class K> void write_to(Sink& out, const K& kind, const detail::value_of<K>& value) {
    detail::base_of(kind).write(out, &value);
}
template <class K>
std::string write(const K& kind, const detail::value_of<K>& value, WriteOptions options = {}) {
    std::string text;
    Writer w(text, options);
    detail::base_of(kind).write(w, &value);
    return text;
}
template <class K> Value to_value(const K& kind, const detail::value_of<K>& value) {
    ValueBuilder b;
    detail::base_of(kind).write(b, &value);
    return b.take();
}

}  // namespace json
