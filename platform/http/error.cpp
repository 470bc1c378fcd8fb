#include "platform/http/error.hpp"

namespace http {

std::string_view error_kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Builder: return "builder error";
        case ErrorKind::Connect: return "error trying to connect";
        case ErrorKind::Tls: return "TLS error";
        case ErrorKind::Timeout: return "operation timed out";
        case ErrorKind::Request: return "error sending request";
        case ErrorKind::Redirect: return "error following redirect";
        case ErrorKind::Body: return "error reading response body";
        case ErrorKind::Decode: return "error decoding response body";
        case ErrorKind::Cancelled: return "request cancelled";
    }
    return "error";
}

Error::Error(ErrorKind kind, std::string cause)
    : base::Error(cause.empty() ? std::string(error_kind_name(kind))
                                : std::string(error_kind_name(kind)) + ": " + cause),
      kind_(kind),
      cause_(std::move(cause)) {}

}  // namespace http
