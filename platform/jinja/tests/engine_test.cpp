// The engine's own interface: values, errors and their positions, limits,
// registered functions and filters, and the tojson rules chat templates rely on.

#include "platform/jinja/from_json.hpp"
#include "platform/jinja/jinja.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace {

std::string render(std::string_view source, const jinja::Value& context = jinja::Value::dict(),
                   jinja::Options options = {}) {
    jinja::Environment env(options);
    return env.compile(source, "t").render(context);
}

jinja::Error render_error(std::string_view source, jinja::Options options = {},
                          const jinja::Value& context = jinja::Value::dict()) {
    try {
        render(source, context, options);
    } catch (const jinja::Error& e) {
        return e;
    }
    ADD_FAILURE() << "expected an error from: " << source;
    return jinja::Error(jinja::ErrorKind::InvalidOperation, "no error");
}

jinja::Value sorted_tool() {
    // Keys in ascending order, as the chat-template layer hands them over.
    jinja::Value function = jinja::Value::dict();
    function.insert("description", jinja::Value::none());
    function.insert("name", "get_weather");
    function.insert("parameters", jinja::from_json_text(R"({"type": "object"})"));
    function.insert("strict", true);
    jinja::Value tool = jinja::Value::dict();
    tool.insert("function", function);
    tool.insert("type", "function");
    return tool;
}

TEST(Tojson, FollowsTheChatTemplateRules) {
    jinja::Value ab = jinja::from_json_text(R"({"a": [1, 2], "b": 1})");
    EXPECT_EQ(jinja::to_json_text(ab), R"({"a":[1,2],"b":1})");
    EXPECT_EQ(jinja::to_json_text(ab, 2), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": 1\n}");
    EXPECT_EQ(jinja::to_json_text(ab, 0), "{\n\"a\": [\n1,\n2\n],\n\"b\": 1\n}");
    EXPECT_EQ(jinja::to_json_text(jinja::from_json_text(R"({"a": {}, "b": []})"), 2), "{\n  \"a\": {},\n  \"b\": []\n}");
    // Safe to embed; quotes keep their JSON escape; non-ASCII stays as it is.
    EXPECT_EQ(render("{{ {'a': '<b>'}|tojson }}"), R"({"a":"\u003cb\u003e"})");
    EXPECT_EQ(render("{{ \"it's\"|tojson }}"), R"("it\u0027s")");
    EXPECT_EQ(render("{{ 'say \"hi\" & é'|tojson }}"), R"("say \"hi\" \u0026 é")");
    EXPECT_EQ(render("{{ '\x01\x1f\b'|tojson }}"), R"("\u0001\u001f\b")");
    // An indent that is not a non-negative integer means compact.
    EXPECT_EQ(render("{{ [1]|tojson(indent='2') }}{{ [1]|tojson(indent=-1) }}"), "[1][1]");
    EXPECT_EQ(render("{{ {1: 2, true: 3, 1.5: none}|tojson }}"), R"({"1":3,"1.5":null})");
    // A tool definition prints its keys in the order it was given (ascending here).
    jinja::Value context = jinja::Value::dict();
    context.insert("tool", sorted_tool());
    EXPECT_EQ(render("{{ tool|tojson }}", context),
              R"({"function":{"description":null,"name":"get_weather","parameters":{"type":"object"},)"
              R"("strict":true},"type":"function"})");
}

TEST(Tojson, FailsForValuesWithoutJsonForm) {
    for (const char* source : {"{{ missing|tojson }}", "{{ namespace(a=1)|tojson }}", "{{ range|tojson(indent=2) }}",
                               "{{ {(1, 2): 1}|tojson }}"}) {
        jinja::Error e = render_error(source);
        EXPECT_EQ(e.kind(), jinja::ErrorKind::InvalidOperation) << source;
        EXPECT_EQ(e.detail(), "cannot serialize to JSON") << source;
        ASSERT_NE(e.cause(), nullptr) << source;
        EXPECT_EQ(e.cause()->kind(), jinja::ErrorKind::BadSerialization);
        EXPECT_EQ(e.cause()->detail(), "cannot serialize to JSON");
        EXPECT_NE(e.cause()->cause(), nullptr) << source;
    }
}

TEST(Values, BuildReadAndPrint) {
    jinja::Value v = jinja::from_json_text(R"({"z": 1, "a": [true, null, 2.5, "x'y"], "m": {"k": -3}})");
    ASSERT_TRUE(v.is_dict());
    std::vector<std::string> keys;
    for (const auto& e : v.entries()) keys.emplace_back(e.key.as_string());
    EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m"}));
    EXPECT_EQ(v.repr(), R"({'z': 1, 'a': [True, None, 2.5, "x'y"], 'm': {'k': -3}})");
    EXPECT_EQ(v.find("m")->find("k")->as_integer(), -3);
    EXPECT_EQ(v.find("nope"), nullptr);

    jinja::Value built = jinja::Value::dict();
    built.insert("b", 1);
    built.insert("a", jinja::Value::list({"x", 2.0}));
    built.insert("b", "again");  // keeps its place, takes the new value
    EXPECT_EQ(built.repr(), "{'b': 'again', 'a': ['x', 2.0]}");
    EXPECT_EQ(jinja::from_json(nlohmann::ordered_json::parse(R"({"y": [1], "x": null})")).repr(),
              "{'y': [1], 'x': None}");
    EXPECT_EQ(jinja::Value(1) , jinja::Value(1.0));
    EXPECT_FALSE(jinja::Value::list({1}) == jinja::Value::tuple({1}));

    EXPECT_THROW(jinja::from_json_text("{\"a\": "), jinja::Error);
    std::string deep(600, '[');
    deep += std::string(600, ']');
    EXPECT_THROW(jinja::from_json_text(deep), jinja::Error);
}

TEST(Values, NoneAndUndefinedPrintDifferently) {
    jinja::Value context = jinja::Value::dict();
    context.insert("bos_token", jinja::Value::none());
    EXPECT_EQ(render("[{{ bos_token }}][{{ eos_token }}]", context), "[None][]");
    EXPECT_EQ(render("{{ bos_token is none }} {{ eos_token is defined }} {{ bos_token is defined }}", context),
              "True False True");
}

TEST(Environment, FunctionsFiltersAndGlobals) {
    jinja::Environment env;
    env.add_function("shout", [](const jinja::Arguments& args) {
        args.check_at_most(2, "shout");
        std::string text = args.get(0, "text").str();
        if (args.get(1, "twice").truthy()) text += text;
        return jinja::Value(text + "!");
    });
    env.add_filter("tojson", [](const jinja::Value& v, const jinja::Arguments&) {
        return jinja::Value("custom:" + v.str());
    });
    env.add_global("answer", 42);
    jinja::Template t = env.compile("{{ shout('hi') }} {{ shout(text='yo', twice=true) }} {{ 1|tojson }} {{ answer }}");
    EXPECT_EQ(t.render(jinja::Value()), "hi! yoyo! custom:1 42");

    jinja::Value context = jinja::Value::dict();
    context.insert("answer", 7);
    EXPECT_EQ(env.compile("{{ answer }}").render(context), "7");  // the context hides globals

    try {
        env.compile("\n{{ shout(1, 2, 3) }}").render(jinja::Value());
        FAIL();
    } catch (const jinja::Error& e) {
        EXPECT_EQ(e.kind(), jinja::ErrorKind::TooManyArguments);
        EXPECT_EQ(e.line(), 2);
    }
    // A template keeps the environment it was compiled with.
    jinja::Template before = env.compile("{{ later is defined }}");
    env.add_global("later", 1);
    EXPECT_EQ(before.render(jinja::Value()), "False");
    EXPECT_EQ(env.compile("{{ later is defined }}").render(jinja::Value()), "True");
}

TEST(Errors, RaiseExceptionSurfacesItsMessage) {
    jinja::Environment env;
    env.add_function("raise_exception", [](const jinja::Arguments& args) -> jinja::Value {
        throw jinja::Error(jinja::ErrorKind::InvalidOperation, args.get(0).str());
    });
    try {
        env.compile("line one\n{% if true %}\n{{ raise_exception('Roles must alternate user/assistant.') }}{% endif %}",
                    "chat_template")
            .render(jinja::Value());
        FAIL();
    } catch (const jinja::Error& e) {
        EXPECT_EQ(e.kind(), jinja::ErrorKind::InvalidOperation);
        EXPECT_EQ(e.detail(), "Roles must alternate user/assistant.");
        EXPECT_EQ(e.line(), 3);
        EXPECT_EQ(e.template_name(), "chat_template");
        EXPECT_NE(std::string(e.what()).find("Roles must alternate user/assistant."), std::string::npos);
    }
}

TEST(Errors, SyntaxErrorsNameLineAndColumn) {
    struct Case {
        const char* source;
        int line;
        int column;
        const char* mentions;
    };
    const Case cases[] = {
        {"{{ 1 + }}", 1, 8, "expected an expression"},
        {"ok\n  {% if x %}\n", 2, 13, "close the 'if' tag on line 2"},
        {"a\nb {{ a b }}", 2, 8, "end of print statement"},
        {"{% for x in %}", 1, 13, "expected an expression"},
        {"{% endfor %}", 1, 4, "unknown tag 'endfor'"},
        {"x {# open", 1, 3, "comment"},
        {"{{ 'abc }}", 1, 4, "unterminated string"},
        {"{% set %}", 1, 8, "expected a name"},
        {"{% break %}", 1, 4, "outside a loop"},
        {"{% include 'file' %}", 1, 4, "cannot load other templates"},
        {"{{ x ! y }}", 1, 6, "unexpected char"},
        {"{{ (1 }}", 1, 8, "unexpected '}'"},
        {"{{ x[1 2] }}", 1, 8, "expected ']'"},
    };
    for (const Case& c : cases) {
        try {
            jinja::Environment().compile(c.source, "chat_template");
            ADD_FAILURE() << "compiled: " << c.source;
        } catch (const jinja::Error& e) {
            EXPECT_EQ(e.kind(), jinja::ErrorKind::Syntax) << c.source;
            EXPECT_EQ(e.line(), c.line) << c.source << ": " << e.what();
            EXPECT_EQ(e.column(), c.column) << c.source << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("chat_template:"), std::string::npos) << e.what();
        }
    }
}

TEST(Errors, RenderErrorsNameTheLineAndKind) {
    struct Case {
        const char* source;
        jinja::ErrorKind kind;
        int line;
    };
    const Case cases[] = {
        {"a\n{{ missing.x }}", jinja::ErrorKind::Undefined, 2},
        {"a\nb\n{{ 1 + 'x' }}", jinja::ErrorKind::InvalidOperation, 3},
        {"{% macro m() %}\n{{ nope() }}\n{% endmacro %}\n{{ m() }}", jinja::ErrorKind::Undefined, 2},
        {"{{ 'a'.zfill(3) }}", jinja::ErrorKind::UnknownMethod, 1},
        {"\n{{ 1|frob }}", jinja::ErrorKind::UnknownFilter, 2},
        {"{{ 1 is frob }}", jinja::ErrorKind::UnknownTest, 1},
        {"{{ range(1, 2, 3, 4) }}", jinja::ErrorKind::TooManyArguments, 1},
        {"{{ {}.get() }}", jinja::ErrorKind::MissingArgument, 1},
        {"{{ 9223372036854775807 + 1 }}", jinja::ErrorKind::InvalidOperation, 1},
    };
    for (const Case& c : cases) {
        jinja::Error e = render_error(c.source);
        EXPECT_EQ(e.kind(), c.kind) << c.source << ": " << e.what();
        EXPECT_EQ(e.line(), c.line) << c.source << ": " << e.what();
    }
}

TEST(Limits, StopRunawayTemplates) {
    jinja::Options options;
    options.limits.max_loop_iterations = 10'000;
    options.limits.max_recursion_depth = 20;
    options.limits.max_output_bytes = 1 << 16;
    const char* cases[] = {
        "{% for i in range(5000) %}{% for j in range(5000) %}{% endfor %}{% endfor %}",
        "{% for i in range(100000000) %}{% endfor %}",
        "{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}",
        "{% macro f() %}{% call f() %}{% endcall %}{{ caller() }}{% endmacro %}{{ f() }}",
        "{% for x in [[]] recursive %}{{ loop([[]]) }}{% endfor %}",
        "{% for i in range(5000) %}{{ 'x' * 100 }}{% endfor %}",
        "{{ 'ab' * 100000000000 }}",
        "{{ [1] * 100000000000 }}",
        "{{ [1]|batch(100000000000, 0) }}",
        "{{ '%100000000000d' % 1 }}",
        "{{ '{:>99999999}'.format(1) }}",
        "{{ {'a': [[[[1]]]]}|tojson(indent=60000) }}",
        "{% set ns = namespace(s='x') %}{% for i in range(9000) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}",
        "{% set ns = namespace(l=[]) %}{% for i in range(9000) %}{% set ns.l = [ns.l] %}{% endfor %}",
    };
    for (const char* source : cases) {
        jinja::Error e = render_error(source, options);
        EXPECT_EQ(e.kind(), jinja::ErrorKind::LimitExceeded) << source << ": " << e.what();
    }
    // Deeply nested source is refused while parsing, not by overflowing the stack.
    std::string nested = "{{ " + std::string(5000, '(') + "1" + std::string(5000, ')') + " }}";
    EXPECT_EQ(render_error(nested).kind(), jinja::ErrorKind::Syntax);
    std::string blocks;
    for (int i = 0; i < 2000; ++i) blocks += "{% if true %}";
    EXPECT_EQ(render_error(blocks).kind(), jinja::ErrorKind::Syntax);
}

TEST(Limits, NamespacesThatHoldThemselvesAreFreed) {
    // Cycles through namespaces and macros must neither leak nor loop when printed.
    EXPECT_THROW(render("{% set ns = namespace() %}{% set ns.me = ns %}{{ ns }}"), jinja::Error);
    EXPECT_EQ(render("{% macro m() %}x{% endmacro %}{% set ns = namespace(m=m) %}{{ ns.m() }}"), "x");
}

TEST(Template, RendersConcurrently) {
    jinja::Options options;
    options.trim_blocks = true;
    jinja::Template t = jinja::Environment(options).compile(
        "{% for m in messages %}{{ m.role|upper }}: {{ m.content|trim }}\n{% endfor %}");
    jinja::Value context = jinja::Value::dict();
    context.insert("messages", jinja::from_json_text(R"([{"role": "user", "content": " hi "},
                                                          {"role": "assistant", "content": "yo"}])"));
    std::string expected = t.render(context);
    EXPECT_EQ(expected, "USER: hi\nASSISTANT: yo\n");
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 200; ++k) {
                if (t.render(context) != expected) ++mismatches;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
