#include "velto-nimbrel-core/utils/tokens.hpp"

#include "platform/base/files.hpp"
#include "platform/base/utf8.hpp"
#include "platform/log/log.hpp"
#include "velto-nimbrel-core/pipeline/hf/hf.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <vector>

namespace velto_nimbrel_core::utils {
namespace {

constexpr const char* kLogTarget = "velto_nimbrel_core::utils::tokens";

bool is_white_space(char32_t c) {
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680) return true;
    if (c >= 0x2000 && c <= 0x200A) return true;
    return c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::optional<std::string> log_token_not_loaded(const std::string& place) {
    PV_INFO("Could not load token at {:?}, using no HF token.", place);
    return std::nullopt;
}

std::optional<std::string> unicode_env(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr || !base::utf8::is_valid(value)) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> read_token_file(const std::string& path) {
    try {
        std::string content = base::read_file(path);
        if (base::utf8::is_valid(content)) return trim_unicode_space(content);
    } catch (const std::exception&) {
    }
    return log_token_not_loaded(path);
}

}  // namespace

std::string trim_unicode_space(std::string_view text) {
    std::vector<std::pair<std::size_t, char32_t>> chars;  // (start, code point)
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        auto c = base::utf8::decode(text, pos);
        if (!c) {
            ++pos;
            chars.emplace_back(start, 0xFFFD);
            continue;
        }
        chars.emplace_back(start, *c);
    }
    std::size_t first = 0;
    while (first < chars.size() && is_white_space(chars[first].second)) ++first;
    std::size_t last = chars.size();
    while (last > first && is_white_space(chars[last - 1].second)) --last;
    if (first == last) return {};
    const std::size_t begin = chars[first].first;
    const std::size_t end = last < chars.size() ? chars[last].first : text.size();
    return std::string(text.substr(begin, end - begin));
}

std::optional<std::string> resolve_hf_token(const TokenSource& source) {
    struct Visitor {
        std::optional<std::string> operator()(const TokenSource::Literal& s) const {
            return trim_unicode_space(s.value);
        }
        std::optional<std::string> operator()(const TokenSource::EnvironmentVariable& s) const {
            if (auto value = unicode_env(s.name)) return trim_unicode_space(*value);
            return log_token_not_loaded(s.name);
        }
        std::optional<std::string> operator()(const TokenSource::File& s) const { return read_token_file(s.path); }
        std::optional<std::string> operator()(const TokenSource::HubDefault&) const {
            for (const char* name : {"HF_TOKEN", "HF_HUB_TOKEN"})
                if (auto value = unicode_env(name)) return trim_unicode_space(*value);
            return read_token_file((pipeline::hf::hf_home_dir() / "token").string());
        }
        std::optional<std::string> operator()(const TokenSource::NoToken&) const { return std::nullopt; }
    };
    return std::visit(Visitor{}, source.value);
}

std::optional<std::string> hub_client_token(const std::optional<std::string>& token) {
    if (!token || token->empty()) return std::nullopt;
    return token;
}

}  // namespace velto_nimbrel_core::utils
