#include "lib/crate_networking/network/url.hpp"

namespace crate_networking::network {

namespace {

// The URL under construction.
struct RequestUrl {
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;  // 0: none written
    std::vector<std::string> segments;
    QueryPairs query;

    void insert(std::string name, std::string value) {
        for (auto& [n, v] : query) {
            if (n == name) {
                v = std::move(value);
                return;
            }
        }
        query.emplace_back(std::move(name), std::move(value));
    }

    std::string text() const {
        std::string out = scheme + "://" + host;
        if (port != 0) out += ":" + std::to_string(port);
        for (const auto& s : segments) out += "/" + s;
        if (!query.empty()) {
            out += '?';
            bool first = true;
            for (const auto& [n, v] : query) {
                if (!first) out += '&';
                first = false;
                out += percent_encode(n);
                out += '=';
                out += percent_encode(v);
            }
        }
        return out;
    }
};

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

}  // namespace

std::string percent_encode(std::string_view text) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::string build_request_url_with_query(const BackendSettings& settings, std::string_view path, QueryPairs pairs) {
    RequestUrl url;
    url.scheme = "https";
    url.host = settings.api_host;
    url.insert("client_id", settings.client_id);
    url.insert("client_secret", settings.client_secret);
    url.segments.emplace_back(path);
    for (auto& [name, value] : pairs) url.insert(std::move(name), std::move(value));
    return url.text();
}

std::string build_request_url(const BackendSettings& settings, std::string_view path) {
    return build_request_url_with_query(settings, path, {});
}

QueryPairs paging_query(std::int32_t limit, std::int32_t offset) {
    return {{"limit", std::to_string(limit)}, {"offset", std::to_string(offset)}};
}

QueryPairs with(QueryPairs pairs, std::string name, std::string value) {
    pairs.emplace_back(std::move(name), std::move(value));
    return pairs;
}

std::string replace_placeholder(std::string url, std::string_view placeholder, std::string_view value) {
    if (placeholder.empty()) return url;
    // "." and ".." would name another path: their dots are encoded too.
    const std::string segment = value == "." ? "%2E" : value == ".." ? "%2E%2E" : percent_encode(value);
    std::size_t at = 0;
    while ((at = url.find(placeholder, at)) != std::string::npos) {
        url.replace(at, placeholder.size(), segment);
        at += segment.size();
    }
    return url;
}

}  // namespace crate_networking::network
