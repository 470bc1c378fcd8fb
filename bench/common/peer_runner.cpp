#include "bench/common/peer_runner.hpp"

#include "platform/runtime/parallel.hpp"

#include <nlohmann/json.hpp>

#include <immintrin.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

extern char** environ;

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

ChildResult run_child(const std::vector<std::string>& args, const std::vector<std::string>& env_add) {
    ChildResult r;
    char tmpl[] = "/tmp/bench_child_XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd < 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fd, 1);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
    for (const auto& e : env_add) env_strings.push_back(e);
    std::vector<char*> cargs, cenv;
    std::vector<std::string> a = args;
    for (auto& s : a) cargs.push_back(s.data());
    cargs.push_back(nullptr);
    for (auto& s : env_strings) cenv.push_back(s.data());
    cenv.push_back(nullptr);
    pid_t pid = 0;
    const auto start = Clock::now();
    const int rc = posix_spawn(&pid, cargs[0], &fa, nullptr, cargs.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(fd);
    if (rc == 0) {
        int status = 0;
        struct rusage ru {};
        ::wait4(pid, &status, 0, &ru);
        r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        r.peak_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;
    }
    r.seconds = seconds_since(start);
    std::ifstream f(tmpl);
    std::stringstream ss;
    ss << f.rdbuf();
    r.out = ss.str();
    ::unlink(tmpl);
    return r;
}

std::string command_output(const std::string& command) {
    FILE* p = ::popen(command.c_str(), "r");
    std::string out;
    char buf[4096];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    if (p) ::pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

double read_bandwidth() {
    std::vector<float> data((std::size_t{1} << 30) / sizeof(float), 1.f);
    auto& pool = runtime::parallel_pool();
    const std::size_t n = data.size();
    const std::size_t chunk = std::max<std::size_t>(1 << 16, n / (pool.threads() * 8)) / 32 * 32;
    const std::size_t chunks = (n + chunk - 1) / chunk;
    std::vector<float> sums(chunks);
    double best = 0;
    for (int rep = 0; rep < 6; ++rep) {
        const auto t = Clock::now();
        pool.for_ranges(chunks, 1, [&](std::size_t s, std::size_t e) {
            for (std::size_t c = s; c < e; ++c) {
                const float* p = data.data() + c * chunk;
                const std::size_t len = std::min(chunk, n - c * chunk);
                __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
                for (std::size_t i = 0; i + 32 <= len; i += 32) {
                    a0 = _mm256_add_ps(a0, _mm256_loadu_ps(p + i));
                    a1 = _mm256_add_ps(a1, _mm256_loadu_ps(p + i + 8));
                    a2 = _mm256_add_ps(a2, _mm256_loadu_ps(p + i + 16));
                    a3 = _mm256_add_ps(a3, _mm256_loadu_ps(p + i + 24));
                }
                alignas(32) float lanes[8];
                _mm256_store_ps(lanes, _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
                float s2 = 0;
                for (float v : lanes) s2 += v;
                sums[c] = s2;
            }
        });
        best = std::max(best, static_cast<double>(n * sizeof(float)) / seconds_since(t) / 1e9);
    }
    volatile float sink = sums[0];
    (void)sink;
    return best;
}

LlamaBenchFigures run_llama_bench(const std::string& tool, const std::string& model, std::size_t threads,
                                  std::size_t prompt, std::size_t generated, std::size_t repeat,
                                  const std::vector<std::string>& env_add) {
    const ChildResult r = run_child({tool, "-m", model, "-t", std::to_string(threads), "-p", std::to_string(prompt),
                                     "-n", std::to_string(generated), "-r", std::to_string(repeat), "-o", "json"},
                                    env_add);
    LlamaBenchFigures f;
    f.out = r.out;
    f.peak_mb = r.peak_mb;
    const auto open = r.out.find('[');
    if (!r.ok || open == std::string::npos) return f;
    const auto j = nlohmann::json::parse(r.out.substr(open), nullptr, false);
    if (!j.is_array()) return f;
    for (const auto& test : j) {
        if (test.value("n_prompt", 0) > 0 && test.value("n_gen", 0) == 0) f.pp_tps = test.value("avg_ts", 0.0);
        if (test.value("n_gen", 0) > 0 && test.value("n_prompt", 0) == 0) f.tg_tps = test.value("avg_ts", 0.0);
    }
    return f;
}

}  // namespace bench
