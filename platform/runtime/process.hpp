#pragma once
// A child process with its three standard streams on pipes. The program is
// found on PATH; its arguments are passed as given, no shell in between.
//
//     runtime::ProcessOptions options{.program = "python3", .args = {"server.py"}};
//     runtime::Process child = runtime::Process::spawn(options);
//     child.write_all("hello\n");
//     std::string bytes = child.read_stdout(4096);   // empty at end of stream
//     child.kill();
//     child.wait();

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runtime {

struct ProcessOptions {
    std::string program{};
    std::vector<std::string> args{};
    std::optional<std::string> work_dir{};
    // Set on top of the inherited environment.
    std::map<std::string, std::string> env{};
};

class Process {
public:
    // Throws base::Error with the system's reason when it cannot be started.
    static Process spawn(const ProcessOptions& options);

    Process(Process&& other) noexcept;
    Process& operator=(Process&&) = delete;
    Process(const Process&) = delete;
    // Kills the child and reaps it when it still runs.
    ~Process();

    int pid() const { return pid_; }
    // Writes every byte to standard input; throws base::Error with the system's reason.
    void write_all(std::string_view bytes);
    // Up to `max` bytes of standard output or error; empty at end of stream.
    std::string read_stdout(std::size_t max);
    std::string read_stderr(std::size_t max);
    void close_stdin();
    // Sends SIGKILL unless the child was already reaped.
    void kill();
    // Waits for the child to end; its exit status as waitpid gives it. Safe
    // to call again and from several threads.
    int wait();

private:
    Process() = default;
    static std::string read_fd(int fd, std::size_t max);

    int pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
    std::mutex wait_mutex_;
    bool reaped_ = false;
    int status_ = 0;
};

}  // namespace runtime
