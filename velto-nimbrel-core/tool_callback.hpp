#pragma once
// A tool the engine can run for a model: its definition and its callback.

#include "velto-nimbrel-core/tools/tool.hpp"

#include <memory>
#include <string>

namespace velto_nimbrel_core {

// One call as the model wrote it: the registered name and the arguments text.
struct FunctionCall {
    std::string name;
    std::string arguments;
};

// Runs a call and gives its text; throws base::Error with one message. Any
// number of calls may run on one callback at once.
class ToolCallback {
public:
    virtual ~ToolCallback() = default;
    virtual std::string call(const FunctionCall& call) const = 0;
};

struct RegisteredTool {
    tools::Tool tool;
    std::shared_ptr<const ToolCallback> callback;
};

}  // namespace velto_nimbrel_core
