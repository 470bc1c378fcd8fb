#include "velto-nimbrel-mcp/process_transport.hpp"

#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "platform/runtime/process.hpp"

#include <thread>

namespace velto_nimbrel_mcp {

struct ProcessTransport::Shared {
    explicit Shared(runtime::Process p) : process(std::move(p)) {}
    runtime::Process process;
    ReplyRouter router;
};

namespace {

// What the JSON reader says about a stream that ended before any value.
std::string end_of_input_message() {
    try {
        json::parse("");
    } catch (const base::Error& e) {
        return e.what();
    }
    return "EOF while parsing a value";
}

void take_line(ReplyRouter& router, std::string& line) {
    try {
        router.deliver(json::parse(line));
    } catch (const base::Error&) {
        // Not JSON: no request can claim it.
    }
    line.clear();
}

void read_replies(std::shared_ptr<ProcessTransport::Shared> shared) {
    std::string line;
    try {
        for (;;) {
            const std::string chunk = shared->process.read_stdout(8192);
            if (chunk.empty()) break;
            std::size_t start = 0;
            for (std::size_t nl; (nl = chunk.find('\n', start)) != std::string::npos; start = nl + 1) {
                line.append(chunk, start, nl - start);
                take_line(shared->router, line);
            }
            line.append(chunk, start);
            if (line.size() > kMaxMessageBytes) {
                shared->router.end("MCP server sent a line longer than " + std::to_string(kMaxMessageBytes) + " bytes");
                shared->process.kill();
                return;
            }
        }
        if (!line.empty()) take_line(shared->router, line);
        shared->router.end(end_of_input_message());
    } catch (const std::exception& e) {
        shared->router.end(e.what());
    }
}

void drain_stderr(std::shared_ptr<ProcessTransport::Shared> shared) {
    try {
        while (!shared->process.read_stderr(8192).empty()) {
        }
    } catch (const std::exception&) {
    }
}

}  // namespace

std::shared_ptr<ProcessTransport> ProcessTransport::create(const std::string& command,
                                                           const std::vector<std::string>& args,
                                                           const std::optional<std::string>& work_dir,
                                                           const std::optional<std::map<std::string, std::string>>& env) {
    runtime::ProcessOptions options{.program = command, .args = args, .work_dir = work_dir, .env = env.value_or(std::map<std::string, std::string>{})};
    auto shared = std::make_shared<Shared>(runtime::Process::spawn(options));
    std::thread(read_replies, shared).detach();
    std::thread(drain_stderr, shared).detach();
    return std::shared_ptr<ProcessTransport>(new ProcessTransport(std::move(shared)));
}

ProcessTransport::~ProcessTransport() {
    try {
        close();
    } catch (...) {
    }
}

int ProcessTransport::pid() const { return shared_->process.pid(); }

void ProcessTransport::write_line(const std::string& line) {
    std::lock_guard lock(stdin_);
    shared_->process.write_all(line);
}

json::Value ProcessTransport::send_request(const std::string& method, json::Value params, Deadline deadline) {
    auto [id, request] = build_request(request_counter_, method, std::move(params));
    std::string text;
    text.reserve(128);
    text = json::write(request);
    text.push_back('\n');
    shared_->router.expect(id);
    try {
        write_line(text);
    } catch (...) {
        shared_->router.forget(id);
        throw;
    }
    return check_rpc_response(shared_->router.wait(id, deadline));
}

void ProcessTransport::ping() { send_request("ping", json::Value()); }

void ProcessTransport::close() {
    std::lock_guard lock(child_);
    shared_->process.kill();
    shared_->process.wait();
}

void ProcessTransport::send_notification() { write_line(json::write(initialized_notification()) + "\n"); }

}  // namespace velto_nimbrel_mcp
