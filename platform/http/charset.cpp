#include "platform/http/charset.hpp"

#include "platform/base/strings.hpp"
#include "platform/base/utf8.hpp"
#include "platform/http/headers.hpp"

#include <iconv.h>

#include <array>
#include <cerrno>

namespace http {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

std::string decode_utf16(std::string_view bytes, bool little_endian) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    auto unit = [&](std::size_t at) -> char16_t {
        const auto a = static_cast<unsigned char>(bytes[at]);
        const auto b = static_cast<unsigned char>(bytes[at + 1]);
        return static_cast<char16_t>(little_endian ? (a | (b << 8)) : ((a << 8) | b));
    };
    while (i + 1 < bytes.size()) {
        const char16_t u = unit(i);
        i += 2;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < bytes.size()) {
                const char16_t low = unit(i);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    i += 2;
                    base::utf8::append(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(low) - 0xDC00));
                    continue;
                }
            }
            base::utf8::append(out, kReplacement);
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            base::utf8::append(out, kReplacement);
        } else {
            base::utf8::append(out, u);
        }
    }
    if (i < bytes.size()) base::utf8::append(out, kReplacement);  // a lone trailing byte
    return out;
}

// windows-1252 as browsers decode it (also for the labels iso-8859-1 and
// us-ascii); the five unassigned bytes map to the C1 controls.
std::string decode_windows_1252(std::string_view bytes) {
    static constexpr std::array<char16_t, 32> kHigh = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0xA0) {
            base::utf8::append(out, kHigh[c - 0x80]);
        } else {
            base::utf8::append(out, c);
        }
    }
    return out;
}

std::optional<std::string> decode_with_iconv(std::string_view bytes, const std::string& label) {
    iconv_t cd = ::iconv_open("UTF-8", label.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    std::array<char, 4096> buffer;
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
        char* dst = buffer.data();
        std::size_t dst_left = buffer.size();
        const std::size_t r = ::iconv(cd, &in, &in_left, &dst, &dst_left);
        out.append(buffer.data(), buffer.size() - dst_left);
        if (r != static_cast<std::size_t>(-1)) continue;
        if (errno == E2BIG) continue;
        base::utf8::append(out, kReplacement);
        if (errno == EINVAL) break;  // incomplete sequence at the end
        ++in;
        --in_left;
        ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    ::iconv_close(cd);
    return out;
}

}  // namespace

std::string decode_with_label(std::string_view bytes, std::string_view label) {
    const std::string name = base::to_lower_ascii(base::trim(label));
    if (name == "utf-8" || name == "utf8" || name == "unicode-1-1-utf-8" || name.empty())
        return base::utf8::to_valid_lossy(bytes);
    if (name == "utf-16le" || name == "utf-16") return decode_utf16(bytes, true);
    if (name == "utf-16be") return decode_utf16(bytes, false);
    if (name == "iso-8859-1" || name == "latin1" || name == "l1" || name == "iso8859-1" || name == "us-ascii" ||
        name == "ascii" || name == "windows-1252" || name == "cp1252" || name == "x-cp1252")
        return decode_windows_1252(bytes);
    if (auto decoded = decode_with_iconv(bytes, name)) return std::move(*decoded);
    return base::utf8::to_valid_lossy(bytes);
}

std::string decode_text(std::string_view bytes, std::optional<std::string_view> content_type) {
    if (bytes.starts_with("\xEF\xBB\xBF")) return base::utf8::to_valid_lossy(bytes.substr(3));
    if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), true);
    if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), false);
    if (content_type) {
        if (auto charset = header_parameter(*content_type, "charset")) return decode_with_label(bytes, *charset);
    }
    return base::utf8::to_valid_lossy(bytes);
}

}  // namespace http
