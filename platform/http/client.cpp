#include "platform/http/client.hpp"

#include "platform/base/strings.hpp"
#include "platform/http/charset.hpp"
#include "platform/runtime/task.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace http {

namespace {

// How much body the transfer may hold while the reader is behind; past it the
// transfer waits for the reader.
constexpr std::size_t kBufferLimit = 1 << 20;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The library's set-up is not thread-safe: run it while the program starts,
// before any thread can be making a client or the program be exiting.
const bool kGlobalInitAtStart = (global_init(), true);

using Clock = std::chrono::steady_clock;

}  // namespace

std::string_view method_name(Method method) {
    switch (method) {
        case Method::Get: return "GET";
        case Method::Head: return "HEAD";
        case Method::Post: return "POST";
        case Method::Put: return "PUT";
        case Method::Patch: return "PATCH";
        case Method::Delete: return "DELETE";
        case Method::Options: return "OPTIONS";
    }
    return "GET";
}

HeaderMap ClientOptions::accept_anything() {
    HeaderMap headers;
    headers.append("Accept", "*/*");
    return headers;
}

ClientOptions blocking_client_options() {
    ClientOptions options;
    options.timeout = std::chrono::seconds(30);
    return options;
}

namespace detail {

struct ClientCore {
    explicit ClientCore(ClientOptions o) : options(std::move(o)) {
        global_init();
        share = curl_share_init();
        if (!share) base::panic("curl_share_init failed");
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &ClientCore::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &ClientCore::unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        // Connections are not shared through this (libcurl cannot share them
        // between threads safely); they stay with the idle handles below.
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    ~ClientCore() {
        for (CURL* easy : idle) curl_easy_cleanup(easy);
        curl_share_cleanup(share);
    }
    ClientCore(const ClientCore&) = delete;
    ClientCore& operator=(const ClientCore&) = delete;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<ClientCore*>(user)->locks[static_cast<std::size_t>(data) % kLocks].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<ClientCore*>(user)->locks[static_cast<std::size_t>(data) % kLocks].unlock();
    }

    // A handle that keeps its open connections between requests.
    CURL* acquire() {
        {
            std::lock_guard lock(idle_mutex);
            if (!idle.empty()) {
                CURL* easy = idle.back();
                idle.pop_back();
                return easy;
            }
        }
        CURL* easy = curl_easy_init();
        if (!easy) base::panic("curl_easy_init failed");
        return easy;
    }
    void release(CURL* easy) {
        curl_easy_reset(easy);
        std::lock_guard lock(idle_mutex);
        if (idle.size() < kMaxIdle) {
            idle.push_back(easy);
            return;
        }
        curl_easy_cleanup(easy);
    }

    static constexpr std::size_t kLocks = 16;
    static constexpr std::size_t kMaxIdle = 8;
    ClientOptions options;
    CURLSH* share = nullptr;
    std::array<std::mutex, kLocks> locks;
    std::mutex idle_mutex;
    std::vector<CURL*> idle;
};

// One exchange, shared by the thread that runs it and the Response that reads it.
struct Transfer {
    std::shared_ptr<ClientCore> core;
    Request request;
    std::optional<Clock::time_point> deadline;

    std::mutex mutex;
    std::condition_variable cv;
    bool head_done = false;
    bool finished = false;
    bool cancelled = false;
    bool timed_out = false;
    int status = 0;
    int redirects_seen = 0;
    HeaderMap headers;     // of the answer being received
    HeaderMap final_headers;
    std::string url;
    std::deque<std::string> chunks;
    std::size_t buffered = 0;
    std::size_t received = 0;
    bool too_large = false;
    std::optional<Error> error;

    CURL* easy = nullptr;
};

}  // namespace detail

namespace {

using detail::Transfer;

bool is_followed_redirect(const Transfer& t, int status) {
    if (!t.core->options.follow_redirects) return false;
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return false;
    if (!t.headers.contains("Location")) return false;
    return t.redirects_seen < t.core->options.max_redirects;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    std::lock_guard lock(t.mutex);
    if (t.head_done) return n;  // trailers
    if (line.starts_with("HTTP/")) {
        t.headers = HeaderMap();
        return n;
    }
    const std::string_view trimmed = base::trim_end(line);
    if (trimmed.empty()) {
        long code = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
        const int status = static_cast<int>(code);
        if (status == 0 || (status >= 100 && status < 200)) return n;  // proxy CONNECT or interim answer
        if (is_followed_redirect(t, status)) {
            ++t.redirects_seen;
            return n;
        }
        t.status = status;
        t.final_headers = std::move(t.headers);
        char* effective = nullptr;
        curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective);
        if (effective) t.url = effective;
        t.head_done = true;
        t.cv.notify_all();
        return n;
    }
    if (trimmed.front() == ' ' || trimmed.front() == '\t') return n;  // obsolete line folding is not kept
    const auto colon = trimmed.find(':');
    if (colon == std::string_view::npos) return n;
    t.headers.append(std::string(base::trim(trimmed.substr(0, colon))), std::string(base::trim(trimmed.substr(colon + 1))));
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::unique_lock lock(t.mutex);
    if (!t.head_done) {
        // The answer head ended without our seeing it (no blank line reported).
        long code = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
        t.status = static_cast<int>(code);
        t.final_headers = std::move(t.headers);
        t.head_done = true;
        t.cv.notify_all();
    }
    auto has_room = [&] { return t.cancelled || t.buffered < kBufferLimit; };
    if (t.deadline) {
        if (!t.cv.wait_until(lock, *t.deadline, has_room)) {
            t.timed_out = true;
            return 0;
        }
    } else {
        t.cv.wait(lock, has_room);
    }
    if (t.cancelled) return 0;
    if (n == 0) return 0;
    if (const auto& cap = t.core->options.max_body_bytes; cap && n > *cap - std::min(*cap, t.received)) {
        t.too_large = true;
        return 0;
    }
    t.received += n;
    t.chunks.emplace_back(data, n);
    t.buffered += n;
    t.cv.notify_all();
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    std::lock_guard lock(t.mutex);
    return t.cancelled ? 1 : 0;
}

bool is_tls_failure(CURLcode code) {
    switch (code) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_USE_SSL_FAILED:
            return true;
        default:
            return false;
    }
}

std::string scrub(std::string text, const std::string& url) {
    if (!url.empty()) text = base::replace_all(text, url, "<url>");
    return text;
}

Error failure_of(CURLcode code, const char* error_buffer, long os_errno, bool head_done, const std::string& url) {
    std::string cause = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
    if (os_errno != 0) {
        const std::string system = std::strerror(static_cast<int>(os_errno));
        if (cause.find(system) == std::string::npos) cause += " (" + system + ")";
    }
    cause = scrub(std::move(cause), url);
    ErrorKind kind = head_done ? ErrorKind::Body : ErrorKind::Request;
    if (code == CURLE_OPERATION_TIMEDOUT) {
        kind = ErrorKind::Timeout;
    } else if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_COULDNT_CONNECT) {
        kind = ErrorKind::Connect;
    } else if (is_tls_failure(code)) {
        kind = ErrorKind::Tls;
    } else if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) {
        kind = head_done ? ErrorKind::Redirect : ErrorKind::Builder;
    } else if (code == CURLE_TOO_MANY_REDIRECTS) {
        kind = ErrorKind::Redirect;
    } else if (code == CURLE_BAD_CONTENT_ENCODING) {
        kind = ErrorKind::Decode;
    }
    return Error(kind, std::move(cause));
}

// Checks the URL before anything is sent: it must be absolute http or https with a host.
std::optional<Error> check_url(const std::string& url) {
    CURLU* handle = curl_url();
    if (!handle) base::panic("curl_url failed");
    std::optional<Error> failure;
    const CURLUcode rc = curl_url_set(handle, CURLUPART_URL, url.c_str(), 0);
    if (rc != CURLUE_OK) {
        failure.emplace(ErrorKind::Builder, std::string("invalid URL: ") + curl_url_strerror(rc));
    } else {
        char* scheme = nullptr;
        char* host = nullptr;
        curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0);
        const CURLUcode host_rc = curl_url_get(handle, CURLUPART_HOST, &host, 0);
        const std::string s = scheme ? base::to_lower_ascii(scheme) : "";
        if (s != "http" && s != "https")
            failure.emplace(ErrorKind::Builder, "URL scheme is not allowed");
        else if (host_rc != CURLUE_OK || !host || !*host)
            failure.emplace(ErrorKind::Builder, "URL has no host");
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(handle);
    return failure;
}

curl_slist* header_list(const Request& request, const ClientOptions& options) {
    HeaderMap all = request.headers;
    for (const auto& [name, value] : options.default_headers)
        if (!request.headers.contains(name)) all.append(name, value);
    curl_slist* list = nullptr;
    auto add = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next) base::panic("curl_slist_append failed");
        list = next;
    };
    for (const auto& [name, value] : all) add(value.empty() ? name + ";" : name + ": " + value);
    // Headers libcurl would add on its own that this client does not send.
    if (!all.contains("Accept")) add("Accept:");
    if (!all.contains("Expect")) add("Expect:");
    if ((request.body || request.method == Method::Post) && !all.contains("Content-Type")) add("Content-Type:");
    return list;
}

void run_transfer(const std::shared_ptr<Transfer>& shared) {
    Transfer& t = *shared;
    const ClientOptions& options = t.core->options;
    CURL* easy = t.core->acquire();
    t.easy = easy;
    std::array<char, CURL_ERROR_SIZE> error_buffer{};
    curl_slist* headers = header_list(t.request, options);

    curl_easy_setopt(easy, CURLOPT_URL, t.request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_SHARE, t.core->share);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer.data());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 128L * 1024);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
    if (options.user_agent) curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent->c_str());
    if (options.ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, options.ca_file->c_str());
    if (options.path_as_is) curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    if (options.max_body_bytes)
        curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*options.max_body_bytes));
    const auto limit = t.request.timeout ? t.request.timeout : options.timeout;
    if (limit) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limit->count()));
    if (options.stall_timeout) {
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout->count()));
    }
    if (options.connect_timeout)
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout->count()));

    const std::string method(method_name(t.request.method));
    switch (t.request.method) {
        case Method::Get: curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L); break;
        case Method::Head: curl_easy_setopt(easy, CURLOPT_NOBODY, 1L); break;
        case Method::Post: curl_easy_setopt(easy, CURLOPT_POST, 1L); break;
        default: curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str()); break;
    }
    if (t.request.body || t.request.method == Method::Post) {
        static const std::string empty;
        const std::string& body = t.request.body ? *t.request.body : empty;
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }

    const CURLcode code = curl_easy_perform(easy);

    long os_errno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
    char* effective = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
    {
        std::lock_guard lock(t.mutex);
        t.url = effective ? effective : t.request.url;
        if (code != CURLE_OK) {
            if (t.cancelled)
                t.error.emplace(ErrorKind::Cancelled, "");
            else if (t.too_large)
                t.error.emplace(ErrorKind::Body,
                                fmt::format("the body is larger than {} bytes", *options.max_body_bytes));
            else if (t.timed_out)
                t.error.emplace(ErrorKind::Timeout, "the reader did not take the body in time");
            else
                t.error = failure_of(code, error_buffer.data(), os_errno, t.head_done, t.request.url);
        } else if (!t.head_done) {
            long status = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            t.status = static_cast<int>(status);
            t.final_headers = std::move(t.headers);
            t.head_done = true;
        }
        t.easy = nullptr;
    }
    // The handle goes back to the idle list before the reader learns that the
    // exchange is over, so that its next request finds the open connection.
    curl_slist_free_all(headers);
    t.core->release(easy);
    {
        std::lock_guard lock(t.mutex);
        t.finished = true;
    }
    t.cv.notify_all();
}

}  // namespace

// --- Response ---

Response::Response(std::shared_ptr<detail::Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&& other) noexcept {
    if (this != &other) {
        cancel();
        transfer_ = std::move(other.transfer_);
    }
    return *this;
}

Response::~Response() { cancel(); }

void Response::cancel() noexcept {
    if (!transfer_) return;
    {
        std::lock_guard lock(transfer_->mutex);
        transfer_->cancelled = true;
    }
    transfer_->cv.notify_all();
}

int Response::status() const { return transfer_->status; }
const HeaderMap& Response::headers() const { return transfer_->final_headers; }

std::string Response::url() const {
    std::lock_guard lock(transfer_->mutex);
    return transfer_->url.empty() ? transfer_->request.url : transfer_->url;
}

std::optional<std::uint64_t> Response::content_length() const {
    const auto value = headers().get("Content-Length");
    if (!value || value->empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : *value) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

std::optional<std::string> Response::read_chunk() {
    auto& t = *transfer_;
    std::unique_lock lock(t.mutex);
    t.cv.wait(lock, [&] { return !t.chunks.empty() || t.finished; });
    if (!t.chunks.empty()) {
        std::string chunk = std::move(t.chunks.front());
        t.chunks.pop_front();
        t.buffered -= chunk.size();
        lock.unlock();
        t.cv.notify_all();
        return chunk;
    }
    if (t.error) throw *t.error;
    return std::nullopt;
}

std::string Response::bytes() {
    std::string out;
    while (auto chunk = read_chunk()) out += *chunk;
    return out;
}

std::string Response::text() {
    const std::string raw = bytes();
    return decode_text(raw, header("Content-Type"));
}

// --- RequestBuilder ---

RequestBuilder::RequestBuilder(std::shared_ptr<detail::ClientCore> core, Method method, std::string url)
    : core_(std::move(core)) {
    request_.method = method;
    request_.url = std::move(url);
    if (auto failure = check_url(request_.url)) request_.failure = std::move(failure);
}

void RequestBuilder::keep_failure(std::string cause) {
    if (!request_.failure) request_.failure.emplace(ErrorKind::Builder, std::move(cause));
}

RequestBuilder& RequestBuilder::header(std::string_view name, std::string_view value) {
    if (!is_valid_header_name(name))
        keep_failure("invalid HTTP header name");
    else if (!is_valid_header_value(value))
        keep_failure("failed to parse header value");
    else
        request_.headers.append(std::string(name), std::string(value));
    return *this;
}

RequestBuilder& RequestBuilder::headers(const HeaderMap& headers) {
    for (const auto& [name, value] : headers) header(name, value);
    return *this;
}

RequestBuilder& RequestBuilder::bearer_auth(std::string_view token) {
    return header("Authorization", std::string("Bearer ") + std::string(token));
}

RequestBuilder& RequestBuilder::body(std::string bytes) {
    request_.body = std::move(bytes);
    return *this;
}

RequestBuilder& RequestBuilder::json(std::string json_text) {
    request_.headers.set("Content-Type", "application/json");
    request_.body = std::move(json_text);
    return *this;
}

RequestBuilder& RequestBuilder::json_from(const std::function<std::string()>& writer) {
    try {
        return json(writer());
    } catch (const std::exception& e) {
        keep_failure(e.what());
    }
    return *this;
}

RequestBuilder& RequestBuilder::timeout(std::chrono::milliseconds limit) {
    request_.timeout = limit;
    return *this;
}

Request RequestBuilder::build() { return std::move(request_); }

Response RequestBuilder::send() { return Client::execute_with(core_, std::move(request_)); }

// --- Client ---

Client::Client(ClientOptions options) : core_(std::make_shared<detail::ClientCore>(std::move(options))) {}

RequestBuilder Client::request(Method method, std::string url) const { return RequestBuilder(core_, method, std::move(url)); }

const ClientOptions& Client::options() const { return core_->options; }

Response Client::execute(Request request) const { return execute_with(core_, std::move(request)); }

Response Client::execute_with(const std::shared_ptr<detail::ClientCore>& core, Request request) {
    if (request.failure) throw *request.failure;
    if (auto failure = check_url(request.url)) throw *failure;
    auto transfer = std::make_shared<Transfer>();
    transfer->core = core;
    const auto limit = request.timeout ? request.timeout : core->options.timeout;
    if (limit) transfer->deadline = Clock::now() + *limit;
    transfer->request = std::move(request);
    runtime::spawn([transfer] { run_transfer(transfer); });
    std::unique_lock lock(transfer->mutex);
    transfer->cv.wait(lock, [&] { return transfer->head_done || transfer->finished; });
    if (!transfer->head_done && transfer->error) throw *transfer->error;
    lock.unlock();
    return Response(std::move(transfer));
}

}  // namespace http
