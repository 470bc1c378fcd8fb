#pragma once
// Failures of the HTTP client. The message names the kind and the cause and
// never holds the request's URL (whose query may carry secrets) or headers.

#include "platform/base/error.hpp"

#include <string>
#include <string_view>

namespace http {

enum class ErrorKind {
    Builder,   // the request could not be prepared: bad URL, header or body
    Connect,   // name resolution or the TCP connection failed
    Tls,       // the secure connection could not be set up
    Timeout,   // the exchange's time limit passed
    Request,   // sending the request or reading the answer head failed
    Redirect,  // too many redirects, or a redirect to a refused scheme
    Body,      // reading the body failed (connection lost, truncated)
    Decode,    // the body could not be decoded
    Cancelled, // the reader went away
};

std::string_view error_kind_name(ErrorKind kind);

class Error : public base::Error {
public:
    Error(ErrorKind kind, std::string cause);

    ErrorKind kind() const { return kind_; }
    const std::string& cause() const { return cause_; }
    bool is_timeout() const { return kind_ == ErrorKind::Timeout; }
    bool is_connect() const { return kind_ == ErrorKind::Connect; }

private:
    ErrorKind kind_;
    std::string cause_;
};

}  // namespace http
