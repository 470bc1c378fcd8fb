#include "src/network/url.hpp"

#include "platform/base/strings.hpp"
#include "platform/base/utf8.hpp"
#include "platform/http/uri.hpp"

#include <cctype>

namespace app_lib::network {

namespace {

bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

bool forbidden_host_char(char c) {
    return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '#' || c == '%' || c == '/' || c == ':' ||
           c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

// "host", "host:port", "user@host:port", "[::1]:port".
void parse_authority(std::string_view authority, Url& url) {
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::optional<std::string_view> port;
    if (host.starts_with('[')) {
        auto close = host.find(']');
        if (close == std::string_view::npos) throw UrlError("invalid IPv6 address");
        if (close + 1 < host.size()) {
            if (host[close + 1] != ':') throw UrlError("invalid IPv6 address");
            port = host.substr(close + 2);
        }
        host = host.substr(0, close + 1);
    } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    if (!host.starts_with('['))
        for (char c : host)
            if (forbidden_host_char(c)) throw UrlError("invalid domain character");
    if (host.empty() && url.scheme != "file") throw UrlError("empty host");
    url.host = base::to_lower_ascii(host);
    if (port && !port->empty()) {
        unsigned long value = 0;
        for (char c : *port) {
            if (!std::isdigit(static_cast<unsigned char>(c))) throw UrlError("invalid port number");
            value = value * 10 + static_cast<unsigned long>(c - '0');
            if (value > 65535) throw UrlError("invalid port number");
        }
        url.port = static_cast<std::uint16_t>(value);
    }
}

}  // namespace

Url parse_url(std::string_view text) {
    text = base::trim(text);
    std::size_t colon = 0;
    while (colon < text.size() && text[colon] != ':') {
        char c = text[colon];
        bool ok = colon == 0 ? std::isalpha(static_cast<unsigned char>(c)) != 0
                             : std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        if (!ok) break;
        ++colon;
    }
    if (colon == 0 || colon >= text.size() || text[colon] != ':') throw UrlError("relative URL without a base");
    Url url;
    url.scheme = base::to_lower_ascii(text.substr(0, colon));
    std::string_view rest = text.substr(colon + 1);

    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        url.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    const bool special = is_special(url.scheme);
    if (rest.starts_with("//") || (special && url.scheme != "file")) {
        while (rest.starts_with('/') || (special && rest.starts_with('\\'))) rest.remove_prefix(1);
        auto end = rest.find('/');
        parse_authority(rest.substr(0, end), url);
        url.path = end == std::string_view::npos ? std::string(special ? "/" : "") : std::string(rest.substr(end));
    } else {
        url.path = std::string(rest);
    }
    return url;
}

std::string without_query(std::string_view url) {
    auto end = url.find_first_of("?#");
    return std::string(url.substr(0, end));
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
    auto pairs = http::form_pairs(query);
    for (auto& [name, value] : pairs) {
        name = base::utf8::to_valid_lossy(name);
        value = base::utf8::to_valid_lossy(value);
    }
    return pairs;
}

}  // namespace app_lib::network
