#include "platform/jinja/jinja.hpp"

#include "platform/jinja/src/builtins.hpp"
#include "platform/jinja/src/parser.hpp"
#include "platform/jinja/src/renderer.hpp"

namespace jinja {

Environment::Environment(Options options) : state_(std::make_shared<detail::EnvironmentState>()) {
    state_->options = options;
}
Environment::~Environment() = default;
Environment::Environment(const Environment& other) : state_(std::make_shared<detail::EnvironmentState>(*other.state_)) {}
Environment& Environment::operator=(const Environment& other) {
    if (this != &other) state_ = std::make_shared<detail::EnvironmentState>(*other.state_);
    return *this;
}

const Options& Environment::options() const { return state_->options; }

namespace {
// Templates share the state they were compiled with; a change afterwards
// works on a copy so that compiled templates keep theirs.
detail::EnvironmentState& writable(std::shared_ptr<detail::EnvironmentState>& state) {
    if (state.use_count() > 1) state = std::make_shared<detail::EnvironmentState>(*state);
    return *state;
}
}  // namespace

void Environment::add_function(std::string name, Function function) {
    Value f = Value::function(name, std::move(function));
    writable(state_).globals[std::move(name)] = std::move(f);
}

void Environment::add_global(std::string name, Value value) { writable(state_).globals[std::move(name)] = std::move(value); }

void Environment::add_filter(std::string name, Filter filter) {
    writable(state_).filters[std::move(name)] = std::move(filter);
}

Template Environment::compile(std::string_view source, std::string name) const {
    ast::ParseOptions options;
    options.trim_blocks = state_->options.trim_blocks;
    options.lstrip_blocks = state_->options.lstrip_blocks;
    options.keep_trailing_newline = state_->options.keep_trailing_newline;
    auto compiled = std::make_shared<detail::CompiledTemplate>();
    compiled->program = ast::parse(source, std::move(name), options);
    compiled->environment = state_;
    Template t;
    t.compiled_ = std::move(compiled);
    return t;
}

std::string Template::render(const Value& context) const {
    if (!context.is_dict() && !context.is_undefined()) {
        throw Error(ErrorKind::InvalidOperation, "the context of a render must be a dict");
    }
    Renderer renderer(*compiled_->program, *compiled_->environment, context);
    return renderer.run();
}

const std::string& Template::name() const { return compiled_->program->name; }

}  // namespace jinja
