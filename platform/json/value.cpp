// The value tree and its ordered objects.

#include "platform/json/value.hpp"

#include "platform/base/error.hpp"

#include <functional>

namespace json {

// Objects from this size on keep a hash index of their keys (open
// addressing over member positions), so that building and looking up large
// objects stays linear.
namespace {
constexpr std::size_t kIndexFrom = 16;
std::size_t hash_key(std::string_view key) { return std::hash<std::string_view>()(key); }
}  // namespace

struct Object::Index {
    std::vector<std::uint32_t> slots;  // member position + 1; 0 is empty
    std::size_t mask = 0;
};

Object::Object() = default;
Object::~Object() = default;

Object::Object(std::initializer_list<Member> members) {
    for (const auto& m : members) set(m.first, m.second);
}

Object::Object(const Object& other) : members_(other.members_) {
    if (other.index_) rebuild_index();
}

Object::Object(Object&& other) noexcept
    : members_(std::move(other.members_)), index_(std::move(other.index_)) {
    other.members_.clear();
}

Object& Object::operator=(const Object& other) {
    if (this != &other) {
        members_ = other.members_;
        index_.reset();
        if (other.index_) rebuild_index();
    }
    return *this;
}

Object& Object::operator=(Object&& other) noexcept {
    members_ = std::move(other.members_);
    index_ = std::move(other.index_);
    other.members_.clear();
    return *this;
}

void Object::rebuild_index() {
    if (members_.size() < kIndexFrom) {
        index_.reset();
        return;
    }
    if (!index_) index_ = std::make_unique<Index>();
    std::size_t cap = 32;
    while (cap < members_.size() * 2) cap *= 2;
    index_->slots.assign(cap, 0);
    index_->mask = cap - 1;
    for (std::size_t i = 0; i < members_.size(); ++i) index_member(i);
}

// Adds member i to the index unless an earlier member has the same key.
void Object::index_member(std::size_t i) {
    const std::string& key = members_[i].first;
    std::size_t s = hash_key(key) & index_->mask;
    for (;;) {
        const std::uint32_t at = index_->slots[s];
        if (at == 0) {
            index_->slots[s] = static_cast<std::uint32_t>(i + 1);
            return;
        }
        if (members_[at - 1].first == key) return;
        s = (s + 1) & index_->mask;
    }
}

std::ptrdiff_t Object::lookup(std::string_view key) const {
    if (!index_) {
        for (std::size_t i = 0; i < members_.size(); ++i)
            if (members_[i].first == key) return static_cast<std::ptrdiff_t>(i);
        return -1;
    }
    std::size_t s = hash_key(key) & index_->mask;
    for (;;) {
        const std::uint32_t at = index_->slots[s];
        if (at == 0) return -1;
        if (members_[at - 1].first == key) return static_cast<std::ptrdiff_t>(at - 1);
        s = (s + 1) & index_->mask;
    }
}

const Value* Object::find(std::string_view key) const {
    const auto i = lookup(key);
    return i < 0 ? nullptr : &members_[static_cast<std::size_t>(i)].second;
}

Value* Object::find(std::string_view key) {
    const auto i = lookup(key);
    return i < 0 ? nullptr : &members_[static_cast<std::size_t>(i)].second;
}

void Object::append(std::string key, Value value) {
    members_.emplace_back(std::move(key), std::move(value));
    if (!index_) {
        if (members_.size() >= kIndexFrom) rebuild_index();
        return;
    }
    if (members_.size() * 2 > index_->slots.size()) {
        rebuild_index();
    } else {
        index_member(members_.size() - 1);
    }
}

Value& Object::set(std::string key, Value value) {
    const auto i = lookup(key);
    if (i >= 0) {
        Value& slot = members_[static_cast<std::size_t>(i)].second;
        slot = std::move(value);
        return slot;
    }
    append(std::move(key), std::move(value));
    return members_.back().second;
}

Value& Object::operator[](std::string_view key) {
    const auto i = lookup(key);
    if (i >= 0) return members_[static_cast<std::size_t>(i)].second;
    append(std::string(key), Value());
    return members_.back().second;
}

bool Object::erase(std::string_view key) {
    const auto before = members_.size();
    std::erase_if(members_, [&](const Member& m) { return m.first == key; });
    if (members_.size() == before) return false;
    rebuild_index();
    return true;
}

void Object::clear() {
    members_.clear();
    index_.reset();
}

bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

// ---------------------------------------------------------------- Value

Value::Value(long long v) noexcept {
    if (v < 0) {
        data_ = static_cast<std::int64_t>(v);
    } else {
        data_ = static_cast<std::uint64_t>(v);
    }
}

namespace {
[[noreturn]] void wrong_type(const char* wanted, Value::Type got) {
    base::panicf("JSON value is {}, not {}", type_name(got), wanted);
}
}  // namespace

bool Value::as_bool() const {
    if (const auto* b = std::get_if<bool>(&data_)) return *b;
    wrong_type("a boolean", type());
}

std::uint64_t Value::as_u64() const {
    if (const auto* u = std::get_if<std::uint64_t>(&data_)) return *u;
    wrong_type("an unsigned integer", type());
}

std::int64_t Value::as_i64() const {
    if (const auto* i = std::get_if<std::int64_t>(&data_)) return *i;
    if (const auto* u = std::get_if<std::uint64_t>(&data_)) {
        if (*u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*u);
    }
    wrong_type("a signed integer", type());
}

double Value::as_f64() const {
    if (const auto* d = std::get_if<double>(&data_)) return *d;
    if (const auto* u = std::get_if<std::uint64_t>(&data_)) return static_cast<double>(*u);
    if (const auto* i = std::get_if<std::int64_t>(&data_)) return static_cast<double>(*i);
    wrong_type("a number", type());
}

const std::string& Value::as_string() const {
    if (const auto* s = std::get_if<std::string>(&data_)) return *s;
    wrong_type("a string", type());
}
std::string& Value::as_string() {
    if (auto* s = std::get_if<std::string>(&data_)) return *s;
    wrong_type("a string", type());
}
const Array& Value::as_array() const {
    if (const auto* a = std::get_if<Array>(&data_)) return *a;
    wrong_type("an array", type());
}
Array& Value::as_array() {
    if (auto* a = std::get_if<Array>(&data_)) return *a;
    wrong_type("an array", type());
}
const Object& Value::as_object() const {
    if (const auto* o = std::get_if<Object>(&data_)) return *o;
    wrong_type("an object", type());
}
Object& Value::as_object() {
    if (auto* o = std::get_if<Object>(&data_)) return *o;
    wrong_type("an object", type());
}

const Value* Value::find(std::string_view key) const {
    const auto* o = std::get_if<Object>(&data_);
    return o ? o->find(key) : nullptr;
}

Value* Value::find(std::string_view key) {
    auto* o = std::get_if<Object>(&data_);
    return o ? o->find(key) : nullptr;
}

Value& Value::operator[](std::string_view key) {
    if (is_null()) data_ = Object();
    return as_object()[key];
}

void Value::push_back(Value v) {
    if (is_null()) data_ = Array();
    as_array().push_back(std::move(v));
}

std::size_t Value::size() const {
    if (const auto* a = std::get_if<Array>(&data_)) return a->size();
    if (const auto* o = std::get_if<Object>(&data_)) return o->size();
    return 0;
}

bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

std::string_view type_name(Value::Type t) {
    switch (t) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return "a boolean";
    case Value::Type::Unsigned: return "an unsigned integer";
    case Value::Type::Signed: return "a negative integer";
    case Value::Type::Float: return "a floating-point number";
    case Value::Type::String: return "a string";
    case Value::Type::Array: return "an array";
    case Value::Type::Object: return "an object";
    }
    return "?";
}

}  // namespace json
