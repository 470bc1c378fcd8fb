#include "platform/shell/store.hpp"

#include "platform/base/files.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/timer.hpp"
#include "platform/shell/detail/store_impl.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>


namespace shell {

namespace {
constexpr std::string_view kLogTarget = "shell::store";
using Json = nlohmann::ordered_json;
}  // namespace

StoreError::StoreError(Kind kind, std::string path, std::string detail)
    : base::Error(detail.find(path) != std::string::npos ? detail : fmt::format("{}: {}", path, detail)),
      kind_(kind),
      path_(std::move(path)),
      detail_(std::move(detail)) {}

std::string StoreError::debug() const {
    std::string_view variant = "Io";
    switch (kind_) {
        case Kind::Io: variant = "Io"; break;
        case Kind::Json: variant = "Json"; break;
        case Kind::NotAnObject: variant = "NotAnObject"; break;
        case Kind::Value: variant = "Value"; break;
        case Kind::Path: variant = "Path"; break;
        case Kind::NoPlugin: variant = "NoPlugin"; break;
    }
    return fmt::format("{} {{ path: {}, message: {} }}", variant, Json(path_).dump(), Json(detail_).dump());
}

struct StoreState {
    std::string name;
    std::filesystem::path path;
    std::chrono::milliseconds autosave_delay;

    mutable std::mutex mutex;  // the values
    Json values = Json::object();
    runtime::TimerHandle autosave;
    bool pending = false;

    std::mutex save_mutex;  // one write at a time, in the order of the snapshots
};

struct Store::Impl {
    std::shared_ptr<StoreState> state;
};

namespace {

Json read_store_file(const StoreState& s) {
    std::string text;
    try {
        text = base::read_file(s.path);
    } catch (const std::exception& e) {
        throw StoreError(StoreError::Kind::Io, s.path.string(), e.what());
    }
    Json parsed;
    try {
        parsed = Json::parse(text);
    } catch (const Json::exception& e) {
        throw StoreError(StoreError::Kind::Json, s.path.string(), e.what());
    }
    if (!parsed.is_object()) throw StoreError(StoreError::Kind::NotAnObject, s.path.string(), "not a JSON object of keys");
    return parsed;
}

void write_state(StoreState& s) {
    std::lock_guard save_lock(s.save_mutex);
    std::string text;
    {
        std::lock_guard lock(s.mutex);
        s.pending = false;
        s.autosave.cancel();
        text = s.values.dump(2, ' ', false, Json::error_handler_t::replace);
    }
    try {
        const auto dir = s.path.parent_path();
        base::create_directories(dir, base::kPrivateDirMode);
        // The folder may have been made earlier by someone else's defaults.
        base::restrict_mode(dir, base::kPrivateDirMode);
        base::write_file_atomic(s.path, text, {.mode = base::kPrivateFileMode, .before_rename = {}});
    } catch (const std::exception& e) {
        throw StoreError(StoreError::Kind::Io, s.path.string(), e.what());
    }
}

// One automatic save per burst of changes, a delay after the first of them,
// so that steady writes cannot put the save off for ever.
void schedule_save(const std::shared_ptr<StoreState>& s) {
    // Called with s->mutex held.
    if (s->pending) return;
    s->pending = true;
    std::weak_ptr<StoreState> weak = s;
    s->autosave = runtime::call_after(s->autosave_delay, [weak] {
        auto state = weak.lock();
        if (!state) return;
        try {
            write_state(*state);
        } catch (const StoreError& e) {
            PV_ERROR("automatic save of {} failed: {}", state->name, e.debug());
        }
    });
}

}  // namespace

std::shared_ptr<Store> make_store(std::string name, std::filesystem::path path, std::chrono::milliseconds delay) {
    auto state = std::make_shared<StoreState>();
    state->name = std::move(name);
    state->path = std::move(path);
    state->autosave_delay = delay;
    // Writes cut short by an ended process leave their temporaries.
    base::remove_atomic_write_leftovers(state->path);
    // A missing or damaged file gives an empty store; reload reports it.
    try {
        state->values = read_store_file(*state);
    } catch (const StoreError&) {
    }
    auto impl = std::make_unique<Store::Impl>();
    impl->state = std::move(state);
    return std::make_shared<Store>(std::move(impl));
}

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::~Store() {
    try {
        flush();
    } catch (const StoreError& e) {
        PV_ERROR("saving {} failed: {}", impl_->state->name, e.debug());
    }
}

const std::string& Store::name() const { return impl_->state->name; }
const std::filesystem::path& Store::path() const { return impl_->state->path; }

std::optional<std::string> Store::get(std::string_view key) const {
    auto& s = *impl_->state;
    std::lock_guard lock(s.mutex);
    auto it = s.values.find(key);
    if (it == s.values.end()) return std::nullopt;
    return it->dump();
}

void Store::set(std::string_view key, std::string_view json) {
    Json value = Json::parse(json, nullptr, false);
    if (value.is_discarded())
        throw StoreError(StoreError::Kind::Value, impl_->state->path.string(),
                         fmt::format("the value for `{}` is not JSON", key));
    auto& s = impl_->state;
    std::lock_guard lock(s->mutex);
    s->values[std::string(key)] = std::move(value);
    schedule_save(s);
}

bool Store::has(std::string_view key) const {
    auto& s = *impl_->state;
    std::lock_guard lock(s.mutex);
    return s.values.contains(key);
}

bool Store::remove(std::string_view key) {
    auto& s = impl_->state;
    std::lock_guard lock(s->mutex);
    auto it = s->values.find(key);
    if (it == s->values.end()) return false;
    s->values.erase(it);
    schedule_save(s);
    return true;
}

void Store::clear() {
    auto& s = impl_->state;
    std::lock_guard lock(s->mutex);
    s->values = Json::object();
    schedule_save(s);
}

std::vector<std::string> Store::keys() const {
    auto& s = *impl_->state;
    std::lock_guard lock(s.mutex);
    std::vector<std::string> out;
    for (auto& [k, v] : s.values.items()) out.push_back(k);
    return out;
}

std::vector<std::pair<std::string, std::string>> Store::entries() const {
    auto& s = *impl_->state;
    std::lock_guard lock(s.mutex);
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& [k, v] : s.values.items()) out.emplace_back(k, v.dump());
    return out;
}

std::size_t Store::length() const {
    auto& s = *impl_->state;
    std::lock_guard lock(s.mutex);
    return s.values.size();
}

void Store::reload() {
    auto& s = *impl_->state;
    Json fresh = read_store_file(s);
    std::lock_guard lock(s.mutex);
    s.values = std::move(fresh);
}

void Store::save() { write_state(*impl_->state); }

void Store::flush() {
    bool pending;
    {
        std::lock_guard lock(impl_->state->mutex);
        pending = impl_->state->pending;
    }
    if (pending) save();
}

}  // namespace shell
