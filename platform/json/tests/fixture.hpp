#pragma once
// A synthetic record with every kind of field, and the three ways of reading
// it (text, stream one byte at a time, parsed tree), for the table tests.

#include "platform/json/json.hpp"
#include "platform/json/reader_impl.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace fixture {

enum class Act { Gelu, GeluNew, Relu };
enum class Two { A, B };
enum class One { Only };

inline const json::Enum<Act>& json_description(const Act*) {
    static const json::Enum<Act> e("Act", {
        {Act::Gelu, {"gelu"}},
        {Act::GeluNew, {"gelu_new", "newgelu"}},
        {Act::Relu, {"relu"}},
    });
    return e;
}
inline const json::Enum<Two>& json_description(const Two*) {
    static const json::Enum<Two> e("Two", {{Two::A, {"a"}}, {Two::B, {"b"}}});
    return e;
}
inline const json::Enum<One>& json_description(const One*) {
    static const json::Enum<One> e("One", {{One::Only, {"only"}}});
    return e;
}

// An enumeration whose "elu" variant carries a number.
struct Param {
    enum class Kind { Relu, Elu } kind = Kind::Relu;
    double value = 0;
    bool operator==(const Param&) const = default;
};
inline const json::Enum<Param>& json_description(const Param*) {
    static const json::Enum<Param> e("Param", &Param::kind, &Param::value, {
        {Param::Kind::Relu, {"relu"}},
        {Param::Kind::Elu, {"elu"}, true},
    });
    return e;
}

struct Sub {
    std::string name;
    std::uint32_t n = 0;
};
inline const json::Record<Sub>& json_description(const Sub*) {
    static const json::Record<Sub> r("Sub", {
        json::field("name", &Sub::name),
        json::field("n", &Sub::n).or_default(3u),
    });
    return r;
}

// Array-form record: a required, b defaulted, c required.
struct Small {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::uint64_t c = 0;
};
inline const json::Record<Small>& json_description(const Small*) {
    static const json::Record<Small> r("Small", {
        json::field("a", &Small::a),
        json::field("b", &Small::b).or_default(2u),
        json::field("c", &Small::c),
    });
    return r;
}

struct Rec {
    std::uint64_t u = 0;
    std::optional<std::uint32_t> u32;
    std::int64_t i = 0;
    std::optional<std::int32_t> i32;
    std::optional<double> f;
    std::optional<float> f32;
    std::optional<bool> flag;
    std::optional<bool> do_pad;
    std::optional<std::string> text;
    std::optional<Sub> sub;
    std::optional<std::vector<std::uint64_t>> list;
    std::optional<std::map<std::string, std::uint64_t>> map;
    std::optional<std::array<int, 2>> fixed;
    std::optional<std::pair<std::string, bool>> tuple;
    std::optional<Act> act;
    std::optional<Two> two;
    std::optional<One> one;
    Two kind = Two::A;
    std::optional<Param> param;
    std::optional<std::variant<std::string, Sub>> either;
    std::optional<json::Value> any;
};
inline const json::Record<Rec>& json_description(const Rec*) {
    static const json::Record<Rec> r("Rec", {
        json::field("u", &Rec::u),
        json::field("u32", &Rec::u32),
        json::field("i", &Rec::i).or_default(-1),
        json::field("i32", &Rec::i32),
        json::field("f", &Rec::f),
        json::field("f32", &Rec::f32),
        json::field("flag", &Rec::flag).alias("flg"),
        json::field("do_pad", &Rec::do_pad),
        json::field("text", &Rec::text),
        json::field("sub", &Rec::sub),
        json::field("list", &Rec::list),
        json::field("map", &Rec::map),
        json::field("fixed", &Rec::fixed),
        json::field("tuple", &Rec::tuple),
        json::field("act", &Rec::act),
        json::field("two", &Rec::two),
        json::field("one", &Rec::one),
        json::field("kind", &Rec::kind).or_default(Two::B),
        json::field("param", &Rec::param),
        json::field("either", &Rec::either,
                    json::optional(json::untagged<std::variant<std::string, Sub>>("Either"))),
        json::field("any", &Rec::any),
    });
    return r;
}

// Hands out one byte per read, so that every token straddles a chunk end.
class TrickleSource final : public json::detail::ByteSource {
public:
    explicit TrickleSource(std::string_view bytes) : bytes_(bytes) {}
    std::size_t read(unsigned char* buf, std::size_t cap) override {
        if (pos_ >= bytes_.size() || cap == 0) return 0;
        buf[0] = static_cast<unsigned char>(bytes_[pos_++]);
        return 1;
    }

private:
    std::string_view bytes_;
    std::size_t pos_ = 0;
};

// The outcome of a read: "ok " followed by the record written back, or the
// error's display text.
template <class K> std::string outcome_text(const K& kind, std::string_view input) {
    try {
        return "ok " + json::write(kind, json::read(kind, input));
    } catch (const json::Error& e) {
        return e.what();
    }
}

template <class K> std::string outcome_stream(const K& kind, std::string_view input) {
    try {
        TrickleSource source(input);
        json::Reader in(source);
        json::detail::value_of<K> out{};
        in.read(json::Kind<json::detail::value_of<K>>(json::detail::base_of(kind)), out);
        in.finish();
        return "ok " + json::write(kind, out);
    } catch (const json::Error& e) {
        return e.what();
    }
}

template <class K> std::string outcome_tree(const K& kind, std::string_view input) {
    try {
        const json::Value v = json::parse(input);
        return "ok " + json::write(kind, json::from_value(kind, v));
    } catch (const json::Error& e) {
        return e.what();
    }
}

}  // namespace fixture
