// The local gallery: get_local_artworks, save_local_artworks, upsert_local_artwork, remove_local_artwork, clear_local_artworks.

#include "src/command/artworks.hpp"

#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/store.hpp"
#include "src/command/groups.hpp"
#include "src/setup/stores.hpp"

#include <chrono>
#include <ctime>
#include <mutex>

namespace app_lib::command {

namespace {

constexpr std::string_view kLogTarget = "app_lib::command::artworks";

// Guards every read-change-write of the gallery in this process.
std::mutex g_gallery_mutex;

struct StoredList {
    LocalArtworks readable;
    std::vector<json::Value> unreadable;  // kept as they were
};

StoredList read_stored(const shell::AppHandle& app) {
    StoredList out;
    std::shared_ptr<shell::Store> store;
    try {
        store = app.store(setup::kArtworksStore);
    } catch (const std::exception& e) {
        PV_ERROR("Failed to open artworks store: {}", e.what());
        return out;
    }
    if (auto v = store->get("updated_at")) {
        try {
            json::Value value = json::parse(*v);
            if (value.is_string() && !value.as_string().empty()) out.readable.updated_at = value.as_string();
        } catch (const std::exception&) {
        }
    }
    auto stored = store->get("artworks");
    if (!stored) return out;
    json::Value list;
    try {
        list = json::parse(*stored);
    } catch (const std::exception& e) {
        PV_ERROR("Unreadable artworks list in the local store: {}", e.what());
        return out;
    }
    if (!list.is_array()) {
        PV_ERROR("Unreadable artworks list in the local store: not an array");
        return out;
    }
    std::size_t index = 0;
    for (const json::Value& element : list.as_array()) {
        try {
            out.readable.artworks.push_back(json::from_value<LocalArtwork>(element));
        } catch (const std::exception& e) {
            PV_ERROR("Skipping unreadable local artwork at index {}: {}", index, e.what());
            out.unreadable.push_back(element);
        }
        ++index;
    }
    return out;
}

std::optional<std::string> write_stored(const shell::AppHandle& app, const std::vector<LocalArtwork>& list,
                                        const std::vector<json::Value>& unreadable) {
    std::shared_ptr<shell::Store> store;
    try {
        store = app.store(setup::kArtworksStore);
    } catch (const std::exception& e) {
        return std::string("Failed to open artworks store: ") + e.what();
    }
    const std::string now = store_time_text();
    std::string array = "[";
    for (const auto& a : list) {
        if (array.size() > 1) array += ',';
        array += write_local_artwork(a);
    }
    for (const auto& raw : unreadable) {
        if (array.size() > 1) array += ',';
        array += json::write(raw);
    }
    array += ']';
    try {
        store->set("updated_at", json::quote(now));
        store->set("artworks", array);
        store->save();
    } catch (const std::exception& e) {
        return std::string("Failed to save artworks store: ") + e.what();
    }
    PV_DEBUG("Artworks store written — {} artwork(s), updated_at={}", list.size(), now);
    return std::nullopt;
}

std::optional<std::string> upsert_artwork(const shell::AppHandle& app, LocalArtwork record) {
    return change_artworks(app, [&](std::vector<LocalArtwork>& list) {
        for (auto& existing : list) {
            if (existing.id != record.id) continue;
            PV_INFO("Updating local artwork id={}.", record.id);
            existing = std::move(record);
            return;
        }
        PV_INFO("Inserting new local artwork id={}.", record.id);
        list.insert(list.begin(), std::move(record));
    });
}

std::optional<std::string> remove_artwork(const shell::AppHandle& app, std::int64_t id) {
    return change_artworks(app, [&](std::vector<LocalArtwork>& list) {
        const auto before = list.size();
        std::erase_if(list, [&](const LocalArtwork& a) { return a.id == id; });
        if (list.size() != before)
            PV_INFO("Removed local artwork id={}.", id);
        else
            PV_DEBUG("Artwork id={} not found in local store (no-op).", id);
    });
}

Reply answer(const std::optional<std::string>& error) { return error ? Reply::error_text(*error) : Reply::null(); }

}  // namespace

const json::Record<LocalArtwork>& json_description(const LocalArtwork*) {
    static const json::Record<LocalArtwork> r("LocalArtwork", {
        json::field("id", &LocalArtwork::id),
        json::field("user_id", &LocalArtwork::user_id),
        json::field("prompt", &LocalArtwork::prompt),
        json::field("artwork_kind", &LocalArtwork::artwork_kind),
        json::field("artworkable_id", &LocalArtwork::artworkable_id),
        json::field("artworkable_type", &LocalArtwork::artworkable_type),
        json::field("image_url", &LocalArtwork::image_url),
        json::field("user_info", &LocalArtwork::user_info),
        json::field("created", &LocalArtwork::created),
        json::field("created_at", &LocalArtwork::created_at),
        json::field("updated_at", &LocalArtwork::updated_at),
    });
    return r;
}

const json::Record<LocalArtworks>& json_description(const LocalArtworks*) {
    static const json::Record<LocalArtworks> r("LocalArtworks", {
        json::field("updated_at", &LocalArtworks::updated_at),
        json::field("artworks", &LocalArtworks::artworks),
    });
    return r;
}

LocalArtwork read_local_artwork(std::string_view text) { return json::read<LocalArtwork>(text); }
std::vector<LocalArtwork> read_local_artworks(std::string_view text) {
    return json::read<std::vector<LocalArtwork>>(text);
}
std::string write_local_artwork(const LocalArtwork& a) { return json::write(json::kind<LocalArtwork>(), a); }
std::string write_local_artworks(const LocalArtworks& a) { return json::write(json::kind<LocalArtworks>(), a); }

std::string store_time_text(std::int64_t unix_nanos) {
    std::int64_t secs = unix_nanos / 1000000000;
    std::int64_t nanos = unix_nanos % 1000000000;
    if (nanos < 0) {
        nanos += 1000000000;
        --secs;
    }
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (nanos != 0) {
        if (nanos % 1000000 == 0)
            out += fmt::format(".{:03}", nanos / 1000000);
        else if (nanos % 1000 == 0)
            out += fmt::format(".{:06}", nanos / 1000);
        else
            out += fmt::format(".{:09}", nanos);
    }
    return out + "+00:00";
}

std::string store_time_text() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return store_time_text(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

LocalArtworks open_artworks_store(const shell::AppHandle& app) { return read_stored(app).readable; }

std::optional<std::string> write_artworks(const shell::AppHandle& app, const std::vector<LocalArtwork>& list) {
    std::lock_guard lock(g_gallery_mutex);
    return write_stored(app, list, read_stored(app).unreadable);
}

std::optional<std::string> change_artworks(const shell::AppHandle& app,
                                           const std::function<void(std::vector<LocalArtwork>&)>& change) {
    std::lock_guard lock(g_gallery_mutex);
    StoredList stored = read_stored(app);
    change(stored.readable.artworks);
    return write_stored(app, stored.readable.artworks, stored.unreadable);
}

void register_artwork_commands(CommandTable& table) {
    table.implement("get_local_artworks", [](Call& call) {
        PV_DEBUG("Reading local artworks store.");
        return Reply::value(write_local_artworks(open_artworks_store(call.app)));
    });
    table.implement("save_local_artworks", [](Call& call) {
        std::vector<LocalArtwork> list;
        try {
            list = read_local_artworks(call.args.json("artworks"));
        } catch (const json::Error& e) {
            call.args.fail("artworks", e.what());
        }
        PV_INFO("Saving {} artwork(s) to local store.", list.size());
        return answer(write_artworks(call.app, list));
    });
    table.implement("upsert_local_artwork", [](Call& call) {
        LocalArtwork record;
        try {
            record = read_local_artwork(call.args.json("artwork"));
        } catch (const json::Error& e) {
            call.args.fail("artwork", e.what());
        }
        return answer(upsert_artwork(call.app, std::move(record)));
    });
    table.implement("remove_local_artwork",
                    [](Call& call) { return answer(remove_artwork(call.app, call.args.i64("artworkId"))); });
    table.implement("clear_local_artworks", [](Call& call) {
        PV_INFO("Clearing local artworks store.");
        std::lock_guard lock(g_gallery_mutex);
        return answer(write_stored(call.app, {}, {}));
    });
}

}  // namespace app_lib::command
