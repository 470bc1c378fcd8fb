// Small desktop services: the default handler for a URI, file URIs, base64.

#include "platform/shell/detail/store_plugin.hpp"

#include <gio/gio.h>

namespace shell::detail {

void launch_default_handler(const std::string& uri) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        std::string reason = error ? error->message : "no handler";
        if (error) g_error_free(error);
        base::fail("cannot open {}: {}", uri, reason);
    }
}

std::string file_uri(const std::string& path) {
    GError* error = nullptr;
    char* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (!uri) {
        std::string reason = error ? error->message : "not an absolute path";
        if (error) g_error_free(error);
        base::fail("{}: {}", path, reason);
    }
    std::string out(uri);
    g_free(uri);
    return out;
}

std::string base64_encode(std::string_view bytes) {
    gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string out(text);
    g_free(text);
    return out;
}

std::string base64_decode(std::string_view text) {
    for (char c : text)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '='))
            base::fail("the payload is not base64");
    std::string copy(text);
    gsize len = 0;
    guchar* data = g_base64_decode(copy.c_str(), &len);
    std::string out(reinterpret_cast<char*>(data), len);
    g_free(data);
    return out;
}

}  // namespace shell::detail
