// The application's own origin (the asset table) and the local-file protocol.

#include "platform/base/files.hpp"
#include "platform/shell/assets.hpp"
#include "platform/shell/detail/core.hpp"

#include <fmt/format.h>

namespace shell::detail {

namespace {
constexpr std::string_view kLogTarget = "shell::protocol";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += char(hi * 16 + lo);
        i += 2;
    }
    if (out.find('\0') != std::string::npos) return std::nullopt;
    return out;
}

Response text_response(int status, std::string body) {
    return Response{status, "text/plain", std::move(body), {}};
}

}  // namespace

Response AppCore::serve(std::string_view url, std::string_view page) const {
    auto strip = [&](const std::string& scheme) -> std::optional<std::string_view> {
        std::string prefix = scheme + "://localhost";
        if (!url.starts_with(prefix)) return std::nullopt;
        std::string_view rest = url.substr(prefix.size());
        if (!rest.empty() && rest[0] != '/' && rest[0] != '?' && rest[0] != '#') return std::nullopt;
        rest = rest.substr(0, rest.find_first_of("?#"));
        return rest;
    };

    if (auto rest = strip(context_.asset_scheme)) {
        // Another site's page would learn which files exist, and their sizes.
        if (!is_local_url(page)) {
            PV_DEBUG("local-file protocol refused a request from {}", page);
            return text_response(403, "Forbidden");
        }
        auto decoded = percent_decode(rest->empty() ? std::string_view() : rest->substr(1));
        std::filesystem::path path(decoded.value_or(""));
        if (!decoded || !path.is_absolute() || !scope_.is_allowed(path)) {
            PV_DEBUG("local-file protocol refused {}", decoded.value_or(std::string(*rest)));
            return text_response(403, "Forbidden");
        }
        try {
            return Response{200, std::string(content_type_for(path.filename().string())), base::read_file(path), {}};
        } catch (const base::Error& e) {
            PV_DEBUG("local-file protocol cannot read {}: {}", path.string(), e.what());
            return text_response(404, "Not Found");
        }
    }

    if (auto rest = strip(context_.local_scheme)) {
        if (!context_.assets) return text_response(404, "Not Found");
        std::string path = percent_decode(*rest).value_or("/");
        if (path.empty() || path == "/") path = "/index.html";
        const Asset* asset = context_.assets->find(path);
        if (!asset) {
            PV_DEBUG("Asset `{}` not found; fallback to /index.html", path);
            asset = context_.assets->find("/index.html");
            if (!asset) return text_response(404, "Not Found");
        }
        Response r{200, std::string(asset->content_type), decompress(*asset), {}};
        if (asset->content_type == "text/html" && !context_.content_security_policy.empty())
            r.headers.emplace_back("Content-Security-Policy", context_.content_security_policy);
        return r;
    }
    return text_response(404, "Not Found");
}

}  // namespace shell::detail

namespace shell {
Response AppHandle::fetch(std::string_view url, std::string_view from_page) const {
    const std::string own = core()->context().local_scheme + "://localhost/";
    return core()->serve(url, from_page.empty() ? std::string_view(own) : from_page);
}
}  // namespace shell
