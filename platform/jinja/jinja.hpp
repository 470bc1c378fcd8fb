#pragma once
// A Jinja-compatible template engine for chat templates.
//
//     jinja::Options options;
//     options.trim_blocks = true;
//     options.lstrip_blocks = true;
//     jinja::Environment env(options);
//     env.add_function("raise_exception", ...);
//     jinja::Template tpl = env.compile(source, "chat_template");
//     jinja::Value context = jinja::Value::dict();
//     context.insert("messages", jinja::from_json_text(messages_json));
//     std::string prompt = tpl.render(context);
//
// Templates come from downloaded models, so rendering has no access to files
// or the environment, and loops, recursion and output are bounded (Limits).
// Every failure is a jinja::Error (see error.hpp) that names the template and line.

#include "platform/jinja/error.hpp"
#include "platform/jinja/value.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace jinja {

struct Limits {
    // Iterations of all loops of one render together.
    std::uint64_t max_loop_iterations = 1'000'000;
    // Nested macro calls, caller() calls and recursive loop calls.
    int max_recursion_depth = 100;
    // Size of the rendered text and of any one string built while rendering.
    std::size_t max_output_bytes = 16u << 20;
};

struct Options {
    // Drop the first line break after a block or comment tag.
    bool trim_blocks = false;
    // Strip spaces and tabs from the start of a line up to a block or comment tag.
    bool lstrip_blocks = false;
    // Keep a line break that ends the template source.
    bool keep_trailing_newline = false;
    Limits limits;
};

namespace detail {
struct EnvironmentState;
struct CompiledTemplate;
}  // namespace detail

class Template;

// Options, global values, functions and filters shared by the templates it
// compiles. Register functions and filters before compiling: a template keeps
// what its environment held when it was compiled.
class Environment {
public:
    explicit Environment(Options options = {});
    ~Environment();
    Environment(const Environment&);
    Environment& operator=(const Environment&);

    const Options& options() const;

    // A global function, such as raise_exception or strftime_now.
    void add_function(std::string name, Function function);
    // A global value visible to every template (context variables hide it).
    void add_global(std::string name, Value value);
    // A filter; it takes the place of a built-in filter of the same name.
    void add_filter(std::string name, Filter filter);

    // Parses `source`; fails with an ErrorKind::Syntax error naming the line and column.
    Template compile(std::string_view source, std::string name = "template") const;

private:
    std::shared_ptr<detail::EnvironmentState> state_;
};

// A compiled template; cheap to copy, and safe to render from several threads.
class Template {
public:
    // Renders with the members of `context` (a dict, or undefined for none) as variables.
    std::string render(const Value& context) const;
    const std::string& name() const;

private:
    friend class Environment;
    std::shared_ptr<const detail::CompiledTemplate> compiled_;
};

}  // namespace jinja
