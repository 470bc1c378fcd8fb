// Prints one JSON line per case:
//   first_paint_small_page: from starting the application process to the
//     test page's second animation frame in its window (Xvfb), median of runs;
//   invoke_headless: one synchronous command through the dispatcher;
//   serve_asset: one request of the application's origin (decompression);
//   store_set: one store write (the automatic save is deferred).

#include "platform/shell/app.hpp"
#include "platform/shell/store.hpp"
#include "shell_test_assets.hpp"
#include "tools/webdriver/xvfb.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void first_paint(const fs::path& dir) {
    std::string why;
    auto display = webdriver::Xvfb::start(&why);
    if (!display) {
        fmt::print("{{\"case\":\"first_paint_small_page\",\"skipped\":\"{}\"}}\n", why);
        return;
    }
    auto env = display->env();
    env.emplace_back("PV_SHELL_DATA_DIR", (dir / "data").string());
    env.emplace_back("XDG_RUNTIME_DIR", (dir / "run").string());
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
    std::vector<double> wall, reported;
    const int runs = 7;
    for (int i = 0; i < runs; ++i) {
        const fs::path out = dir / ("paint" + std::to_string(i) + ".out");
        auto start = Clock::now();
        webdriver::Process app({.argv = {SHELL_TEST_APP, "--first-paint"}, .env = env, .unset_env = {"WAYLAND_DISPLAY"},
                                .stdout_file = out, .stderr_file = {}, .keep_fds = {}});
        std::string text;
        while (Clock::now() - start < std::chrono::seconds(60)) {
            text = app.output();
            if (text.find("first_paint ") != std::string::npos && text.back() == '\n') break;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        auto ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        auto at = text.find("first_paint ");
        if (at == std::string::npos) {
            fmt::print("{{\"case\":\"first_paint_small_page\",\"error\":\"no first paint within 60 s\"}}\n");
            return;
        }
        wall.push_back(ms);
        reported.push_back(std::atof(text.c_str() + at + 12));
        app.wait_for(std::chrono::seconds(10));
    }
    fmt::print("{{\"case\":\"first_paint_small_page\",\"runs\":{},\"median_ms\":{:.1f},\"min_ms\":{:.1f},"
               "\"in_process_median_ms\":{:.1f}}}\n",
               runs, median(wall), *std::min_element(wall.begin(), wall.end()), median(reported));
}

template <typename F>
double ns_per_op(int n, F&& f) {
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) f(i);
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
}

void headless_cases(const fs::path& dir) {
    ::setenv("PV_SHELL_DATA_DIR", (dir / "headless").c_str(), 1);
    shell::Context ctx;
    ctx.product_name = "Bench";
    ctx.version = "1.0.0";
    ctx.identifier = "ai.pictova.ShellBench";
    ctx.assets = &shell_test::assets();
    ctx.windows.push_back({});
    shell::Builder builder;
    builder.plugin(shell::store_plugin({.autosave_delay = std::chrono::hours(1)}));
    builder.invoke_handler([](shell::Invocation&& call) {
        shell::Args args(call);
        call.resolve(shell::json_string(args.string("name")));
        return true;
    });
    shell::RunOptions options;
    options.mode = shell::RunMode::Headless;
    auto app = builder.build(ctx, options);
    app.start();
    auto h = app.handle();
    const int n = 20000;
    double invoke = ns_per_op(n, [&](int) { h.invoke({}, "greet", R"({"name":"bench"})"); });
    fmt::print("{{\"case\":\"invoke_headless\",\"ops\":{},\"ns_per_op\":{:.0f}}}\n", n, invoke);
    double serve = ns_per_op(2000, [&](int) { h.fetch("app://localhost/app.js"); });
    fmt::print("{{\"case\":\"serve_asset\",\"path\":\"/app.js\",\"ops\":2000,\"ns_per_op\":{:.0f}}}\n", serve);
    auto store = h.store(".bench.dat");
    double set = ns_per_op(n, [&](int i) { store->set("key" + std::to_string(i % 100), R"({"a":[1,2,3]})"); });
    fmt::print("{{\"case\":\"store_set\",\"ops\":{},\"ns_per_op\":{:.0f}}}\n", n, set);
    store->clear();
}

}  // namespace

int main() {
    char dir_template[] = "/tmp/pv-bench-shell-XXXXXX";
    if (!::mkdtemp(dir_template)) return 1;
    const fs::path dir = dir_template;
    first_paint(dir);
    headless_cases(dir);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
