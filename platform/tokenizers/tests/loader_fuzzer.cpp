// Feeds arbitrary bytes to the tokenizer.json reader; a file that loads is
// then used, so odd settings meet real text.

#include "platform/base/error.hpp"
#include "platform/tokenizers/tokenizer.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        auto t = tokenizers::Tokenizer::from_json(text);
        for (std::string_view sample : {"Hello world, it's 2024!", "  \t\n日本語 e\u0301 \xF0\x9F\x8D\x95", ""}) {
            auto e = t.encode(sample, true);
            t.decode(e.ids, false);
            t.decode(e.ids, true);
        }
        t.to_json(true);
    } catch (const base::Error&) {
    }
    return 0;
}
