#pragma once
// A child process for end-to-end tests: started with extra environment
// variables, its output written to files, ended (with its process group)
// when the object goes away.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace webdriver {

using Environment = std::vector<std::pair<std::string, std::string>>;

class Process {
public:
    struct Options {
        std::vector<std::string> argv;  // argv[0] is looked up on PATH when it has no '/'
        Environment env;                // added to (or replacing in) this process's environment
        std::vector<std::string> unset_env;
        std::filesystem::path stdout_file;  // empty: /dev/null
        std::filesystem::path stderr_file;
        std::vector<int> keep_fds;  // descriptors the child inherits
    };
    // Throws std::runtime_error when the program cannot be started.
    explicit Process(Options options);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    // The exit status (128 + signal for a signal) once it ended within `timeout`.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);
    // SIGTERM to the group, then SIGKILL after a grace period; answers the status.
    int terminate(std::chrono::milliseconds grace = std::chrono::seconds(3));
    // What the child wrote to its stdout file so far.
    std::string output() const;

private:
    Options options_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Whether `program` can be found on PATH (or is an executable path).
bool find_program(const std::string& program);

}  // namespace webdriver
