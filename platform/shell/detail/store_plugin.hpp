#pragma once
// The store plugin's registry of open stores.

#include "platform/shell/detail/core.hpp"

namespace shell::detail {

class StorePluginImpl : public PluginImpl {
public:
    explicit StorePluginImpl(StoreSettings settings) : PluginImpl("store"), settings_(settings) {}
    // The store of `name` (relative to the data folder), created and loaded on
    // the first open. Throws StoreError.
    std::shared_ptr<Store> open(AppCore& app, std::string_view name);
    std::shared_ptr<Store> find(std::string_view name) const;
    bool handle(AppCore& app, std::string_view operation, const Grant& grant, Invocation& call) override;
    void shutdown(AppCore& app) override;

private:
    StoreSettings settings_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Store>, std::less<>> stores_;
};

// Base64 for byte payloads.
std::string base64_encode(std::string_view bytes);
std::string base64_decode(std::string_view text);  // throws base::Error

// Opens a URI with the desktop's default handler (GIO); throws base::Error.
void launch_default_handler(const std::string& uri);
// "file:///..." for an absolute path.
std::string file_uri(const std::string& path);

// Single instance.
std::filesystem::path single_instance_socket(const std::string& identifier);
// Hands `args` and `cwd` to the instance listening on `socket`; false when none listens.
bool forward_to_running_instance(const std::filesystem::path& socket, const std::vector<std::string>& args,
                                 const std::string& cwd);

}  // namespace shell::detail
