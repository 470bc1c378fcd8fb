#pragma once
// One tiny greedy completion ("hello", one token) sent to a new engine and
// waited for on the calling thread; only the log tells how it went:
//   "Beginning dummy run.", then "Dummy run completed in 0.25s." or "Dummy run failed!".

#include "velto-nimbrel-core/request.hpp"

namespace velto_nimbrel_core::engine {

// The request the dummy run sends, answering on `response_channel`.
GenerationRequest dummy_request(ResponseSender response_channel);

// Blocks until the engine answers or drops the request. Never call it on an
// engine thread.
void dummy_run(RequestSender sender);

}  // namespace velto_nimbrel_core::engine
