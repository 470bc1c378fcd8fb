#pragma once
// A server run as a child process, one line of compact JSON per message on
// its standard input and output. A reader thread pairs replies with requests
// by id; standard error is read and dropped so a chatty child never stalls.

#include "velto-nimbrel-mcp/messages.hpp"
#include "velto-nimbrel-mcp/transport.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velto_nimbrel_mcp {

class ProcessTransport final : public McpTransport {
public:
    // Starts the child (no shell); throws base::Error with the system's reason.
    static std::shared_ptr<ProcessTransport> create(const std::string& command, const std::vector<std::string>& args,
                                                    const std::optional<std::string>& work_dir,
                                                    const std::optional<std::map<std::string, std::string>>& env);
    // Ends the child.
    ~ProcessTransport() override;

    json::Value send_request(const std::string& method, json::Value params, Deadline deadline = {}) override;
    void ping() override;
    // Kills the child and waits for it; a second close returns at once.
    void close() override;
    void send_notification() override;

    int pid() const;

    struct Shared;

private:
    explicit ProcessTransport(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    void write_line(const std::string& line);

    std::shared_ptr<Shared> shared_;
    RequestCounter request_counter_ = velto_nimbrel_mcp::request_counter();
    std::mutex stdin_;
    std::mutex child_;
};

}  // namespace velto_nimbrel_mcp
