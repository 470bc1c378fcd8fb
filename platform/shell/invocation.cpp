#include "platform/shell/invocation.hpp"

#include "platform/shell/app.hpp"
#include "platform/shell/detail/core.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>

namespace shell {

using Json = nlohmann::ordered_json;

// ---- Invocation

Invocation::Invocation(std::unique_ptr<detail::Call> call) : call_(std::move(call)) {}
Invocation::Invocation(Invocation&&) noexcept = default;
Invocation& Invocation::operator=(Invocation&& other) noexcept {
    if (this != &other) {
        if (call_ && !answered()) reject_text(fmt::format("command {} ended without an answer", call_->command));
        call_ = std::move(other.call_);
    }
    return *this;
}

Invocation::~Invocation() {
    if (call_ && !answered()) reject_text(fmt::format("command {} ended without an answer", call_->command));
}

const std::string& Invocation::command() const { return call_->command; }
bool Invocation::has_bytes_payload() const { return call_->bytes; }
const std::string& Invocation::payload() const { return call_->payload; }
const CallSource& Invocation::source() const { return call_->source; }
AppHandle Invocation::app() const { return AppHandle(call_->app); }

static void answer(detail::Call& call, Answer a) {
    base::UniqueFunction<void(Answer)> respond;
    {
        std::lock_guard lock(call.mutex);
        respond = std::move(call.respond);
    }
    if (respond) respond(std::move(a));
}

void Invocation::resolve(std::string json) { answer(*call_, Answer{true, std::move(json)}); }
void Invocation::reject(std::string json) { answer(*call_, Answer{false, std::move(json)}); }
void Invocation::reject_text(std::string_view message) { reject(json_string(message)); }

bool Invocation::answered() const {
    std::lock_guard lock(call_->mutex);
    return !call_->respond;
}

// ---- argument errors

std::string argument_error(std::string_view command, std::string_view key, std::string_view cause) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

std::string json_string(std::string_view text) {
    return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// What a JSON value is, in the words of the JSON reader's mismatch messages.
std::string unexpected(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_float: {
            std::string text = fmt::format("{}", v.get<double>());
            if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
            return fmt::format("floating point `{}`", text);
        }
        case Json::value_t::string: return "string " + json_string(v.get_ref<const std::string&>());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

std::string invalid_type(const Json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", unexpected(v), expected);
}

std::string expected_names(std::initializer_list<std::string_view> names) {
    std::vector<std::string> quoted;
    for (auto n : names) quoted.push_back(fmt::format("`{}`", n));
    if (quoted.size() == 1) return quoted[0];
    if (quoted.size() == 2) return quoted[0] + " or " + quoted[1];
    return "one of " + fmt::format("{}", fmt::join(quoted, ", "));
}

template <typename T>
T read_integer(const Json& v, std::string_view type_name, auto&& fail) {
    if (v.is_number_integer()) {
        if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                fail(fmt::format("invalid value: integer `{}`, expected {}", u, type_name));
            return static_cast<T>(u);
        }
        auto i = v.get<std::int64_t>();
        if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
            fail(fmt::format("invalid value: integer `{}`, expected {}", i, type_name));
        return static_cast<T>(i);
    }
    fail(invalid_type(v, type_name));
    return T{};
}

}  // namespace

struct Args::Impl {
    std::string command;
    bool bytes = false;
    Json payload;

    [[noreturn]] void fail(std::string_view key, std::string_view cause) const {
        throw ArgumentError(argument_error(command, key, cause));
    }
    // The member, or null when absent; refuses a bytes payload.
    const Json* member(std::string_view key) const {
        if (bytes)
            fail(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                  command, key));
        if (!payload.is_object()) return nullptr;
        auto it = payload.find(key);
        return it == payload.end() ? nullptr : &*it;
    }
    const Json& required(std::string_view key) const {
        const Json* v = member(key);
        if (!v) fail(key, fmt::format("command {} missing required key {}", command, key));
        return *v;
    }
};

Args::Args(const Invocation& call) : Args(call.command(), call.payload(), call.has_bytes_payload()) {}

Args::Args(std::string_view command, std::string_view payload_json, bool bytes_payload)
    : impl_(std::make_unique<Impl>()) {
    impl_->command = std::string(command);
    impl_->bytes = bytes_payload;
    if (!bytes_payload) {
        impl_->payload = Json::parse(payload_json, nullptr, false);
        if (impl_->payload.is_discarded()) impl_->payload = Json::object();
    }
}

Args::~Args() = default;

void Args::fail(std::string_view key, std::string_view cause) const { impl_->fail(key, cause); }

std::string Args::string(std::string_view key) const {
    const Json& v = impl_->required(key);
    if (!v.is_string()) fail(key, invalid_type(v, "a string"));
    return v.get<std::string>();
}

std::optional<std::string> Args::optional_string(std::string_view key) const {
    const Json* v = impl_->member(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) fail(key, invalid_type(*v, "a string"));
    return v->get<std::string>();
}

std::int32_t Args::i32(std::string_view key) const {
    return read_integer<std::int32_t>(impl_->required(key), "i32", [&](const std::string& c) { fail(key, c); });
}

std::int64_t Args::i64(std::string_view key) const {
    return read_integer<std::int64_t>(impl_->required(key), "i64", [&](const std::string& c) { fail(key, c); });
}

std::optional<std::int64_t> Args::optional_i64(std::string_view key) const {
    const Json* v = impl_->member(key);
    if (!v || v->is_null()) return std::nullopt;
    return read_integer<std::int64_t>(*v, "i64", [&](const std::string& c) { fail(key, c); });
}

std::optional<bool> Args::optional_bool(std::string_view key) const {
    const Json* v = impl_->member(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_boolean()) fail(key, invalid_type(*v, "a boolean"));
    return v->get<bool>();
}

static std::string read_name(const Args& args, std::string_view key, const Json& v,
                             std::initializer_list<std::string_view> names) {
    if (!v.is_string()) args.fail(key, invalid_type(v, "string or map"));
    const auto& text = v.get_ref<const std::string&>();
    for (auto n : names)
        if (n == text) return text;
    args.fail(key, fmt::format("unknown variant `{}`, expected {}", text, expected_names(names)));
}

std::string Args::one_of(std::string_view key, std::initializer_list<std::string_view> names) const {
    return read_name(*this, key, impl_->required(key), names);
}

std::optional<std::string> Args::optional_one_of(std::string_view key,
                                                 std::initializer_list<std::string_view> names) const {
    const Json* v = impl_->member(key);
    if (!v || v->is_null()) return std::nullopt;
    return read_name(*this, key, *v, names);
}

std::string Args::json(std::string_view key) const { return impl_->required(key).dump(); }

std::optional<std::string> Args::optional_json(std::string_view key) const {
    const Json* v = impl_->member(key);
    if (!v || v->is_null()) return std::nullopt;
    return v->dump();
}

}  // namespace shell
