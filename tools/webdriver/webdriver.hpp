#pragma once
// A small WebDriver client for end-to-end tests: starts WebKitWebDriver,
// opens a session that launches the application binary with --automation,
// and drives the application's real window (find, click, read, run script,
// screenshot).
//
//     auto x = webdriver::Xvfb::start(&why);            // skip the test when null
//     auto driver = webdriver::Driver::start(x->env(), &why);
//     auto session = driver->session(binary, {"--automation"}, app_env);
//     session.click(session.find("#greet"));
//     session.wait_for_text("#answer", "Hello, button!");

#include "tools/webdriver/process.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace webdriver {

// A WebDriver error: the command's error code and message.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Session;

class Driver {
public:
    // Null, with the reason in `why`, when WebKitWebDriver is missing or does
    // not answer. `env` reaches the driver and the application it launches.
    static std::unique_ptr<Driver> start(Environment env, std::string* why);
    ~Driver();

    // Launches `binary` with `args` (add "--automation") and opens a session on it.
    Session session(const std::string& binary, const std::vector<std::string>& args);

    int port() const { return port_; }
    // What the driver and the applications it launched wrote to standard output.
    std::string output() const { return process_->output(); }

private:
    Driver() = default;
    std::unique_ptr<Process> process_;
    int port_ = 0;
    std::filesystem::path log_;
};

class Session {
public:
    Session(int port, std::string id);
    ~Session();
    Session(Session&&) noexcept;
    Session(const Session&) = delete;

    const std::string& id() const { return id_; }
    std::string url();
    std::string title();
    // Element ids.
    std::string find(const std::string& css);
    std::optional<std::string> try_find(const std::string& css);
    void click(const std::string& element);
    std::string text(const std::string& element);
    // Runs `script` (a function body) with `args_json` (a JSON array); answers
    // the result as JSON text.
    std::string execute(const std::string& script, const std::string& args_json = "[]");
    // The same for a script that ends by calling its last argument with the result.
    std::string execute_async(const std::string& script, const std::string& args_json = "[]");
    void navigate(const std::string& url);
    // Waits until the element's text is `expected`; false at the timeout.
    bool wait_for_text(const std::string& css, const std::string& expected,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The window as PNG bytes.
    std::string screenshot();
    // Ends the session (and with it the application's window).
    void close();

private:
    int port_;
    std::string id_;
};

// A PNG decoded to RGBA.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
    std::uint32_t pixel(int x, int y) const;  // 0xRRGGBB
    // How many distinct colours the picture has (to tell a blank one).
    std::size_t colour_count() const;
};
Picture decode_png(const std::string& bytes);  // throws std::runtime_error

// Base64 text to bytes.
std::string base64_decode(const std::string& text);

}  // namespace webdriver
