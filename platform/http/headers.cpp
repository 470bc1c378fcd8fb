#include "platform/http/headers.hpp"

#include "platform/base/strings.hpp"

namespace http {

bool is_valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

bool is_valid_header_value(std::string_view value) {
    for (unsigned char c : value) {
        if (c == '\t') continue;
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

void HeaderMap::append(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }

void HeaderMap::set(std::string name, std::string value) {
    remove(name);
    append(std::move(name), std::move(value));
}

void HeaderMap::remove(std::string_view name) {
    std::erase_if(entries_, [&](const Entry& e) { return base::equals_ignore_case_ascii(e.first, name); });
}

bool HeaderMap::contains(std::string_view name) const { return get(name).has_value(); }

std::optional<std::string_view> HeaderMap::get(std::string_view name) const {
    for (const auto& [n, v] : entries_)
        if (base::equals_ignore_case_ascii(n, name)) return std::string_view(v);
    return std::nullopt;
}

std::vector<std::string_view> HeaderMap::get_all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [n, v] : entries_)
        if (base::equals_ignore_case_ascii(n, name)) out.emplace_back(v);
    return out;
}

std::string media_type(std::string_view content_type) {
    const auto semicolon = content_type.find(';');
    return base::to_lower_ascii(base::trim(content_type.substr(0, semicolon)));
}

std::optional<std::string> header_parameter(std::string_view value, std::string_view name) {
    std::size_t pos = value.find(';');
    while (pos != std::string_view::npos) {
        const std::size_t next = value.find(';', pos + 1);
        const std::string_view part = value.substr(pos + 1, next == std::string_view::npos ? next : next - pos - 1);
        const auto eq = part.find('=');
        if (eq != std::string_view::npos && base::equals_ignore_case_ascii(base::trim(part.substr(0, eq)), name)) {
            std::string_view v = base::trim(part.substr(eq + 1));
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            return std::string(v);
        }
        pos = next;
    }
    return std::nullopt;
}

}  // namespace http
