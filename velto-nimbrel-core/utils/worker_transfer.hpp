#pragma once
// The message that tells an engine process that it runs as a worker of a
// multi-process set-up: the JSON text of the environment variable
// `__NIMBREL_DAEMON_INTERNAL`, a tagged union with the single variant "Init".

#include "platform/json/json.hpp"

#include <array>
#include <cstdint>

namespace velto_nimbrel_core::utils {

struct WorkerTransferData {
    // The only variant, Init.
    std::array<std::int8_t, 128> id{};
    std::uint64_t worker_rank = 0;
};
// {"Init": {"id": [...128 integers...], "worker_rank": N}} or the content as
// the array [id, worker_rank].
json::Kind<WorkerTransferData> json_description(const WorkerTransferData*);

}  // namespace velto_nimbrel_core::utils
