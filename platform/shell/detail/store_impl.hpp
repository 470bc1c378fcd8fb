#pragma once
// Store creation, for the store plugin.

#include "platform/shell/store.hpp"

namespace shell {

// A store on `path`, loaded from the file when it holds a JSON object.
std::shared_ptr<Store> make_store(std::string name, std::filesystem::path path, std::chrono::milliseconds delay);

}  // namespace shell
