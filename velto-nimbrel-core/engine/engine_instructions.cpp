#include "velto-nimbrel-core/engine/engine_instructions.hpp"

#include "velto-nimbrel-core/engine/engine.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace velto_nimbrel_core::engine {

runtime::Mutex<std::map<std::size_t, std::optional<EngineInstruction>>>& engine_instructions() {
    static auto* table = new runtime::Mutex<std::map<std::size_t, std::optional<EngineInstruction>>>();
    return *table;
}

bool check_engine_instruction(Engine& engine) {
    auto table = engine_instructions().lock();
    const std::size_t key = engine.instruction_key();
    auto it = table->find(key);
    return it != table->end() && it->second == EngineInstruction::Terminate;
}

void notify_daemon_workers() {
    if (std::getenv("NIMBREL_NO_NCCL") == nullptr) return;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The abstract namespace: a leading zero byte, then the name.
    static constexpr char kName[] = "nimbrel_daemon.sock";
    std::memcpy(addr.sun_path + 1, kName, sizeof(kName) - 1);
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + sizeof(kName) - 1);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) ::listen(fd, 1);
    ::close(fd);
}

}  // namespace velto_nimbrel_core::engine
