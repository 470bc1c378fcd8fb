#pragma once
// Walks a Program and writes its output.

#include "platform/jinja/jinja.hpp"
#include "platform/jinja/src/ast.hpp"
#include "platform/jinja/src/heap.hpp"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace jinja {

namespace detail {

struct EnvironmentState {
    Options options;
    std::unordered_map<std::string, Value> globals;
    std::unordered_map<std::string, Filter> filters;
};

struct CompiledTemplate {
    std::unique_ptr<ast::Program> program;
    std::shared_ptr<const EnvironmentState> environment;
};

// One scope of variables; loops get a fresh one per iteration, macros per call.
struct Frame {
    std::shared_ptr<Frame> parent;
    std::vector<std::pair<std::uint32_t, Value>> vars;

    Value* find(std::uint32_t id) {
        for (auto& [key, value] : vars) {
            if (key == id) return &value;
        }
        return nullptr;
    }
    void set(std::uint32_t id, Value value) {
        if (Value* v = find(id)) {
            *v = std::move(value);
        } else {
            vars.emplace_back(id, std::move(value));
        }
    }
};

class MacroObject;
class LoopObject;

}  // namespace detail

class Renderer {
public:
    Renderer(const ast::Program& program, const detail::EnvironmentState& env, const Value& context);
    ~Renderer();

    std::string run();

    // Services for the built-in filters, tests and methods.
    Value call(const Value& callee, const Arguments& args);
    Value apply_filter(std::string_view name, const Value& input, const Arguments& args);
    bool apply_test(std::string_view name, const Value& input, const Arguments& args);
    // Fails for an undefined value, with the reason it is undefined.
    [[noreturn]] void fail_undefined(const Value& v) const;
    std::string undefined_message(const Value& v) const;
    // Counts work done building strings and lists, and checks a new string's size.
    void charge(std::size_t bytes);
    void check_string_size(std::size_t bytes) const;
    void count_iteration();
    const Limits& limits() const { return env_.options.limits; }
    // The items a for loop visits: list items, string characters, dict keys.
    std::vector<Value> iterate(const Value& v) const;
    void track_namespace(Value ns) { namespaces_.push_back(std::move(ns)); }

    // Python's a + b.
    Value add(const Value& a, const Value& b) { return binary(ast::Op::Add, a, b); }
    bool less(const Value& a, const Value& b) { return compare(ast::Op::Lt, a, b); }
    // Python's getattr-or-item lookup used by attribute arguments of filters.
    Value attribute(const Value& object, std::string_view name) { return get_item(object, Value(name), nullptr); }
    Value item(const Value& object, const Value& key) { return get_item(object, key, nullptr); }

    Value call_macro(detail::MacroObject& macro, const Arguments& args);
    std::string call_recursive_loop(detail::LoopObject& loop, const Value& items);

private:
    enum class Flow { Normal, Break, Continue };

    Flow exec_body(const ast::Body& body);
    Flow exec(const ast::Stmt* stmt);
    Flow exec_for(const ast::ForStmt* s, const Value& iterable, int depth, std::shared_ptr<detail::Frame> outer);
    void exec_set_attr(const ast::SetAttrStmt* s);
    std::string capture(const ast::Body& body);
    Value filter_text(const std::vector<ast::FilterExpr*>& filters, Value text);

    Value eval(const ast::Expr* e);
    Value eval_inner(const ast::Expr* e);
    Value lookup(const ast::NameExpr* e);
    Value get_attr(const Value& object, std::string_view name, const ast::Expr* origin);
    Value get_item(const Value& object, const Value& key, const ast::Expr* origin);
    Value eval_call(const ast::CallExpr* e);
    Arguments eval_args(const ast::CallArgs& args);
    Value binary(ast::Op op, const Value& a, Value b);
    bool compare(ast::Op op, const Value& a, const Value& b);
    bool contains(const Value& container, const Value& item);
    void assign(const ast::Target& target, Value value);

    struct DepthGuard {
        Renderer& r;
        explicit DepthGuard(Renderer& renderer);
        ~DepthGuard() { --r.depth_; }
    };

    const ast::Program& program_;
    const detail::EnvironmentState& env_;
    Value context_;
    std::string* out_ = nullptr;
    std::shared_ptr<detail::Frame> frame_;
    std::uint64_t iterations_ = 0;
    std::uint64_t work_ = 0;
    int depth_ = 0;
    // Namespaces and macros can refer to themselves; their references are
    // dropped at the end of the render so nothing leaks.
    std::vector<Value> namespaces_;
    std::vector<Value> macros_;
    // Values of context and global names, resolved once per render.
    std::vector<Value> resolved_;
    std::vector<bool> is_resolved_;
};

}  // namespace jinja
