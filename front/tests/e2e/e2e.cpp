#include "front/tests/e2e/e2e.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <sstream>

namespace e2e {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Pictures are the page's own files: nothing is fetched from outside.
#define E2E_SONG(ID, NAME, TYPE)                                                                              \
    R"({"id":)" #ID R"(,"name":")" NAME R"(","provider_type":")" TYPE R"(","provider_id":"p-)" #ID           \
    R"(","provider_url":"https://example.invalid/song/)" #ID R"(","audio_file_status":"idle","claimed":false,)" \
    R"("created_at":"2025-05-01T10:00:00Z","updated_at":"2025-05-01T10:00:00Z","artworks":[]})"

#define E2E_USER                                                                                              \
    R"({"id":42,"email":"maya@example.com","username":"mayap","name":"Maya Putri",)"                         \
    R"("gravatar_url":"/avatar/kelana-8138.png","followers_count":12,"following_count":3,)"                   \
    R"("about":"Cover art for every playlist.","favorite_audio_files":[],"glimmet_balance":1250})"

#define E2E_VOTE(ID, USER, TYPE)                                                                              \
    R"({"id":)" #ID R"(,"user_id":)" #USER R"(,"song_provider_id":3,"vote_type":")" TYPE                     \
    R"(","voter_gravatar":"/avatar/horse-2297.png","created_at":"2025-05-02T10:00:00Z",)"                     \
    R"("updated_at":"2025-05-02T10:00:00Z"})"

}  // namespace

const char* const kBaseTable = R"({"answers": [
  {"method": "POST", "path": "/api/v1/setup-client", "body": {"code": 0, "message": "ok"}},
  {"method": "GET", "path": "/api/v1/carousel", "body": {"code": 0, "message": "ok", "song_providers": [)"
    E2E_SONG(3, "Blue Monday", "spotify") "," E2E_SONG(4, "Dreams", "youtube") R"(]}},
  {"method": "GET", "path": "/api/v1/recently-voted", "body": {"code": 0, "message": "ok", "song_providers": [)"
    E2E_SONG(5, "Hysteria", "spotify") R"(]}},
  {"method": "GET", "path": "/api/v1/top-votes", "body": {"code": 0, "message": "ok", "song_providers": [)"
    E2E_SONG(6, "Starlight", "youtube") R"(]}},
  {"method": "GET", "path": "/api/v1/my-votes", "body": {"code": 0, "message": "ok", "song_providers": [)"
    E2E_SONG(3, "Blue Monday", "spotify") R"(]}},
  {"method": "GET", "path": "/api/v1/song-bridge/*/detail", "body": {"code": 0, "message": "ok", "song_provider": )"
    E2E_SONG(3, "Blue Monday", "spotify") R"(, "votes": [)" E2E_VOTE(1, 7, "up") R"(]}},
  {"method": "POST", "path": "/api/v1/song-bridge/*/vote", "body": {"code": 0, "message": "ok", "song_provider": )"
    E2E_SONG(3, "Blue Monday", "spotify") R"(, "votes": [)" E2E_VOTE(1, 7, "up") "," E2E_VOTE(2, 42, "up") R"(]}},
  {"method": "GET", "path": "/api/v1/search", "body": {"code": 0, "message": "ok", "results": [)"
    E2E_SONG(5, "Hysteria", "spotify") R"(]}},
  {"method": "GET", "path": "/api/v1/favorite-audio-files", "body": {"code": 0, "message": "ok", "audio_files": [
    {"id": 7, "name": "Blue Monday Live", "status": "done", "has_quillmark_results": false,
     "audio_metadata": {"length": {}}}]}},
  {"method": "GET", "path": "/api/v1/profile/*", "body": {"code": 0, "message": "ok", "user": )" E2E_USER R"(}},
  {"method": "POST", "path": "/api/v1/login", "headers": {"Authorization": "Bearer e2e-access-token-42"},
   "body": {"code": 0, "message": "ok", "user": )" E2E_USER R"(}},
  {"method": "DELETE", "path": "/api/v1/logout", "body": {"code": 0, "message": "ok"}}
]})";

const char* const kStoredLogin =
    R"({"login_response": {"access_token": "e2e-access-token-42", "user": )" E2E_USER R"(}})";

webdriver::Xvfb* EndToEnd::display_ = nullptr;
std::string* EndToEnd::skip_reason_ = nullptr;

void EndToEnd::SetUpTestSuite() {
    std::string why;
    display_ = webdriver::Xvfb::start(&why, 1280, 900).release();
    if (!display_) skip_reason_ = new std::string("no virtual display: " + why);
}

void EndToEnd::TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
}

void EndToEnd::SetUp() {
    if (!display_) GTEST_SKIP() << *skip_reason_;
    for (const char* d : {"run", "data", "home"}) fs::create_directories(dir_ / d);
    ::chmod((dir_ / "run").c_str(), 0700);
    backend_.load_table(kBaseTable);
}

void EndToEnd::TearDown() {
    if (session_) session_->close();
    session_.reset();
    driver_.reset();
}

webdriver::Environment EndToEnd::app_env() const {
    auto env = display_->env();
    env.emplace_back("HOME", (dir_ / "home").string());
    env.emplace_back("XDG_DATA_HOME", (dir_ / "home" / ".local" / "share").string());
    env.emplace_back("XDG_CONFIG_HOME", (dir_ / "home" / ".config").string());
    env.emplace_back("XDG_CACHE_HOME", (dir_ / "home" / ".cache").string());
    env.emplace_back("XDG_RUNTIME_DIR", (dir_ / "run").string());
    env.emplace_back("PV_SHELL_DATA_DIR", data_dir().string());
    env.emplace_back("PICTOVA_API_HOST", backend_.host());
    env.emplace_back("PICTOVA_BACKEND_CA_FILE", backend_.ca_file().string());
    env.emplace_back("PICTOVA_CLIENT_SECRET", "e2e-client-secret");
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    return env;
}

void EndToEnd::start(bool signed_in) {
    if (signed_in) pv_testing::write_text(data_dir() / ".pictova.dat", kStoredLogin);
    std::string why;
    driver_ = webdriver::Driver::start(app_env(), &why);
    if (!driver_) GTEST_SKIP() << "WebKitWebDriver cannot start: " << why;
    session_.emplace(driver_->session(PICTOVA_BINARY, {"--automation"}));
    ASSERT_TRUE(pv_testing::eventually(
        [&] {
            return script("var m = document.querySelector('main'); return m ? m.getAttribute('data-state') : null;") ==
                   "\"loaded\"";
        },
        std::chrono::seconds(60)))
        << page_state();
}

std::string EndToEnd::script(const std::string& body) { return session_->execute(body); }

namespace {

// The first element matching the selector whose visible text contains the
// text; null when there is none.
constexpr const char* kFindShowing =
    "var all = document.querySelectorAll(arguments[0]);"
    "for (var i = 0; i < all.length; i++) {"
    "  var e = all[i]; var r = e.getBoundingClientRect();"
    "  var text = (e.innerText || '') + '\\n' + (e.value || '') + '\\n' + (e.textContent || '');"
    "  if ((r.width > 0 || r.height > 0) && text.indexOf(arguments[1]) >= 0) return e;"
    "}"
    "return null;";

}  // namespace

EndToEnd::Showing EndToEnd::showing(const std::string& args) {
    try {
        return session_->execute(kFindShowing, args) != "null" ? Showing::Yes : Showing::No;
    } catch (const webdriver::Error& e) {
        // The page rendered again while it was looked at: look again.
        last_error_ = e.what();
        return Showing::Unknown;
    }
}

bool EndToEnd::see(const std::string& css, const std::string& text, std::chrono::milliseconds timeout) {
    const std::string args = Json::array({css, text}).dump();
    return pv_testing::eventually([&] { return showing(args) == Showing::Yes; }, timeout);
}

bool EndToEnd::gone(const std::string& css, const std::string& text, std::chrono::milliseconds timeout) {
    const std::string args = Json::array({css, text}).dump();
    return pv_testing::eventually([&] { return showing(args) == Showing::No; }, timeout);
}

bool EndToEnd::click(const std::string& css, const std::string& text) {
    const std::string args = Json::array({css, text}).dump();
    last_error_ = "no such element shown";
    // Found afresh on every try: a page that renders again replaces the
    // element (a stale reference), and one that moves (a dialog opening) may
    // refuse the first click. As a user does, it is scrolled out from under
    // the fixed bars first.
    return pv_testing::eventually(
        [&] {
            try {
                const Json v = Json::parse(session_->execute(kFindShowing, args));
                if (!v.is_object() || v.empty()) return false;
                const std::string element = v.begin().value().get<std::string>();
                const std::string ref = Json::array({Json{{"element-6066-11e4-a52e-4f735466cecf", element}}}).dump();
                session_->execute("arguments[0].scrollIntoView({block: 'center', inline: 'center'});", ref);
                session_->click(element);
                return true;
            } catch (const webdriver::Error& e) {
                last_error_ = e.what();
                return false;
            }
        },
        std::chrono::seconds(30));
}

bool EndToEnd::type(const std::string& css, const std::string& text, int nth) {
    const std::string args = Json::array({css, text, nth}).dump();
    if (!pv_testing::eventually(
            [&] { return session_->execute("return document.querySelectorAll(arguments[0]).length > arguments[2];",
                                           args) == "true"; },
            std::chrono::seconds(30)))
        return false;
    // React follows the native value setter and the input event, as with typing.
    return session_->execute(
               "var e = document.querySelectorAll(arguments[0])[arguments[2]]; e.focus();"
               "var proto = e instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;"
               "Object.getOwnPropertyDescriptor(proto, 'value').set.call(e, arguments[1]);"
               "e.dispatchEvent(new Event('input', {bubbles: true}));"
               "return e.value;",
               args) == Json(text).dump();
}

void EndToEnd::go(const std::string& to) {
    session_->execute("history.pushState(null, '', arguments[0]); dispatchEvent(new PopStateEvent('popstate'));",
                      Json::array({to}).dump());
}

void EndToEnd::shot(const std::string& name) {
    // Pictures load on their own time; the shot waits for those in view.
    pv_testing::eventually(
        [&] {
            return script("return Array.from(document.images).every(function (i) {"
                          "  var r = i.getBoundingClientRect();"
                          "  return i.complete || r.top > innerHeight || r.bottom < 0; });") == "true";
        },
        std::chrono::seconds(20));
    // Two animation frames: what changed has been painted.
    session_->execute_async("var done = arguments[arguments.length - 1];"
                            "requestAnimationFrame(function () { requestAnimationFrame(function () { done(true); }); });");
    // A snapshot taken while the web view rebuilds its layers can come out
    // blank: take another.
    std::string png;
    EXPECT_TRUE(pv_testing::eventually(
        [&] {
            png = session_->screenshot();
            return webdriver::decode_png(png).colour_count() > 2;
        },
        std::chrono::seconds(20)))
        << name << ": the screenshot is blank";
    fs::create_directories(E2E_SCREENS_DIR);
    pv_testing::write_text(fs::path(E2E_SCREENS_DIR) / (name + ".png"), png);
}

std::string EndToEnd::invoke(const std::string& command, const std::string& args_json) {
    return Json::parse(session_->execute_async(
                           "var done = arguments[arguments.length - 1];"
                           "window.__SHELL__.invoke(arguments[0], JSON.parse(arguments[1])).then("
                           "  function (v) { done('ok ' + JSON.stringify(v === undefined ? null : v)); },"
                           "  function (e) { done('error ' + JSON.stringify(e)); });",
                           Json::array({command, args_json}).dump()))
        .get<std::string>();
}

std::string EndToEnd::path() {
    return Json::parse(script("return location.pathname + location.search;")).get<std::string>();
}

std::string EndToEnd::page_state() {
    if (!session_) return "no session";
    try {
        return script("var m = document.querySelector('main');"
                      "return location.href + ' [' + (m ? m.getAttribute('data-state') : '-') + '] ' + "
                      "document.body.innerText.slice(0, 600);");
    } catch (const std::exception& e) {
        return std::string("page unreachable: ") + e.what();
    }
}

void EndToEnd::run(const std::vector<Step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        last_error_.clear();
        bool held = true;
        switch (s.action) {
            case See: held = see(s.css, s.text); break;
            case Gone: held = gone(s.css, s.text); break;
            case Click: held = click(s.css, s.text); break;
            case Type: held = type(s.css, s.text, s.nth); break;
            case Go: go(s.text); break;
            case Shot: shot(s.text); break;
        }
        ASSERT_TRUE(held) << "step " << i + 1 << " (" << s.css << " \"" << s.text << "\") did not hold: "
                          << last_error_ << "\n" << page_state() << "\n" << backend_and_log();
    }
}

std::string EndToEnd::backend_and_log() const {
    std::string out = "the backend saw:";
    for (const auto& r : backend_.requests()) out += " " + r.method + " " + r.path + ";";
    if (driver_) {
        const std::string log = driver_->output();
        out += "\nthe program's log ends: " + log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    }
    return out;
}

std::vector<fake_backend::RecordedRequest> EndToEnd::requests(const std::string& method,
                                                               const std::string& path) const {
    std::vector<fake_backend::RecordedRequest> out;
    for (auto& r : backend_.requests())
        if (r.method == method && r.path == path) out.push_back(r);
    return out;
}

bool EndToEnd::wait_requests(const std::string& method, const std::string& path, std::size_t count) {
    return pv_testing::eventually([&] { return requests(method, path).size() >= count; }, std::chrono::seconds(30));
}

}  // namespace e2e
