#include "velto/inference/token.hpp"

#include "platform/log/log.hpp"

namespace velto::inference::token {

namespace {
constexpr std::string_view kLogTarget = "velto::inference::token";
}

std::string select_hf_token(const std::string& build_token) {
    PV_DEBUG("Using build-time HF_TOKEN for Hugging Face authentication.");
    return build_token;
}

}  // namespace velto::inference::token
