// Fuzzes compiling and rendering arbitrary template source: any input must end
// in output or a jinja::Error, within the limits, never a crash.

#include "platform/jinja/jinja.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    jinja::Options options;
    options.trim_blocks = (data[0] & 1) != 0;
    options.lstrip_blocks = (data[0] & 2) != 0;
    options.limits.max_loop_iterations = 5'000;
    options.limits.max_recursion_depth = 20;
    options.limits.max_output_bytes = 1 << 16;
    std::string_view source(reinterpret_cast<const char*>(data) + 1, size - 1);
    static const jinja::Value context = jinja::from_json_text(
        R"({"messages": [{"role": "user", "content": "hi"}, {"role": "assistant", "content": [{"type": "text"}]}],
            "tools": [{"type": "function", "function": {"name": "f", "parameters": {}}}],
            "add_generation_prompt": true, "bos_token": "<s>", "n": null})");
    try {
        jinja::Template t = jinja::Environment(options).compile(source, "fuzz");
        (void)t.render(context);
    } catch (const jinja::Error&) {
    }
    return 0;
}
