#pragma once
// The parsed form of a template: expressions and statements, owned by a Program.

#include "platform/jinja/value.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace jinja::ast {

enum class ExprKind : std::uint8_t {
    Const,
    Name,
    GetAttr,
    GetItem,
    Slice,
    Call,
    Filter,
    Test,
    Unary,
    Binary,
    And,
    Or,
    Concat,
    Compare,
    CondExpr,
    List,
    Tuple,
    Dict,
};

enum class Op : std::uint8_t {
    Add, Sub, Mul, Div, FloorDiv, Mod, Pow,   // binary arithmetic
    Neg, Pos, Not,                            // unary
    Eq, Ne, Lt, Le, Gt, Ge, In, NotIn,        // comparisons
};

struct Node {
    virtual ~Node() = default;
    int line = 0;
};

struct Expr : Node {
    explicit Expr(ExprKind k) : kind(k) {}
    ExprKind kind;
};

struct ConstExpr : Expr {
    ConstExpr() : Expr(ExprKind::Const) {}
    Value value;
};

struct NameExpr : Expr {
    NameExpr() : Expr(ExprKind::Name) {}
    std::uint32_t id = 0;  // index into Program::names
};

struct GetAttrExpr : Expr {
    GetAttrExpr() : Expr(ExprKind::GetAttr) {}
    Expr* object = nullptr;
    std::string name;
};

struct GetItemExpr : Expr {
    GetItemExpr() : Expr(ExprKind::GetItem) {}
    Expr* object = nullptr;
    Expr* index = nullptr;
};

struct SliceExpr : Expr {
    SliceExpr() : Expr(ExprKind::Slice) {}
    Expr* object = nullptr;
    Expr* start = nullptr;
    Expr* stop = nullptr;
    Expr* step = nullptr;
};

struct KeywordArg {
    std::string name;
    Expr* value = nullptr;
};

struct CallArgs {
    std::vector<Expr*> positional;
    std::vector<KeywordArg> keywords;
};

struct CallExpr : Expr {
    CallExpr() : Expr(ExprKind::Call) {}
    Expr* callee = nullptr;
    CallArgs args;
};

struct FilterExpr : Expr {
    FilterExpr() : Expr(ExprKind::Filter) {}
    Expr* input = nullptr;  // null inside filter blocks and block sets
    std::string name;
    CallArgs args;
};

struct TestExpr : Expr {
    TestExpr() : Expr(ExprKind::Test) {}
    Expr* input = nullptr;
    std::string name;
    CallArgs args;
    bool negated = false;
};

struct UnaryExpr : Expr {
    UnaryExpr() : Expr(ExprKind::Unary) {}
    Op op = Op::Neg;
    Expr* operand = nullptr;
};

struct BinaryExpr : Expr {
    explicit BinaryExpr(ExprKind k) : Expr(k) {}  // Binary, And, Or
    Op op = Op::Add;
    Expr* left = nullptr;
    Expr* right = nullptr;
};

struct ConcatExpr : Expr {
    ConcatExpr() : Expr(ExprKind::Concat) {}
    std::vector<Expr*> parts;
};

struct CompareExpr : Expr {
    CompareExpr() : Expr(ExprKind::Compare) {}
    Expr* first = nullptr;
    std::vector<std::pair<Op, Expr*>> rest;
};

struct CondExpr : Expr {
    CondExpr() : Expr(ExprKind::CondExpr) {}
    Expr* test = nullptr;
    Expr* then = nullptr;
    Expr* otherwise = nullptr;  // null: undefined when the test fails
};

struct SequenceExpr : Expr {
    explicit SequenceExpr(ExprKind k) : Expr(k) {}  // List, Tuple
    std::vector<Expr*> items;
};

struct DictExpr : Expr {
    DictExpr() : Expr(ExprKind::Dict) {}
    std::vector<std::pair<Expr*, Expr*>> items;
};

// --- statements ---------------------------------------------------------------

enum class StmtKind : std::uint8_t {
    Text, Output, If, For, Set, SetAttr, SetBlock, Macro, CallBlock, FilterBlock, With, Break, Continue,
};

struct Stmt : Node {
    explicit Stmt(StmtKind k) : kind(k) {}
    StmtKind kind;
};

using Body = std::vector<Stmt*>;

// An assignment target: a name, or a tuple of targets.
struct Target {
    std::uint32_t id = 0;
    std::vector<Target> items;
    bool is_tuple = false;
};

struct TextStmt : Stmt {
    TextStmt() : Stmt(StmtKind::Text) {}
    std::string text;
};

struct OutputStmt : Stmt {
    OutputStmt() : Stmt(StmtKind::Output) {}
    Expr* expr = nullptr;
};

struct IfStmt : Stmt {
    IfStmt() : Stmt(StmtKind::If) {}
    std::vector<std::pair<Expr*, Body>> branches;  // if and elif arms
    Body otherwise;
};

struct ForStmt : Stmt {
    ForStmt() : Stmt(StmtKind::For) {}
    Target target;
    Expr* iter = nullptr;
    Expr* filter = nullptr;
    Body body;
    Body otherwise;
    bool recursive = false;
};

struct SetStmt : Stmt {
    SetStmt() : Stmt(StmtKind::Set) {}
    Target target;
    Expr* value = nullptr;
};

struct SetAttrStmt : Stmt {
    SetAttrStmt() : Stmt(StmtKind::SetAttr) {}
    std::uint32_t object = 0;  // the namespace's name
    std::string attr;
    Expr* value = nullptr;
};

struct SetBlockStmt : Stmt {
    SetBlockStmt() : Stmt(StmtKind::SetBlock) {}
    Target target;
    std::vector<FilterExpr*> filters;  // applied in order to the captured text
    Body body;
};

struct Param {
    std::uint32_t id = 0;
    std::string name;
    Expr* default_value = nullptr;
};

struct MacroStmt : Stmt {
    MacroStmt() : Stmt(StmtKind::Macro) {}
    std::string name;
    std::uint32_t id = 0;
    std::vector<Param> params;
    Body body;
    // Whether the body reads these names; extra arguments are refused otherwise.
    bool uses_varargs = false;
    bool uses_kwargs = false;
    bool uses_caller = false;
};

struct CallBlockStmt : Stmt {
    CallBlockStmt() : Stmt(StmtKind::CallBlock) {}
    CallExpr* call = nullptr;
    MacroStmt* caller = nullptr;  // the body, as a macro named caller
};

struct FilterBlockStmt : Stmt {
    FilterBlockStmt() : Stmt(StmtKind::FilterBlock) {}
    std::vector<FilterExpr*> filters;
    Body body;
};

struct WithStmt : Stmt {
    WithStmt() : Stmt(StmtKind::With) {}
    std::vector<std::pair<Target, Expr*>> assignments;
    Body body;
};

struct SimpleStmt : Stmt {
    explicit SimpleStmt(StmtKind k) : Stmt(k) {}  // Break, Continue
};

// A compiled template: its statements and the names it uses.
struct Program {
    std::string name;
    Body body;
    std::vector<std::string> names;
    std::vector<std::unique_ptr<Node>> nodes;
    // Names with a fixed meaning inside the engine.
    std::uint32_t loop_id = 0, caller_id = 0, varargs_id = 0, kwargs_id = 0;

    template <typename T, typename... A>
    T* make(int line, A&&... args) {
        auto node = std::make_unique<T>(std::forward<A>(args)...);
        node->line = line;
        T* raw = node.get();
        nodes.push_back(std::move(node));
        return raw;
    }
    std::uint32_t intern(std::string_view name);
};

}  // namespace jinja::ast
