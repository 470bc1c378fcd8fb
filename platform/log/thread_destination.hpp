#pragma once
// A log destination of one thread's own for a while.
//
//     {
//         logging::ThreadDestination console(config);   // this thread's records go to `config`
//         ...
//     }

#include "platform/log/log.hpp"

namespace logging {

// While it lives, records written on the thread that made it go to its own
// configuration (filters and outputs) instead of the process-wide one;
// captures still see them. Scopes nest; each must end on its own thread.
class ThreadDestination {
public:
    explicit ThreadDestination(Config config);
    ~ThreadDestination();
    ThreadDestination(const ThreadDestination&) = delete;
    ThreadDestination& operator=(const ThreadDestination&) = delete;

private:
    Config config_;
    const Config* previous_;
};

}  // namespace logging
