#include "platform/shell/detail/store_plugin.hpp"

#include "platform/shell/detail/store_impl.hpp"
#include "platform/shell/store.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace shell::detail {

namespace {
using Json = nlohmann::ordered_json;

// Names are relative paths that stay inside the data folder.
std::string checked_name(std::string_view name) {
    std::filesystem::path p(name);
    if (name.empty() || p.is_absolute())
        throw StoreError(StoreError::Kind::Path, std::string(name), "a store name must be a relative path");
    for (const auto& part : p)
        if (part == "..")
            throw StoreError(StoreError::Kind::Path, std::string(name), "a store name must not leave the data folder");
    return p.lexically_normal().string();
}
}  // namespace

std::shared_ptr<Store> StorePluginImpl::open(AppCore& app, std::string_view name) {
    std::string key = checked_name(name);
    std::lock_guard lock(mutex_);
    auto it = stores_.find(key);
    if (it != stores_.end()) return it->second;
    std::filesystem::path dir;
    try {
        dir = app.data_dir();
    } catch (const base::Error& e) {
        throw StoreError(StoreError::Kind::Io, key, e.what());
    }
    auto store = make_store(key, dir / key, settings_.autosave_delay);
    stores_.emplace(key, store);
    return store;
}

std::shared_ptr<Store> StorePluginImpl::find(std::string_view name) const {
    std::lock_guard lock(mutex_);
    auto it = stores_.find(std::filesystem::path(name).lexically_normal().string());
    return it == stores_.end() ? nullptr : it->second;
}

bool StorePluginImpl::handle(AppCore& app, std::string_view op, const Grant&, Invocation& call) {
    Args args(call);
    std::string path = args.string("path");
    if (op == "load") {
        open(app, path);
        call.resolve(json_string(path));
        return true;
    }
    if (op == "get_store") {
        call.resolve(find(path) ? json_string(path) : "null");
        return true;
    }
    auto store = find(path);
    if (!store) {
        static constexpr std::string_view kOps[] = {"get", "set", "has", "delete", "clear", "reset", "keys",
                                                    "values", "entries", "length", "reload", "save"};
        if (std::find(std::begin(kOps), std::end(kOps), op) == std::end(kOps)) return false;
        call.reject_text(fmt::format("store {} is not loaded", path));
        return true;
    }
    if (op == "get") {
        auto v = store->get(args.string("key"));
        call.resolve(v ? "[" + *v + ",true]" : "[null,false]");
    } else if (op == "set") {
        store->set(args.string("key"), args.optional_json("value").value_or("null"));
        call.resolve("null");
    } else if (op == "has") {
        call.resolve(store->has(args.string("key")) ? "true" : "false");
    } else if (op == "delete") {
        call.resolve(store->remove(args.string("key")) ? "true" : "false");
    } else if (op == "clear" || op == "reset") {
        store->clear();
        call.resolve("null");
    } else if (op == "keys" || op == "values" || op == "entries") {
        Json out = Json::array();
        for (auto& [k, v] : store->entries()) {
            if (op == "keys") out.push_back(k);
            else if (op == "values") out.push_back(Json::parse(v));
            else out.push_back(Json::array({k, Json::parse(v)}));
        }
        call.resolve(out.dump());
    } else if (op == "length") {
        call.resolve(std::to_string(store->length()));
    } else if (op == "reload") {
        try {
            store->reload();
            call.resolve("null");
        } catch (const StoreError& e) {
            call.reject_text(e.what());
        }
    } else if (op == "save") {
        try {
            store->save();
            call.resolve("null");
        } catch (const StoreError& e) {
            call.reject_text(e.what());
        }
    } else {
        return false;
    }
    return true;
}

void StorePluginImpl::shutdown(AppCore&) {
    std::map<std::string, std::shared_ptr<Store>, std::less<>> stores;
    {
        std::lock_guard lock(mutex_);
        stores = stores_;
    }
    for (auto& [name, store] : stores) {
        try {
            store->flush();
        } catch (const StoreError& e) {
            logging::write(logging::Level::Error, "shell::store", fmt::format("saving {} failed: {}", name, e.debug()));
        }
    }
}

}  // namespace shell::detail
