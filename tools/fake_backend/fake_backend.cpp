#include "tools/fake_backend/fake_backend.hpp"

#include "platform/http/uri.hpp"

#include "platform/base/error.hpp"
#include "platform/http/server.hpp"
#include "platform/json/json.hpp"
#include "tools/loopback/loopback.hpp"
#include "tools/testing/testing.hpp"

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace fake_backend {

namespace {

struct TableAnswer {
    std::string method;
    std::string path;
    std::int32_t status = 200;
    std::optional<json::Value> body;
    std::optional<std::string> body_text;
    std::string content_type;
    std::map<std::string, std::string> headers;
    std::int64_t delay_ms = 0;
};

struct Table {
    std::vector<TableAnswer> answers;
};

const json::Record<TableAnswer>& json_description(const TableAnswer*) {
    static const json::Record<TableAnswer> r("TableAnswer", {
        json::field("method", &TableAnswer::method),
        json::field("path", &TableAnswer::path),
        json::field("status", &TableAnswer::status).or_default(200),
        json::field("body", &TableAnswer::body),
        json::field("body_text", &TableAnswer::body_text),
        json::field("content_type", &TableAnswer::content_type).or_default("application/json"),
        json::field("headers", &TableAnswer::headers).or_default(),
        json::field("delay_ms", &TableAnswer::delay_ms).or_default(0),
    });
    return r;
}

const json::Record<Table>& json_description(const Table*) {
    static const json::Record<Table> r("Table", {json::field("answers", &Table::answers)});
    return r;
}

std::vector<std::string_view> segments(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) return out;
        start = slash + 1;
    }
}

bool path_matches(std::string_view pattern, std::string_view path) {
    const auto want = segments(pattern);
    const auto got = segments(path);
    if (want.size() != got.size()) return false;
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (want[i] == "*" ? got[i].empty() : want[i] != got[i]) return false;
    }
    return true;
}

json::Value request_value(const RecordedRequest& r) {
    json::Object headers;
    for (const auto& [name, value] : r.headers) headers.append(name, value);
    json::Object o;
    o.set("method", r.method);
    o.set("path", r.path);
    o.set("target", r.target);
    o.set("query", r.query);
    o.set("headers", json::Value(std::move(headers)));
    o.set("body", r.body);
    return json::Value(std::move(o));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> RecordedRequest::query_pairs() const {
    return http::form_pairs(query);
}

std::vector<std::string> RecordedRequest::query_values(std::string_view name) const {
    std::vector<std::string> out;
    for (auto& [n, v] : query_pairs())
        if (n == name) out.push_back(v);
    return out;
}

struct FakeBackend::Impl {
    std::optional<pv_testing::TempDir> own_dir;
    pv_loopback::TestCertificate certificate;
    std::unique_ptr<http::Server> server;

    struct Route {
        std::string method;
        std::string path;
        Answer answer;
    };

    mutable std::mutex mutex;
    std::condition_variable stopping_cv;
    bool stopping = false;
    std::vector<Route> routes;
    std::vector<RecordedRequest> log;

    void handle(const http::ServerRequest& req, http::ServerResponse& res) {
        RecordedRequest recorded;
        recorded.method = req.method;
        recorded.path = req.path;
        recorded.target = req.target;
        recorded.query = req.query;
        recorded.headers = req.headers;
        recorded.body = req.body;
        const std::string raw_path = req.target.substr(0, req.target.find('?'));

        if (req.method == "GET" && raw_path == "/_fake/requests") {
            json::Array all;
            {
                const std::lock_guard<std::mutex> guard(mutex);
                for (const auto& r : log) all.push_back(request_value(r));
            }
            res.set_body(json::write(json::Value(std::move(all))), "application/json");
            return;
        }

        std::optional<Answer> answer;
        {
            const std::lock_guard<std::mutex> guard(mutex);
            log.push_back(std::move(recorded));
            for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
                if ((it->method == "*" || it->method == req.method) && path_matches(it->path, raw_path)) {
                    answer = it->answer;
                    break;
                }
            }
        }
        if (!answer) {
            res.status = 404;
            json::Object body;
            body.set("error_code", 0);
            body.set("message", "no canned answer for " + req.method + " " + raw_path);
            res.set_body(json::write(json::Value(std::move(body))), "application/json");
            return;
        }
        if (answer->delay.count() > 0) {
            std::unique_lock<std::mutex> lock(mutex);
            stopping_cv.wait_for(lock, answer->delay, [&] { return stopping; });
        }
        res.status = answer->status;
        for (const auto& [name, value] : answer->headers) res.headers.append(name, value);
        res.set_body(std::move(answer->body), std::move(answer->content_type));
    }
};

FakeBackend::FakeBackend(Options options) : impl_(std::make_unique<Impl>()) {
    std::filesystem::path dir;
    if (options.certificate_dir) {
        dir = *options.certificate_dir;
        std::filesystem::create_directories(dir);
    } else {
        impl_->own_dir.emplace();
        dir = impl_->own_dir->path();
    }
    impl_->certificate = pv_loopback::make_test_certificate(dir);
    impl_->server = std::make_unique<http::Server>(pv_loopback::tls_server_options(impl_->certificate));
    Impl* impl = impl_.get();
    impl_->server->route("*", ".*", [impl](const http::ServerRequest& req, http::ServerResponse& res) {
        impl->handle(req, res);
    });
    impl_->server->bind(options.port);
    impl_->server->start();
}

FakeBackend::~FakeBackend() {
    {
        const std::lock_guard<std::mutex> guard(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->stopping_cv.notify_all();
    impl_->server->stop();
}

void FakeBackend::answer(std::string method, std::string path, Answer answer) {
    const std::lock_guard<std::mutex> guard(impl_->mutex);
    auto& routes = impl_->routes;
    for (auto& r : routes) {
        if (r.method == method && r.path == path) {
            r.answer = std::move(answer);
            return;
        }
    }
    routes.push_back({std::move(method), std::move(path), std::move(answer)});
}

void FakeBackend::load_table(std::string_view table) {
    Table t;
    try {
        t = json::read<Table>(table);
    } catch (const json::Error& e) {
        throw base::Error(std::string("fake backend table: ") + e.what());
    }
    for (auto& a : t.answers) {
        Answer answer;
        answer.status = a.status;
        if (a.body_text) answer.body = std::move(*a.body_text);
        else if (a.body) answer.body = json::write(*a.body);
        answer.content_type = std::move(a.content_type);
        for (auto& [name, value] : a.headers) answer.headers.append(name, value);
        answer.delay = std::chrono::milliseconds(a.delay_ms);
        this->answer(std::move(a.method), std::move(a.path), std::move(answer));
    }
}

void FakeBackend::load_table_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw base::Error("fake backend table: cannot open " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    load_table(text.str());
}

void FakeBackend::clear_answers() {
    const std::lock_guard<std::mutex> guard(impl_->mutex);
    impl_->routes.clear();
}

std::string FakeBackend::host() const { return "127.0.0.1:" + std::to_string(port()); }
std::uint16_t FakeBackend::port() const { return impl_->server->port(); }
std::string FakeBackend::url(std::string_view path) const { return impl_->server->url(path); }
std::filesystem::path FakeBackend::ca_file() const { return impl_->certificate.certificate; }

std::vector<RecordedRequest> FakeBackend::requests() const {
    const std::lock_guard<std::mutex> guard(impl_->mutex);
    return impl_->log;
}

std::optional<RecordedRequest> FakeBackend::last_request() const {
    const std::lock_guard<std::mutex> guard(impl_->mutex);
    if (impl_->log.empty()) return std::nullopt;
    return impl_->log.back();
}

void FakeBackend::clear_requests() {
    const std::lock_guard<std::mutex> guard(impl_->mutex);
    impl_->log.clear();
}

}  // namespace fake_backend
