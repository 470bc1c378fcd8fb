#pragma once
// A URI reader for request targets: scheme, authority, path and query, with
// the usual reasons for refusing a text ("invalid uri character", ...).

#include "platform/base/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

class UriError : public base::Error {
public:
    explicit UriError(std::string reason) : base::Error(reason), reason_(std::move(reason)) {}
    // One of "empty string", "uri too long", "invalid uri character",
    // "invalid format", "invalid authority", "invalid port", "scheme too long".
    const std::string& reason() const { return reason_; }

private:
    std::string reason_;
};

class Uri {
public:
    // Accepts an absolute URI ("ws://host:1234/path?q"), an authority alone
    // ("host:1234") or a path with an optional query ("/path?q"); a fragment is
    // dropped. Throws UriError.
    static Uri parse(std::string_view text);

    const std::string& scheme() const { return scheme_; }       // empty when absent
    const std::string& authority() const { return authority_; } // empty when absent
    // The host without user information, port or IPv6 brackets.
    const std::string& host() const { return host_; }
    std::optional<std::uint16_t> port() const { return port_; }
    // "/" when the URI has an authority but no path.
    const std::string& path() const { return path_; }
    const std::optional<std::string>& query() const { return query_; }
    // Path and query as a request line carries them.
    std::string target() const;
    // The host with the port when the URI gives one (brackets kept for IPv6).
    std::string host_header() const;

private:
    std::string scheme_, authority_, host_, path_ = "/";
    std::string host_with_brackets_;
    std::optional<std::uint16_t> port_;
    std::optional<std::string> query_;
};

// Decodes form-encoded text: "+" is a space and %XX a byte; a "%" not
// followed by two hex digits stays as it is. The result may not be UTF-8.
std::string form_decode(std::string_view text);

// The name/value pairs of a query string in order, each form-decoded; empty
// pieces are skipped and a piece without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);

}  // namespace http
