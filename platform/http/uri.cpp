#include "platform/http/uri.hpp"

#include <fmt/format.h>

namespace http {
namespace {

constexpr std::size_t kMaxLength = 65534;
constexpr std::size_t kMaxSchemeLength = 64;

bool is_scheme_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

// Characters allowed in an authority (besides '%', handled apart).
bool is_authority_char(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!$&'()*+,-.:;=@[]_~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_path_char(unsigned char c) {
    return c == 0x21 || (c >= 0x24 && c <= 0x3B) || c == 0x3D || (c >= 0x40 && c <= 0x5F) ||
           (c >= 0x61 && c <= 0x7A) || c == 0x7C || c == 0x7E || c == '"' || c == '{' || c == '}' || c >= 0x80;
}

bool is_query_char(unsigned char c) {
    return c == 0x21 || c == '"' || (c >= 0x24 && c <= 0x3B) || c == 0x3D || (c >= 0x3F && c <= 0x7E) || c >= 0x80;
}

// Length of the authority at the start of `s`; validates its characters.
std::size_t authority_length(std::string_view s) {
    std::size_t colons = 0;
    bool left = false, right = false, percent = false;
    std::optional<std::size_t> at;
    std::size_t end = s.size();
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '/' || c == '?' || c == '#') {
            end = i;
            break;
        }
        if (c == '%') {
            percent = true;
            continue;
        }
        if (!is_authority_char(c)) throw UriError("invalid uri character");
        if (c == ':') {
            ++colons;
        } else if (c == '[') {
            if (left || right) throw UriError("invalid authority");
            left = true;
        } else if (c == ']') {
            if (!left || right) throw UriError("invalid authority");
            right = true;
            colons = 0;
            percent = false;
        } else if (c == '@') {
            at = i;
            colons = 0;
            percent = false;
        }
    }
    if (left != right) throw UriError("invalid authority");
    if (colons > 1) throw UriError("invalid authority");
    if (end > 0 && at && *at == end - 1) throw UriError("invalid authority");
    if (percent) throw UriError("invalid authority");
    return end;
}

}  // namespace

Uri Uri::parse(std::string_view text) {
    if (text.empty()) throw UriError("empty string");
    if (text.size() > kMaxLength) throw UriError("uri too long");
    Uri uri;
    std::string_view rest = text;

    if (text.front() != '/' && text != "*") {
        // A scheme is letters, digits, '+', '-' and '.' followed by "://".
        std::optional<std::size_t> scheme_end;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (c == ':') {
                if (text.substr(i + 1, 2) == "//") {
                    if (i > kMaxSchemeLength) throw UriError("scheme too long");
                    scheme_end = i;
                }
                break;
            }
            if (!is_scheme_char(c)) break;
        }
        if (scheme_end) {
            uri.scheme_ = std::string(text.substr(0, *scheme_end));
            rest = text.substr(*scheme_end + 3);
        }
        const std::size_t length = authority_length(rest);
        if (!scheme_end && length != rest.size()) throw UriError("invalid format");
        if (length == 0) throw UriError("invalid format");
        uri.authority_ = std::string(rest.substr(0, length));
        rest = rest.substr(length);

        std::string_view host_port = uri.authority_;
        if (const auto at = host_port.rfind('@'); at != std::string_view::npos) host_port = host_port.substr(at + 1);
        std::string_view host = host_port;
        const auto bracket = host_port.rfind(']');
        const auto colon = host_port.rfind(':');
        if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
            const std::string_view port = host_port.substr(colon + 1);
            host = host_port.substr(0, colon);
            if (!port.empty()) {
                unsigned value = 0;
                for (char c : port) {
                    if (c < '0' || c > '9') throw UriError("invalid port");
                    value = value * 10 + static_cast<unsigned>(c - '0');
                    if (value > 65535) throw UriError("invalid port");
                }
                uri.port_ = static_cast<std::uint16_t>(value);
            }
        }
        uri.host_with_brackets_ = std::string(host);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        uri.host_ = std::string(host);
    }

    if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    std::string_view path = rest;
    if (const auto q = rest.find('?'); q != std::string_view::npos) {
        path = rest.substr(0, q);
        const std::string_view query = rest.substr(q + 1);
        for (unsigned char c : query)
            if (!is_query_char(c)) throw UriError("invalid uri character");
        uri.query_ = std::string(query);
    }
    if (path != "*")
        for (unsigned char c : path)
            if (!is_path_char(c)) throw UriError("invalid uri character");
    if (!path.empty()) uri.path_ = std::string(path);
    return uri;
}

std::string Uri::target() const { return query_ ? path_ + "?" + *query_ : path_; }

std::string Uri::host_header() const {
    return port_ ? fmt::format("{}:{}", host_with_brackets_, *port_) : host_with_brackets_;
}

namespace {
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (piece.empty()) continue;
        const std::size_t eq = piece.find('=');
        pairs.emplace_back(form_decode(piece.substr(0, eq)),
                           eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1)));
    }
    return pairs;
}

}  // namespace http
