#include "platform/constraint/fuzz/fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constraint::fuzz::exercise(constraint::GrammarSet::regex(std::string(reinterpret_cast<const char*>(data), size)));
    return 0;
}
