#include "velto-nimbrel-core/search/web_tools.hpp"

#include "platform/base/error.hpp"
#include "platform/html/document.hpp"
#include "platform/html/text.hpp"
#include "platform/http/status.hpp"
#include "platform/http/uri.hpp"
#include "platform/runtime/task.hpp"

#include <mutex>

namespace velto_nimbrel_core {

namespace {

std::mutex& endpoint_mutex() {
    static std::mutex m;
    return m;
}
std::string& endpoint() {
    static std::string base = "https://html.duckduckgo.com";
    return base;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

void check_scheme(const std::string& url) {
    std::string scheme;
    try {
        scheme = lower(http::Uri::parse(url).scheme());
    } catch (const base::Error&) {
        throw base::Error("builder error: invalid URL");
    }
    if (scheme != "http" && scheme != "https") throw base::Error("builder error: only http and https URLs are fetched");
}

// `location` against `base`: absolute, scheme-relative, host-relative or path-relative.
std::string resolve(const std::string& base, const std::string& location) {
    const http::Uri b = http::Uri::parse(base);
    if (location.find("://") != std::string::npos) return location;
    if (location.rfind("//", 0) == 0) return b.scheme() + ":" + location;
    const std::string origin = b.scheme() + "://" + b.authority();
    if (!location.empty() && location[0] == '/') return origin + location;
    std::string dir = b.path();
    dir = dir.substr(0, dir.rfind('/') + 1);
    return origin + dir + location;
}

std::string trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

std::string first_text(const html::Element& row, const char* selector) {
    auto found = row.select_first(selector);
    return found ? trim(found->text()) : std::string();
}

std::string capped(const std::string& content, const tokenizers::Tokenizer& tokenizer, std::size_t limit) {
    std::vector<std::uint32_t> ids = tokenizer.encode_ids(content, false);
    if (ids.size() > limit) ids.resize(limit);
    return tokenizer.decode(ids, false);
}

}  // namespace

std::string tool_user_agent() { return "nimbrel/0.8.2 (linux; x86_64; unix)"; }

void set_search_endpoint_base(std::string base) {
    std::lock_guard lock(endpoint_mutex());
    endpoint() = std::move(base);
}

std::string search_endpoint_base() {
    std::lock_guard lock(endpoint_mutex());
    return endpoint();
}

std::string percent_encode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

http::Client tool_http_client() {
    http::ClientOptions o = http::blocking_client_options();
    o.follow_redirects = false;
    o.max_body_bytes = kToolBodyLimit;
    return http::Client(std::move(o));
}

http::Response send_checked(const http::Client& client, http::Method method, std::string url,
                            const std::vector<std::pair<std::string, std::string>>& headers,
                            std::optional<std::string> body) {
    for (int hop = 0;; ++hop) {
        check_scheme(url);
        http::RequestBuilder b = client.request(method, url);
        for (const auto& [name, value] : headers) b.header(name, value);
        if (body) b.body(*body);
        http::Response r = b.send();
        const int s = r.status();
        const bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
        const auto location = r.header("Location");
        if (!redirect || !location) return r;
        if (hop >= 10) throw base::Error("error following redirect: too many redirects");
        url = resolve(url, std::string(*location));
        if (s == 303 || ((s == 301 || s == 302) && method == http::Method::Post)) {
            method = http::Method::Get;
            body.reset();
        }
    }
}

std::string fetch_page_text(const http::Client& client, const std::string& url, const std::string& user_agent) {
    http::Response r = send_checked(client, http::Method::Get, url, {{"User-Agent", user_agent}});
    return html::html_to_text(r.text(), 80);
}

std::vector<SearchHit> web_search(const SearchFunctionParameters& params) {
    const http::Client client = tool_http_client();
    const std::string ua = tool_user_agent();
    std::string_view trimmed = params.query;
    while (!trimmed.empty() && trimmed.front() == '"') trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == '"') trimmed.remove_suffix(1);
    if (trimmed.rfind("http://", 0) == 0 || (trimmed.size() >= 8 && trimmed.rfind("https://", 0) == 0)) {
        const std::string url(trimmed);
        std::optional<http::Response> r;
        try {
            r.emplace(send_checked(client, http::Method::Get, url, {{"User-Agent", ua}}));
        } catch (const base::Error& e) {
            throw base::Error(std::string("Failed to fetch URL: ") + e.what());
        }
        const std::string body = r->text();
        std::string content;
        try {
            content = html::html_to_text(body, 80);
        } catch (const base::Error&) {
        }
        return {SearchHit{url, "", url, std::move(content)}};
    }
    const std::string address = search_endpoint_base() + "/html/?q=" + percent_encode(params.query);
    http::Response r = send_checked(client, http::Method::Get, address, {{"User-Agent", ua}});
    if (!http::is_success(r.status()))
        throw base::Error("Failed to fetch search results: " + http::status_text(r.status()));
    const std::string body = r.text();
    struct Row {
        std::string title, snippet, url;
    };
    std::vector<Row> rows;
    {
        html::Document doc(body);
        for (const html::Element& e : doc.select(".result")) {
            Row row{first_text(e, ".result__title"), first_text(e, ".result__snippet"), first_text(e, ".result__url")};
            if (row.title.empty() || row.snippet.empty() || row.url.empty()) continue;
            if (row.url.size() <= 3 || row.url.compare(0, 4, "http") != 0) row.url = "https://" + row.url;
            rows.push_back(std::move(row));
        }
    }
    // The pages are fetched at once on tasks of their own (never on the
    // kernel workers an engine step waits for).
    std::vector<runtime::JoinHandle<std::optional<std::string>>> fetches;
    for (const Row& row : rows)
        fetches.push_back(runtime::spawn([client, url = row.url, ua]() -> std::optional<std::string> {
            try {
                return fetch_page_text(client, url, ua);
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }));
    std::vector<SearchHit> hits;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::optional<std::string> content = fetches[i].join();
        if (content) hits.push_back(SearchHit{rows[i].title, rows[i].snippet, rows[i].url, std::move(*content)});
    }
    return hits;
}

ExtractedPage extract_website_content(const ExtractFunctionParameters& params) {
    ExtractedPage page{params.url, {}};
    try {
        page.content = fetch_page_text(tool_http_client(), params.url, tool_user_agent());
    } catch (const std::exception&) {
        page.content = "ERROR: failed to extract content";
    }
    return page;
}

SearchHit cap_hit_content(SearchHit hit, const tokenizers::Tokenizer& tokenizer, std::size_t limit) {
    hit.content = capped(hit.content, tokenizer, limit);
    return hit;
}

ExtractedPage cap_page_content(ExtractedPage page, const tokenizers::Tokenizer& tokenizer, std::size_t limit) {
    page.content = capped(page.content, tokenizer, limit);
    return page;
}

}  // namespace velto_nimbrel_core
