#include "velto-nimbrel-core/utils/byte_table.hpp"

#include "platform/tokenizers/byte_level.hpp"

namespace velto_nimbrel_core::utils {

std::string tiktoken_byte_table(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char b : bytes) out += tokenizers::byte_level_char(static_cast<unsigned char>(b));
    return out;
}

}  // namespace velto_nimbrel_core::utils
