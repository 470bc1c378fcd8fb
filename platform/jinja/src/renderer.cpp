#include "platform/jinja/src/renderer.hpp"

#include "platform/jinja/src/builtins.hpp"
#include "platform/jinja/src/text.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace jinja {

using namespace ast;
using detail::fail;
using detail::Frame;

namespace detail {

class MacroObject : public Object {
public:
    MacroObject(const MacroStmt* stmt, std::shared_ptr<Frame> closure, Value caller)
        : stmt_(stmt), closure_(std::move(closure)), caller_(std::move(caller)) {}
    std::string_view type_name() const override { return "macro"; }
    Value call(Renderer& renderer, const Arguments& args) override { return renderer.call_macro(*this, args); }
    void repr(std::string& out, int) const override { out += fmt::format("<Macro '{}'>", stmt_->name); }
    Value get_attr(std::string_view name) const override {
        if (name == "name") return Value(stmt_->name);
        return Value();
    }
    void release() {
        closure_.reset();
        caller_ = Value();
    }

    const MacroStmt* stmt_;
    std::shared_ptr<Frame> closure_;
    Value caller_;  // the caller() of a call block
};

class LoopObject : public Object {
public:
    std::string_view type_name() const override { return "LoopContext"; }

    Value get_attr(std::string_view name) const override {
        auto n = static_cast<std::int64_t>(items_.size());
        auto i = static_cast<std::int64_t>(index_);
        if (name == "index") return Value(static_cast<long long>(i + 1));
        if (name == "index0") return Value(static_cast<long long>(i));
        if (name == "revindex") return Value(static_cast<long long>(n - i));
        if (name == "revindex0") return Value(static_cast<long long>(n - i - 1));
        if (name == "first") return Value(i == 0);
        if (name == "last") return Value(i == n - 1);
        if (name == "length") return Value(static_cast<long long>(n));
        if (name == "depth") return Value(depth_);
        if (name == "depth0") return Value(depth_ - 1);
        if (name == "previtem") return i > 0 && i <= n ? items_[index_ - 1] : Value();
        if (name == "nextitem") return i + 1 < n ? items_[index_ + 1] : Value();
        return Value();
    }

    // loop(items) in a recursive loop.
    Value call(Renderer& renderer, const Arguments& args) override {
        if (stmt_ == nullptr || !stmt_->recursive) {
            fail(ErrorKind::InvalidOperation, "the loop is not recursive; declare it with 'recursive' to call it");
        }
        args.check_at_most(1, "loop");
        return Value(renderer.call_recursive_loop(*this, args.get(0)));
    }

    Value cycle(const Arguments& args) const {
        auto values = args.positional();
        if (values.empty()) fail(ErrorKind::MissingArgument, "loop.cycle needs at least one value");
        return values[index_ % values.size()];
    }

    Value changed(const Arguments& args) {
        Value now = Value::list(std::vector<Value>(args.positional().begin(), args.positional().end()));
        if (has_last_changed_ && last_changed_ == now) return Value(false);
        last_changed_ = std::move(now);
        has_last_changed_ = true;
        return Value(true);
    }

    const ForStmt* stmt_ = nullptr;
    std::vector<Value> items_;
    std::size_t index_ = 0;
    int depth_ = 1;
    std::shared_ptr<Frame> outer_;
    Value last_changed_;
    bool has_last_changed_ = false;
};

class NamespaceObject;

}  // namespace detail

using detail::LoopObject;
using detail::MacroObject;

// --- set-up -----------------------------------------------------------------

Renderer::Renderer(const Program& program, const detail::EnvironmentState& env, const Value& context)
    : program_(program), env_(env), context_(context) {
    frame_ = std::make_shared<Frame>();
    resolved_.resize(program.names.size());
    is_resolved_.resize(program.names.size(), false);
}

Renderer::~Renderer() {
    // Break reference cycles (a namespace holding itself, a macro stored in
    // the scope it closes over) so that everything is freed.
    for (auto& ns : namespaces_) {
        if (auto* object = ns.object()) object->clear();
    }
    for (auto& m : macros_) static_cast<MacroObject*>(m.object())->release();
}

Renderer::DepthGuard::DepthGuard(Renderer& renderer) : r(renderer) {
    if (++r.depth_ > r.limits().max_recursion_depth) {
        --r.depth_;
        fail(ErrorKind::LimitExceeded,
             fmt::format("maximum recursion depth of {} exceeded", r.limits().max_recursion_depth));
    }
}

std::string Renderer::run() {
    std::string out;
    out_ = &out;
    try {
        exec_body(program_.body);
    } catch (const Error& e) {
        if (e.has_location()) throw;
        throw e.located(program_.name, 0);
    }
    return out;
}

void Renderer::charge(std::size_t bytes) {
    work_ += bytes;
    // Building strings and lists over and over (a quadratic template) is
    // bounded as output is.
    if (work_ > static_cast<std::uint64_t>(limits().max_output_bytes) * 64) {
        fail(ErrorKind::LimitExceeded, "the template built too much text");
    }
}

void Renderer::check_string_size(std::size_t bytes) const {
    if (bytes > limits().max_output_bytes) {
        fail(ErrorKind::LimitExceeded, fmt::format("a string of {} bytes exceeds the output limit of {} bytes", bytes,
                                                   limits().max_output_bytes));
    }
}

void Renderer::count_iteration() {
    if (++iterations_ > limits().max_loop_iterations) {
        fail(ErrorKind::LimitExceeded,
             fmt::format("loops ran more than {} iterations", limits().max_loop_iterations));
    }
}

// --- undefined values --------------------------------------------------------

std::string Renderer::undefined_message(const Value& v) const {
    const auto* origin = static_cast<const Expr*>(v.origin());
    if (origin == nullptr) return "value is undefined";
    auto owner = [&]() -> std::string {
        auto kind = static_cast<Value::Kind>(v.flags());
        switch (kind) {
            case Value::Kind::None: return "'None'";
            case Value::Kind::Dict: return "'dict object'";
            case Value::Kind::List: return "'list object'";
            case Value::Kind::String: return "'str object'";
            case Value::Kind::Integer: return "'int object'";
            case Value::Kind::Float: return "'float object'";
            case Value::Kind::Bool: return "'bool object'";
            default: return "'object'";
        }
    };
    switch (origin->kind) {
        case ExprKind::Name:
            return fmt::format("'{}' is undefined", program_.names[static_cast<const NameExpr*>(origin)->id]);
        case ExprKind::GetAttr:
            return fmt::format("{} has no attribute '{}'", owner(), static_cast<const GetAttrExpr*>(origin)->name);
        case ExprKind::GetItem: {
            const Expr* index = static_cast<const GetItemExpr*>(origin)->index;
            if (index->kind == ExprKind::Const) {
                const Value& key = static_cast<const ConstExpr*>(index)->value;
                if (key.is_string()) return fmt::format("{} has no attribute '{}'", owner(), key.as_string());
                return fmt::format("{} has no element {}", owner(), key.repr());
            }
            return fmt::format("{} has no such item", owner());
        }
        default: return "value is undefined";
    }
}

void Renderer::fail_undefined(const Value& v) const { fail(ErrorKind::Undefined, undefined_message(v)); }

// --- statements ---------------------------------------------------------------

Renderer::Flow Renderer::exec_body(const Body& body) {
    for (const Stmt* s : body) {
        Flow flow = exec(s);
        if (flow != Flow::Normal) return flow;
    }
    return Flow::Normal;
}

Renderer::Flow Renderer::exec(const Stmt* stmt) {
    try {
        switch (stmt->kind) {
            case StmtKind::Text: {
                *out_ += static_cast<const TextStmt*>(stmt)->text;
                check_string_size(out_->size());
                return Flow::Normal;
            }
            case StmtKind::Output: {
                Value v = eval(static_cast<const OutputStmt*>(stmt)->expr);
                v.append_str(*out_);
                check_string_size(out_->size());
                return Flow::Normal;
            }
            case StmtKind::If: {
                const auto* s = static_cast<const IfStmt*>(stmt);
                for (const auto& [test, body] : s->branches) {
                    if (eval(test).truthy()) return exec_body(body);
                }
                return exec_body(s->otherwise);
            }
            case StmtKind::For: {
                const auto* s = static_cast<const ForStmt*>(stmt);
                Value iterable = eval(s->iter);
                exec_for(s, iterable, 1, frame_);
                return Flow::Normal;
            }
            case StmtKind::Set: {
                const auto* s = static_cast<const SetStmt*>(stmt);
                assign(s->target, eval(s->value));
                return Flow::Normal;
            }
            case StmtKind::SetAttr: exec_set_attr(static_cast<const SetAttrStmt*>(stmt)); return Flow::Normal;
            case StmtKind::SetBlock: {
                const auto* s = static_cast<const SetBlockStmt*>(stmt);
                Value text(capture(s->body));
                assign(s->target, filter_text(s->filters, std::move(text)));
                return Flow::Normal;
            }
            case StmtKind::Macro: {
                const auto* s = static_cast<const MacroStmt*>(stmt);
                Value macro = Value::from_object(new MacroObject(s, frame_, Value()), true);
                macros_.push_back(macro);
                frame_->set(s->id, std::move(macro));
                return Flow::Normal;
            }
            case StmtKind::CallBlock: {
                const auto* s = static_cast<const CallBlockStmt*>(stmt);
                Value caller = Value::from_object(new MacroObject(s->caller, frame_, Value()), true);
                macros_.push_back(caller);
                Value callee = eval(s->call->callee);
                Arguments args = eval_args(s->call->args);
                std::vector<Value> positional(args.positional().begin(), args.positional().end());
                std::vector<Arguments::Keyword> keywords(args.keywords().begin(), args.keywords().end());
                keywords.push_back(Arguments::Keyword{"caller", caller});
                Value result = call(callee, Arguments(std::move(positional), std::move(keywords)));
                result.append_str(*out_);
                check_string_size(out_->size());
                return Flow::Normal;
            }
            case StmtKind::FilterBlock: {
                const auto* s = static_cast<const FilterBlockStmt*>(stmt);
                Value text(capture(s->body));
                filter_text(s->filters, std::move(text)).append_str(*out_);
                check_string_size(out_->size());
                return Flow::Normal;
            }
            case StmtKind::With: {
                const auto* s = static_cast<const WithStmt*>(stmt);
                auto scope = std::make_shared<Frame>();
                scope->parent = frame_;
                std::shared_ptr<Frame> saved = frame_;
                frame_ = scope;
                try {
                    for (const auto& [target, value] : s->assignments) assign(target, eval(value));
                    Flow flow = exec_body(s->body);
                    frame_ = saved;
                    return flow;
                } catch (...) {
                    frame_ = saved;
                    throw;
                }
            }
            case StmtKind::Break: return Flow::Break;
            case StmtKind::Continue: return Flow::Continue;
        }
    } catch (const Error& e) {
        if (e.has_location()) throw;
        throw e.located(program_.name, stmt->line);
    }
    return Flow::Normal;
}

std::vector<Value> Renderer::iterate(const Value& v) const {
    switch (v.kind()) {
        case Value::Kind::Undefined: return {};
        case Value::Kind::List: return std::vector<Value>(v.items().begin(), v.items().end());
        case Value::Kind::Dict: {
            std::vector<Value> keys;
            keys.reserve(v.entries().size());
            for (const auto& e : v.entries()) keys.push_back(e.key);
            return keys;
        }
        case Value::Kind::String: {
            std::vector<Value> chars;
            std::string_view s = v.as_string();
            std::vector<std::size_t> offsets = text::char_offsets(s);
            chars.reserve(offsets.size());
            for (std::size_t i = 0; i + 1 < offsets.size(); ++i) {
                chars.emplace_back(s.substr(offsets[i], offsets[i + 1] - offsets[i]));
            }
            return chars;
        }
        default:
            fail(ErrorKind::InvalidOperation, fmt::format("'{}' object is not iterable", detail::type_name(v)));
    }
}

Renderer::Flow Renderer::exec_for(const ForStmt* s, const Value& iterable, int depth,
                                  std::shared_ptr<Frame> outer) {
    std::vector<Value> items = iterate(iterable);
    std::shared_ptr<Frame> saved = frame_;
    auto restore = [&] { frame_ = saved; };
    try {
        if (s->filter != nullptr) {
            std::vector<Value> kept;
            for (auto& item : items) {
                count_iteration();
                frame_ = std::make_shared<Frame>();
                frame_->parent = outer;
                assign(s->target, item);
                if (eval(s->filter).truthy()) kept.push_back(std::move(item));
            }
            items = std::move(kept);
        }
        auto* loop = new LoopObject();
        Value loop_value = Value::from_object(loop, true);
        loop->stmt_ = s;
        loop->items_ = std::move(items);
        loop->depth_ = depth;
        loop->outer_ = outer;
        const std::vector<Value>& visited = loop->items_;
        for (std::size_t i = 0; i < visited.size(); ++i) {
            count_iteration();
            loop->index_ = i;
            frame_ = std::make_shared<Frame>();
            frame_->parent = outer;
            frame_->vars.reserve(4);
            frame_->vars.emplace_back(program_.loop_id, loop_value);
            assign(s->target, visited[i]);
            Flow flow = exec_body(s->body);
            if (flow == Flow::Break) break;
        }
        // A loop kept past its end (in a namespace) must not hold the scope.
        loop->outer_.reset();
        if (visited.empty() && !s->otherwise.empty()) {
            frame_ = std::make_shared<Frame>();
            frame_->parent = outer;
            exec_body(s->otherwise);
        }
    } catch (...) {
        restore();
        throw;
    }
    restore();
    return Flow::Normal;
}

std::string Renderer::call_recursive_loop(LoopObject& loop, const Value& items) {
    DepthGuard guard(*this);
    std::string buffer;
    std::string* saved = out_;
    out_ = &buffer;
    try {
        exec_for(loop.stmt_, items, loop.depth_ + 1, loop.outer_);
    } catch (...) {
        out_ = saved;
        throw;
    }
    out_ = saved;
    return buffer;
}

void Renderer::exec_set_attr(const SetAttrStmt* s) {
    Value target;
    for (Frame* f = frame_.get(); f != nullptr; f = f->parent.get()) {
        if (Value* v = f->find(s->object)) {
            target = *v;
            break;
        }
    }
    if (target.is_undefined()) {
        NameExpr probe;
        probe.id = s->object;
        target = lookup(&probe);
    }
    Value value = eval(s->value);
    detail::Object* object = target.object();
    if (object == nullptr || !target.is_object() || !object->set_attr(s->attr, std::move(value))) {
        fail(ErrorKind::InvalidOperation, "cannot assign attribute on non-namespace object");
    }
}

void Renderer::assign(const Target& target, Value value) {
    if (!target.is_tuple) {
        frame_->set(target.id, std::move(value));
        return;
    }
    std::vector<Value> items = iterate(value);
    if (items.size() != target.items.size()) {
        fail(ErrorKind::InvalidOperation,
             items.size() > target.items.size()
                 ? fmt::format("too many values to unpack (expected {})", target.items.size())
                 : fmt::format("not enough values to unpack (expected {}, got {})", target.items.size(),
                               items.size()));
    }
    for (std::size_t i = 0; i < items.size(); ++i) assign(target.items[i], std::move(items[i]));
}

std::string Renderer::capture(const Body& body) {
    std::string buffer;
    std::string* saved_out = out_;
    std::shared_ptr<Frame> saved_frame = frame_;
    out_ = &buffer;
    frame_ = std::make_shared<Frame>();
    frame_->parent = saved_frame;
    try {
        exec_body(body);
    } catch (...) {
        out_ = saved_out;
        frame_ = saved_frame;
        throw;
    }
    out_ = saved_out;
    frame_ = saved_frame;
    return buffer;
}

Value Renderer::filter_text(const std::vector<FilterExpr*>& filters, Value text) {
    for (const FilterExpr* f : filters) {
        Arguments args = eval_args(f->args);
        try {
            text = apply_filter(f->name, text, args);
        } catch (const Error& e) {
            if (e.has_location()) throw;
            throw e.located(program_.name, f->line);
        }
    }
    return text;
}

Value Renderer::call_macro(MacroObject& macro, const Arguments& args) {
    DepthGuard guard(*this);
    const MacroStmt* m = macro.stmt_;
    auto scope = std::make_shared<Frame>();
    scope->parent = macro.closure_;
    std::shared_ptr<Frame> saved_frame = frame_;
    std::string* saved_out = out_;
    std::string buffer;
    frame_ = scope;
    out_ = &buffer;
    try {
        auto positional = args.positional();
        if (positional.size() > m->params.size() && !m->uses_varargs) {
            fail(ErrorKind::TooManyArguments, fmt::format("macro '{}' takes not more than {} argument(s)", m->name,
                                                          m->params.size()));
        }
        std::vector<bool> bound(m->params.size(), false);
        for (std::size_t i = 0; i < positional.size() && i < m->params.size(); ++i) {
            scope->set(m->params[i].id, positional[i]);
            bound[i] = true;
        }
        Value kwargs = Value::dict();
        Value caller = macro.caller_;
        for (const auto& kw : args.keywords()) {
            bool matched = false;
            for (std::size_t i = 0; i < m->params.size(); ++i) {
                if (m->params[i].name == kw.name) {
                    if (bound[i]) {
                        fail(ErrorKind::InvalidOperation,
                             fmt::format("macro '{}' got multiple values for argument '{}'", m->name, kw.name));
                    }
                    scope->set(m->params[i].id, kw.value);
                    bound[i] = true;
                    matched = true;
                    break;
                }
            }
            if (matched) continue;
            if (kw.name == "caller") {
                caller = kw.value;
            } else if (m->uses_kwargs) {
                kwargs.insert(kw.name, kw.value);
            } else {
                fail(ErrorKind::InvalidOperation,
                     fmt::format("macro '{}' takes no keyword argument '{}'", m->name, kw.name));
            }
        }
        for (std::size_t i = 0; i < m->params.size(); ++i) {
            if (bound[i]) continue;
            if (m->params[i].default_value != nullptr) {
                scope->set(m->params[i].id, eval(m->params[i].default_value));
            } else {
                scope->set(m->params[i].id, Value());
            }
        }
        std::vector<Value> extra;
        for (std::size_t i = m->params.size(); i < positional.size(); ++i) extra.push_back(positional[i]);
        scope->set(program_.varargs_id, Value::tuple(std::move(extra)));
        scope->set(program_.kwargs_id, std::move(kwargs));
        if (!caller.is_undefined()) scope->set(program_.caller_id, std::move(caller));
        exec_body(m->body);
    } catch (...) {
        frame_ = saved_frame;
        out_ = saved_out;
        throw;
    }
    frame_ = saved_frame;
    out_ = saved_out;
    return Value(std::move(buffer));
}

// --- expressions --------------------------------------------------------------

Value Renderer::eval(const Expr* e) {
    try {
        return eval_inner(e);
    } catch (const Error& error) {
        if (error.has_location()) throw;
        throw error.located(program_.name, e->line);
    }
}

Value Renderer::lookup(const NameExpr* e) {
    for (Frame* f = frame_.get(); f != nullptr; f = f->parent.get()) {
        if (Value* v = f->find(e->id)) return *v;
    }
    if (!is_resolved_[e->id]) {
        const std::string& name = program_.names[e->id];
        Value found;
        if (const Value* v = context_.find(name)) {
            found = *v;
        } else if (auto it = env_.globals.find(name); it != env_.globals.end()) {
            found = it->second;
        } else {
            found = builtins::global(name);
        }
        resolved_[e->id] = std::move(found);
        is_resolved_[e->id] = true;
    }
    const Value& v = resolved_[e->id];
    if (v.is_undefined()) return Value::undefined_with_origin(e, 0);
    return v;
}

Value Renderer::get_attr(const Value& object, std::string_view name, const Expr* origin) {
    switch (object.kind()) {
        case Value::Kind::Undefined: fail_undefined(object);
        case Value::Kind::Dict:
            if (builtins::has_method(object, name)) return builtins::bound_method(object, name);
            if (const Value* v = object.find(name)) return *v;
            break;
        case Value::Kind::String:
        case Value::Kind::List:
            if (builtins::has_method(object, name)) return builtins::bound_method(object, name);
            break;
        case Value::Kind::Object:
        case Value::Kind::Callable: {
            Value v = object.object()->get_attr(name);
            if (!v.is_undefined()) return v;
            break;
        }
        default: break;
    }
    return Value::undefined_with_origin(origin, static_cast<std::uint8_t>(object.kind()));
}

Value Renderer::get_item(const Value& object, const Value& key, const Expr* origin) {
    switch (object.kind()) {
        case Value::Kind::Undefined: fail_undefined(object);
        case Value::Kind::Dict:
            if (const Value* v = object.find(key)) return *v;
            break;
        case Value::Kind::List:
        case Value::Kind::String:
            if (key.is_integer() || key.is_bool()) {
                std::int64_t i = key.as_integer();
                if (object.is_list()) {
                    auto items = object.items();
                    auto n = static_cast<std::int64_t>(items.size());
                    if (i < 0) i += n;
                    if (i >= 0 && i < n) return items[static_cast<std::size_t>(i)];
                } else {
                    std::string_view s = object.as_string();
                    std::vector<std::size_t> offsets = text::char_offsets(s);
                    auto n = static_cast<std::int64_t>(offsets.size() - 1);
                    if (i < 0) i += n;
                    if (i >= 0 && i < n) {
                        auto at = static_cast<std::size_t>(i);
                        return Value(s.substr(offsets[at], offsets[at + 1] - offsets[at]));
                    }
                }
            } else if (key.is_string()) {
                return get_attr(object, key.as_string(), origin);
            }
            break;
        case Value::Kind::Object:
        case Value::Kind::Callable:
            if (key.is_string()) return get_attr(object, key.as_string(), origin);
            break;
        default: break;
    }
    return Value::undefined_with_origin(origin, static_cast<std::uint8_t>(object.kind()));
}

namespace {

// A slice bound that was not given.
constexpr std::int64_t kNoBound = std::numeric_limits<std::int64_t>::min();

std::int64_t slice_bound(const Value& v) {
    if (v.is_undefined() || v.is_none()) return kNoBound;
    if (v.is_integer() || v.is_bool()) return std::max(v.as_integer(), kNoBound + 1);
    fail(ErrorKind::InvalidOperation, "slice indices must be integers or none");
}

// Python's slice.indices(): the positions a slice visits.
std::vector<std::size_t> slice_positions(std::int64_t n, std::int64_t start, std::int64_t stop,
                                         std::int64_t step) {
    if (step == kNoBound) step = 1;
    if (step == 0) fail(ErrorKind::InvalidOperation, "slice step cannot be zero");
    auto adjust = [&](std::int64_t v, std::int64_t fallback) {
        if (v == kNoBound) return fallback;
        std::int64_t i = v;
        if (i < 0) {
            i += n;
            if (i < 0) i = step < 0 ? -1 : 0;
        } else if (i >= n) {
            i = step < 0 ? n - 1 : n;
        }
        return i;
    };
    std::int64_t from = adjust(start, step < 0 ? n - 1 : 0);
    std::int64_t to = adjust(stop, step < 0 ? -1 : n);
    std::vector<std::size_t> out;
    if (step > 0) {
        for (std::int64_t i = from; i < to; i += step) out.push_back(static_cast<std::size_t>(i));
    } else {
        for (std::int64_t i = from; i > to; i += step) out.push_back(static_cast<std::size_t>(i));
    }
    return out;
}

bool add_overflows(std::int64_t a, std::int64_t b, std::int64_t* out) { return __builtin_add_overflow(a, b, out); }
bool sub_overflows(std::int64_t a, std::int64_t b, std::int64_t* out) { return __builtin_sub_overflow(a, b, out); }
bool mul_overflows(std::int64_t a, std::int64_t b, std::int64_t* out) { return __builtin_mul_overflow(a, b, out); }

[[noreturn]] void overflow() { fail(ErrorKind::InvalidOperation, "integer result out of range"); }

std::string_view op_symbol(Op op) {
    switch (op) {
        case Op::Add: return "+";
        case Op::Sub: return "-";
        case Op::Mul: return "*";
        case Op::Div: return "/";
        case Op::FloorDiv: return "//";
        case Op::Mod: return "%";
        case Op::Pow: return "**";
        default: return "?";
    }
}

}  // namespace

Arguments Renderer::eval_args(const CallArgs& args) {
    std::vector<Value> positional;
    positional.reserve(args.positional.size());
    for (const Expr* e : args.positional) positional.push_back(eval(e));
    std::vector<Arguments::Keyword> keywords;
    keywords.reserve(args.keywords.size());
    for (const auto& kw : args.keywords) keywords.push_back(Arguments::Keyword{kw.name, eval(kw.value)});
    return Arguments(std::move(positional), std::move(keywords));
}

Value Renderer::call(const Value& callee, const Arguments& args) {
    if (callee.is_undefined()) fail_undefined(callee);
    detail::Object* object = callee.object();
    if (object == nullptr || !callee.is_callable()) {
        fail(ErrorKind::InvalidOperation, fmt::format("'{}' object is not callable", detail::type_name(callee)));
    }
    return object->call(*this, args);
}

Value Renderer::eval_call(const CallExpr* e) {
    // `x.method(...)` calls the method directly, without a bound method.
    if (e->callee->kind == ExprKind::GetAttr) {
        const auto* attr = static_cast<const GetAttrExpr*>(e->callee);
        Value receiver = eval(attr->object);
        if ((receiver.is_string() || receiver.is_list() || receiver.is_dict()) &&
            builtins::has_method(receiver, attr->name)) {
            Arguments args = eval_args(e->args);
            return builtins::call_method(*this, receiver, attr->name, args);
        }
        if (attr->name == "cycle" || attr->name == "changed") {
            if (auto* loop = dynamic_cast<LoopObject*>(receiver.object())) {
                Arguments args = eval_args(e->args);
                return attr->name == "cycle" ? loop->cycle(args) : loop->changed(args);
            }
        }
        Value callee = get_attr(receiver, attr->name, attr);
        if (callee.is_undefined()) {
            if (receiver.is_string() || receiver.is_list() || receiver.is_dict() || receiver.is_none() ||
                receiver.is_number()) {
                fail(ErrorKind::UnknownMethod,
                     fmt::format("{} object has no method named {}", detail::type_name(receiver), attr->name));
            }
            fail_undefined(callee);
        }
        Arguments args = eval_args(e->args);
        return call(callee, args);
    }
    Value callee = eval(e->callee);
    Arguments args = eval_args(e->args);
    return call(callee, args);
}

Value Renderer::apply_filter(std::string_view name, const Value& input, const Arguments& args) {
    if (!env_.filters.empty()) {
        auto it = env_.filters.find(std::string(name));
        if (it != env_.filters.end()) return it->second(input, args);
    }
    builtins::FilterFn fn = builtins::find_filter(name);
    if (fn == nullptr) fail(ErrorKind::UnknownFilter, fmt::format("no filter named '{}'", name));
    return fn(*this, input, args);
}

bool Renderer::apply_test(std::string_view name, const Value& input, const Arguments& args) {
    builtins::TestFn fn = builtins::find_test(name);
    if (fn == nullptr) fail(ErrorKind::UnknownTest, fmt::format("no test named '{}'", name));
    return fn(*this, input, args);
}

Value Renderer::eval_inner(const Expr* e) {
    switch (e->kind) {
        case ExprKind::Const: return static_cast<const ConstExpr*>(e)->value;
        case ExprKind::Name: return lookup(static_cast<const NameExpr*>(e));
        case ExprKind::GetAttr: {
            const auto* g = static_cast<const GetAttrExpr*>(e);
            Value object = eval(g->object);
            return get_attr(object, g->name, g);
        }
        case ExprKind::GetItem: {
            const auto* g = static_cast<const GetItemExpr*>(e);
            Value object = eval(g->object);
            Value key = eval(g->index);
            if (key.is_undefined() && !object.is_undefined()) {
                return Value::undefined_with_origin(g, static_cast<std::uint8_t>(object.kind()));
            }
            return get_item(object, key, g);
        }
        case ExprKind::Slice: {
            const auto* s = static_cast<const SliceExpr*>(e);
            Value object = eval(s->object);
            std::int64_t start = s->start ? slice_bound(eval(s->start)) : kNoBound;
            std::int64_t stop = s->stop ? slice_bound(eval(s->stop)) : kNoBound;
            std::int64_t step = s->step ? slice_bound(eval(s->step)) : kNoBound;
            if (object.is_undefined()) fail_undefined(object);
            if (object.is_list()) {
                auto items = object.items();
                std::vector<Value> out;
                for (std::size_t i : slice_positions(static_cast<std::int64_t>(items.size()), start, stop, step)) {
                    out.push_back(items[i]);
                }
                return object.is_tuple() ? Value::tuple(std::move(out)) : Value::list(std::move(out));
            }
            if (object.is_string()) {
                std::string_view str = object.as_string();
                std::string out;
                if (text::is_ascii(str)) {
                    for (std::size_t i : slice_positions(static_cast<std::int64_t>(str.size()), start, stop, step)) {
                        out.push_back(str[i]);
                    }
                } else {
                    std::vector<std::size_t> offsets = text::char_offsets(str);
                    auto n = static_cast<std::int64_t>(offsets.size() - 1);
                    for (std::size_t i : slice_positions(n, start, stop, step)) {
                        out += str.substr(offsets[i], offsets[i + 1] - offsets[i]);
                    }
                }
                return Value(std::move(out));
            }
            fail(ErrorKind::InvalidOperation,
                 fmt::format("'{}' object is not subscriptable", detail::type_name(object)));
        }
        case ExprKind::Call: return eval_call(static_cast<const CallExpr*>(e));
        case ExprKind::Filter: {
            const auto* f = static_cast<const FilterExpr*>(e);
            Value input = eval(f->input);
            Arguments args = eval_args(f->args);
            return apply_filter(f->name, input, args);
        }
        case ExprKind::Test: {
            const auto* t = static_cast<const TestExpr*>(e);
            Value input = eval(t->input);
            Arguments args = eval_args(t->args);
            bool result = apply_test(t->name, input, args);
            return Value(t->negated ? !result : result);
        }
        case ExprKind::Unary: {
            const auto* u = static_cast<const UnaryExpr*>(e);
            Value v = eval(u->operand);
            if (u->op == Op::Not) return Value(!v.truthy());
            if (v.is_undefined()) fail_undefined(v);
            if (v.is_float()) return Value(u->op == Op::Neg ? -v.as_float() : v.as_float());
            if (v.is_integer() || v.is_bool()) {
                std::int64_t i = v.as_integer();
                if (u->op == Op::Pos) return Value(static_cast<long long>(i));
                if (i == std::numeric_limits<std::int64_t>::min()) overflow();
                return Value(static_cast<long long>(-i));
            }
            fail(ErrorKind::InvalidOperation, fmt::format("bad operand type for unary {}: '{}'",
                                                          u->op == Op::Neg ? "-" : "+", detail::type_name(v)));
        }
        case ExprKind::Binary: {
            const auto* b = static_cast<const BinaryExpr*>(e);
            Value left = eval(b->left);
            return binary(b->op, left, eval(b->right));
        }
        case ExprKind::And: {
            const auto* b = static_cast<const BinaryExpr*>(e);
            Value left = eval(b->left);
            if (!left.truthy()) return left;
            return eval(b->right);
        }
        case ExprKind::Or: {
            const auto* b = static_cast<const BinaryExpr*>(e);
            Value left = eval(b->left);
            if (left.truthy()) return left;
            return eval(b->right);
        }
        case ExprKind::Concat: {
            const auto* c = static_cast<const ConcatExpr*>(e);
            std::string out;
            for (const Expr* part : c->parts) {
                Value v = eval(part);
                v.append_str(out);
            }
            check_string_size(out.size());
            charge(out.size());
            return Value(std::move(out));
        }
        case ExprKind::Compare: {
            const auto* c = static_cast<const CompareExpr*>(e);
            Value left = eval(c->first);
            for (const auto& [op, expr] : c->rest) {
                Value right = eval(expr);
                if (!compare(op, left, right)) return Value(false);
                left = std::move(right);
            }
            return Value(true);
        }
        case ExprKind::CondExpr: {
            const auto* c = static_cast<const CondExpr*>(e);
            if (eval(c->test).truthy()) return eval(c->then);
            if (c->otherwise != nullptr) return eval(c->otherwise);
            return Value();
        }
        case ExprKind::List:
        case ExprKind::Tuple: {
            const auto* s = static_cast<const SequenceExpr*>(e);
            std::vector<Value> items;
            items.reserve(s->items.size());
            for (const Expr* item : s->items) items.push_back(eval(item));
            charge(items.size() * sizeof(Value));
            return e->kind == ExprKind::Tuple ? Value::tuple(std::move(items)) : Value::list(std::move(items));
        }
        case ExprKind::Dict: {
            const auto* d = static_cast<const DictExpr*>(e);
            Value dict = Value::dict();
            for (const auto& [key, value] : d->items) {
                Value k = eval(key);
                dict.insert(std::move(k), eval(value));
            }
            charge(d->items.size() * sizeof(Value) * 2);
            return dict;
        }
    }
    return Value();
}

Value Renderer::binary(Op op, const Value& a, Value b) {
    if (a.is_undefined()) fail_undefined(a);
    if (b.is_undefined()) fail_undefined(b);
    bool ints = (a.is_integer() || a.is_bool()) && (b.is_integer() || b.is_bool());
    bool numbers = a.is_number() && b.is_number();
    auto type_error = [&]() -> Value {
        fail(ErrorKind::InvalidOperation, fmt::format("unsupported operand type(s) for {}: '{}' and '{}'",
                                                      op_symbol(op), detail::type_name(a), detail::type_name(b)));
    };
    switch (op) {
        case Op::Add: {
            if (ints) {
                std::int64_t r;
                if (add_overflows(a.as_integer(), b.as_integer(), &r)) overflow();
                return Value(static_cast<long long>(r));
            }
            if (numbers) return Value(a.as_float() + b.as_float());
            if (a.is_string() && b.is_string()) {
                std::string out;
                out.reserve(a.as_string().size() + b.as_string().size());
                out += a.as_string();
                out += b.as_string();
                check_string_size(out.size());
                charge(out.size());
                return Value(std::move(out));
            }
            if (a.is_list() && b.is_list() && a.is_tuple() == b.is_tuple()) {
                std::vector<Value> items(a.items().begin(), a.items().end());
                items.insert(items.end(), b.items().begin(), b.items().end());
                charge(items.size() * sizeof(Value));
                return a.is_tuple() ? Value::tuple(std::move(items)) : Value::list(std::move(items));
            }
            if (a.is_string() && !b.is_string()) {
                fail(ErrorKind::InvalidOperation,
                     fmt::format("can only concatenate str (not \"{}\") to str", detail::type_name(b)));
            }
            return type_error();
        }
        case Op::Sub: {
            if (ints) {
                std::int64_t r;
                if (sub_overflows(a.as_integer(), b.as_integer(), &r)) overflow();
                return Value(static_cast<long long>(r));
            }
            if (numbers) return Value(a.as_float() - b.as_float());
            return type_error();
        }
        case Op::Mul: {
            if (ints) {
                std::int64_t r;
                if (mul_overflows(a.as_integer(), b.as_integer(), &r)) overflow();
                return Value(static_cast<long long>(r));
            }
            if (numbers) return Value(a.as_float() * b.as_float());
            const Value* seq = nullptr;
            const Value* count = nullptr;
            if ((a.is_string() || a.is_list()) && (b.is_integer() || b.is_bool())) {
                seq = &a;
                count = &b;
            } else if ((b.is_string() || b.is_list()) && (a.is_integer() || a.is_bool())) {
                seq = &b;
                count = &a;
            }
            if (seq == nullptr) return type_error();
            std::int64_t n = std::max<std::int64_t>(0, count->as_integer());
            if (seq->is_string()) {
                std::string_view s = seq->as_string();
                if (!s.empty()) check_string_size(s.size() * static_cast<std::size_t>(std::min<std::int64_t>(
                                                                 n, static_cast<std::int64_t>(limits().max_output_bytes) + 1)));
                std::string out;
                out.reserve(s.size() * static_cast<std::size_t>(n));
                for (std::int64_t i = 0; i < n; ++i) out += s;
                charge(out.size());
                return Value(std::move(out));
            }
            auto items = seq->items();
            if (!items.empty() && static_cast<std::uint64_t>(n) * items.size() > limits().max_loop_iterations) {
                fail(ErrorKind::LimitExceeded, "the repeated list would exceed the loop iteration limit");
            }
            std::vector<Value> out;
            out.reserve(items.size() * static_cast<std::size_t>(n));
            for (std::int64_t i = 0; i < n; ++i) out.insert(out.end(), items.begin(), items.end());
            charge(out.size() * sizeof(Value));
            return seq->is_tuple() ? Value::tuple(std::move(out)) : Value::list(std::move(out));
        }
        case Op::Div: {
            if (!numbers) return type_error();
            if (b.as_float() == 0.0) fail(ErrorKind::InvalidOperation, "division by zero");
            return Value(a.as_float() / b.as_float());
        }
        case Op::FloorDiv: {
            if (!numbers) return type_error();
            if (ints) {
                std::int64_t x = a.as_integer(), y = b.as_integer();
                if (y == 0) fail(ErrorKind::InvalidOperation, "integer division or modulo by zero");
                if (x == std::numeric_limits<std::int64_t>::min() && y == -1) overflow();
                std::int64_t q = x / y;
                if ((x % y != 0) && ((x < 0) != (y < 0))) --q;
                return Value(static_cast<long long>(q));
            }
            if (b.as_float() == 0.0) fail(ErrorKind::InvalidOperation, "float floor division by zero");
            return Value(std::floor(a.as_float() / b.as_float()));
        }
        case Op::Mod: {
            if (a.is_string()) return Value(builtins::percent_format(*this, a.as_string(), b));
            if (!numbers) return type_error();
            if (ints) {
                std::int64_t x = a.as_integer(), y = b.as_integer();
                if (y == 0) fail(ErrorKind::InvalidOperation, "integer division or modulo by zero");
                if (y == -1) return Value(0);
                std::int64_t r = x % y;
                if (r != 0 && ((r < 0) != (y < 0))) r += y;
                return Value(static_cast<long long>(r));
            }
            double x = a.as_float(), y = b.as_float();
            if (y == 0.0) fail(ErrorKind::InvalidOperation, "float modulo");
            double r = std::fmod(x, y);
            if (r != 0.0 && ((r < 0) != (y < 0))) r += y;
            if (r == 0.0) r = std::copysign(0.0, y);
            return Value(r);
        }
        case Op::Pow: {
            if (!numbers) return type_error();
            if (ints && b.as_integer() >= 0) {
                std::int64_t base = a.as_integer(), exp = b.as_integer(), result = 1;
                while (exp > 0) {
                    if (exp & 1) {
                        if (mul_overflows(result, base, &result)) overflow();
                    }
                    exp >>= 1;
                    if (exp > 0 && mul_overflows(base, base, &base)) overflow();
                }
                return Value(static_cast<long long>(result));
            }
            if (a.as_float() == 0.0 && b.as_float() < 0) {
                fail(ErrorKind::InvalidOperation, "0.0 cannot be raised to a negative power");
            }
            return Value(std::pow(a.as_float(), b.as_float()));
        }
        default: return type_error();
    }
}

bool Renderer::contains(const Value& container, const Value& item) {
    switch (container.kind()) {
        case Value::Kind::Undefined: return false;
        case Value::Kind::String:
            if (!item.is_string()) {
                fail(ErrorKind::InvalidOperation,
                     fmt::format("'in <string>' requires string as left operand, not {}", detail::type_name(item)));
            }
            return container.as_string().find(item.as_string()) != std::string_view::npos;
        case Value::Kind::List:
            for (const Value& v : container.items()) {
                if (v == item) return true;
            }
            return false;
        case Value::Kind::Dict: return container.find(item) != nullptr;
        default:
            fail(ErrorKind::InvalidOperation,
                 fmt::format("argument of type '{}' is not iterable", detail::type_name(container)));
    }
}

bool Renderer::compare(Op op, const Value& a, const Value& b) {
    switch (op) {
        case Op::Eq: return a == b;
        case Op::Ne: return !(a == b);
        case Op::In: return contains(b, a);
        case Op::NotIn: return !contains(b, a);
        default: break;
    }
    if (a.is_undefined()) fail_undefined(a);
    if (b.is_undefined()) fail_undefined(b);
    int c = detail::compare(a, b);
    switch (op) {
        case Op::Lt: return c < 0;
        case Op::Le: return c <= 0;
        case Op::Gt: return c > 0;
        case Op::Ge: return c >= 0;
        default: return false;
    }
}

}  // namespace jinja
