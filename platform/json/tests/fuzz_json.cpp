// Random bytes into the text, stream and tree entries: no crash, no hang, no
// read past the input; and what parses writes back to the same tree.

#include "platform/json/tests/fixture.hpp"

#include "platform/base/error.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

// Chunks of sizes taken from the input itself, so that tokens straddle chunk ends.
class ChunkSource final : public json::detail::ByteSource {
public:
    ChunkSource(std::string_view bytes, std::size_t step) : bytes_(bytes), step_(step) {}
    std::size_t read(unsigned char* buf, std::size_t cap) override {
        std::size_t n = std::min({step_, cap, bytes_.size() - pos_});
        std::copy_n(bytes_.data() + pos_, n, buf);
        pos_ += n;
        step_ = step_ % 7 + 1;
        return n;
    }

private:
    std::string_view bytes_;
    std::size_t pos_ = 0;
    std::size_t step_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto kind = json::kind<fixture::Rec>();
    std::string text_outcome;
    try {
        json::write(kind, json::read(kind, input));
    } catch (const json::Error& e) {
        text_outcome = e.message();
    }
    std::string stream_outcome;
    try {
        ChunkSource source(input, size % 5 + 1);
        json::Reader in(source);
        fixture::Rec out;
        in.read(kind, out);
        in.finish();
    } catch (const json::Error& e) {
        stream_outcome = e.message();
    }
    // Text and stream reading differ in positions only.
    if (text_outcome != stream_outcome) __builtin_trap();
    try {
        const json::Value v = json::parse(input);
        if (json::parse(json::write(v)) != v) __builtin_trap();
        try {
            json::from_value(kind, v);
        } catch (const json::Error&) {
        }
    } catch (const json::Error&) {
    }
    return 0;
}
