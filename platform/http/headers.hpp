#pragma once
// HTTP header lists: names compared without regard to case, several values per
// name kept in the order they were added.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// A token as RFC 9110 defines it (letters, digits and !#$%&'*+-.^_`|~).
bool is_valid_header_name(std::string_view name);

// Every byte a horizontal tab or in 0x20..0xFF other than 0x7F; empty is valid.
bool is_valid_header_value(std::string_view value);

class HeaderMap {
public:
    using Entry = std::pair<std::string, std::string>;

    // Adds a value after any already there for that name.
    void append(std::string name, std::string value);
    // Replaces every value of that name with this one.
    void set(std::string name, std::string value);
    void remove(std::string_view name);

    bool contains(std::string_view name) const;
    // The first value of that name.
    std::optional<std::string_view> get(std::string_view name) const;
    std::vector<std::string_view> get_all(std::string_view name) const;

    const std::vector<Entry>& entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

private:
    std::vector<Entry> entries_;
};

// The media type of a Content-Type value, lower-cased, without parameters.
std::string media_type(std::string_view content_type);

// The value of one parameter of a header value such as a Content-Type
// ("text/plain; charset=ISO-8859-1" gives "ISO-8859-1" for "charset"), the
// name compared without regard to case and quotes removed.
std::optional<std::string> header_parameter(std::string_view value, std::string_view name);

}  // namespace http
