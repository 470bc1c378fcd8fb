#pragma once
// Shared helpers of the size-estimate tests: configuration texts with
// fields replaced, and the parameter records.

#include "platform/base/error.hpp"
#include "platform/json/json.hpp"
#include "velto-nimbrel-core/device_map/auto_params.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace velto_nimbrel_core::loader_tests {

// `text` with each dotted path ("text_config.hidden_size") set to its value;
// a null value removes the member.
inline std::string patched(const std::string& text, const std::vector<std::pair<std::string, json::Value>>& edits) {
    json::Value root = json::parse(text);
    for (const auto& [path, value] : edits) {
        json::Value* at = &root;
        std::string rest = path;
        for (std::size_t dot; (dot = rest.find('.')) != std::string::npos; rest = rest.substr(dot + 1))
            at = &(*at)[rest.substr(0, dot)];
        if (value.is_null()) at->as_object().erase(rest);
        else (*at)[rest] = value;
    }
    return json::write(root);
}

inline device_map::AutoDeviceMapParams text_params(std::uint64_t seq, std::uint64_t batch) {
    return {device_map::AutoTextParams{seq, batch}};
}
inline device_map::AutoDeviceMapParams mm_params(std::uint64_t seq, std::uint64_t batch, std::uint64_t images,
                                                 std::pair<std::uint64_t, std::uint64_t> shape = {1024, 1024}) {
    return {device_map::AutoMultimodalParams{seq, batch, images, shape}};
}

inline std::string error_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const base::Error& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace velto_nimbrel_core::loader_tests
