#pragma once
// A process-wide table through which an engine can be told to stop from
// outside its request channel, and the signal to worker processes.

#include "platform/runtime/sync.hpp"

#include <cstddef>
#include <map>
#include <optional>

namespace velto_nimbrel_core::engine {

class Engine;

enum class EngineInstruction { Terminate };

// Keyed by an engine's current sequence-id value.
runtime::Mutex<std::map<std::size_t, std::optional<EngineInstruction>>>& engine_instructions();

// True when the table holds Terminate under the engine's key.
bool check_engine_instruction(Engine& engine);

// With NIMBREL_NO_NCCL set, creates and closes the local-socket listener
// "nimbrel_daemon.sock"; otherwise nothing.
void notify_daemon_workers();

}  // namespace velto_nimbrel_core::engine
