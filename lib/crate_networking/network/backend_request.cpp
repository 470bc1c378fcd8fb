#include "lib/crate_networking/network/backend_request.hpp"

#include "lib/crate_networking/network/shared.hpp"

#include "platform/base/error.hpp"
#include "platform/log/log.hpp"

namespace crate_networking::network {

std::string send_request(const BackendSettings& settings, const BackendRequest& request) {
    if (!request.answer) base::panic("backend request without an answer writer");
    if (!request.log.empty()) PV_LOG(logging::Level::Debug, request.log_target, "{}", request.log);
    const http::Client client = shared::new_client(settings);
    std::string url = build_request_url_with_query(settings, request.path, request.query);
    if (!request.placeholder.empty()) url = replace_placeholder(std::move(url), request.placeholder, request.segment);
    http::RequestBuilder builder = client.request(request.method, std::move(url));
    if (request.body) builder.json(*request.body);
    if (request.bearer) builder.bearer_auth(*request.bearer);
    std::string answer;
    shared::send_and_decode_with(std::move(builder), [&](std::string_view text) { answer = request.answer(text); });
    return answer;
}

}  // namespace crate_networking::network
