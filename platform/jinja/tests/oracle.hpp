#pragma once
// Renders template cases with our engine and with Jinja2 (the reference), for
// tests that compare the two byte for byte.

#include "platform/jinja/jinja.hpp"

#include <string>
#include <vector>

namespace jinja_testing {

struct Case {
    std::string name;
    std::string source;
    std::string context_json = "{}";
    bool trim_blocks = true;
    bool lstrip_blocks = true;
    bool keep_trailing_newline = false;
};

struct Outcome {
    bool ok = false;
    std::string text;  // the output, or the error
};

// Our environment as chat templates get it: the options of the case plus
// raise_exception and a strftime_now on a fixed clock (2025-03-07 00:05:09 UTC).
jinja::Environment make_environment(const Case& c);
Outcome render_with_engine(const Case& c);
// Renders every case in one Jinja2 process.
std::vector<Outcome> render_with_jinja2(const std::vector<Case>& cases);
// Expects our output to equal Jinja2's for every case (both failing counts as equal).
void expect_same_as_jinja2(const std::vector<Case>& cases);
bool jinja2_available();

}  // namespace jinja_testing
