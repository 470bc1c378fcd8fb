// An inventory of one model's cache folder in the log; changes nothing.

#include "platform/log/log.hpp"
#include "velto/hf_cache/fs_util.hpp"
#include "velto/hf_cache/hf_cache.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace velto::hf_cache {

namespace {

constexpr std::string_view kLogTarget = "velto::hf_cache";
using namespace detail;

// At most 12 bytes, cut back to a character boundary, then an ellipsis.
std::string short_form(const std::string& text) {
    if (text.size() <= 12) return text;
    std::size_t cut = 12;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut) + "…";
}

std::string megabytes(std::uint64_t bytes) {
    return fmt::format("{:.1f}", static_cast<double>(bytes) / 1048576.0);
}

bool ends_with(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && is_space(s[b])) ++b;
    while (e > b && is_space(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// The whole file as UTF-8 text, or the reason it cannot be had.
std::optional<std::string> read_text(const fs::path& p, std::string& error) {
    if (is_dir(p)) {
        error = "Is a directory (os error 21)";
        return std::nullopt;
    }
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        error = fmt::format("{} (os error {})", std::strerror(errno), errno);
        return std::nullopt;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    if (!base::utf8::is_valid(text)) {
        error = "stream did not contain valid UTF-8";
        return std::nullopt;
    }
    return text;
}

std::string link_target(const fs::path& p) {
    std::error_code ec;
    fs::path target = fs::read_symlink(p, ec);
    return ec ? std::string("<unreadable>") : text_of(target);
}

}  // namespace

void diagnose_hf_cache(std::string_view model_id) {
    auto dir = model_cache_dir(model_id);
    if (!dir) {
        PV_INFO("diagnose_hf_cache({}): cache path not found", model_id);
        return;
    }
    if (!is_dir(*dir)) {
        PV_INFO("diagnose_hf_cache({}): directory does not exist: {}", model_id, text_of(*dir));
        return;
    }
    PV_INFO("diagnose_hf_cache({}): scanning {}", model_id, text_of(*dir));

    const fs::path refs = *dir / "refs";
    if (is_dir(refs)) {
        for_each_entry(refs, [&](const std::string& raw, const fs::path& p) {
            const std::string name = base::utf8::to_valid_lossy(raw);
            std::string error;
            if (auto text = read_text(p, error)) {
                const std::string t = trim(*text);
                PV_INFO("  refs/{} → \"{}\" (len={})", name, short_form(t), t.size());
            } else {
                PV_WARN("  refs/{} → <unreadable: {}>", name, error);
            }
        });
    } else {
        PV_WARN("  refs/ directory missing!");
    }

    const fs::path blobs = *dir / "blobs";
    if (is_dir(blobs)) {
        for_each_entry(blobs, [&](const std::string& raw, const fs::path& p) {
            const std::string name = base::utf8::to_valid_lossy(raw);
            const std::uint64_t size = size_of(p);
            const char* kind = ends_with(name, ".lock") ? "LOCK" : ends_with(name, ".part") ? "PART (incomplete)" : "blob";
            PV_INFO("  blobs/{} — {} ({} bytes / {} MB)", name, kind, size, megabytes(size));
        });
    } else {
        PV_WARN("  blobs/ directory missing!");
    }

    const fs::path snapshots = *dir / "snapshots";
    if (is_dir(snapshots)) {
        for_each_entry(snapshots, [&](const std::string& raw, const fs::path& snapshot) {
            PV_INFO("  snapshots/{}/", short_form(base::utf8::to_valid_lossy(raw)));
            if (!is_dir(snapshot)) return;
            for_each_entry(snapshot, [&](const std::string& raw_file, const fs::path& p) {
                const std::string name = base::utf8::to_valid_lossy(raw_file);
                if (is_link(p)) {
                    PV_INFO("    {} → {} [symlink: {}]", name, link_target(p), resolves(p) ? "OK" : "BROKEN");
                } else if (is_regular(p)) {
                    const std::uint64_t size = size_of(p);
                    PV_INFO("    {} [{} bytes / {} MB, real file]", name, size, megabytes(size));
                } else {
                    PV_WARN("    {} [not a file or symlink!]", name);
                }
            });
        });
    } else {
        PV_WARN("  snapshots/ directory missing!");
    }
    PV_INFO("diagnose_hf_cache({}): done", model_id);
}

}  // namespace velto::hf_cache
