#include "platform/jinja/tests/oracle.hpp"

#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace jinja_testing {

jinja::Environment make_environment(const Case& c) {
    jinja::Options options;
    options.trim_blocks = c.trim_blocks;
    options.lstrip_blocks = c.lstrip_blocks;
    options.keep_trailing_newline = c.keep_trailing_newline;
    jinja::Environment env(options);
    env.add_function("raise_exception", [](const jinja::Arguments& args) -> jinja::Value {
        args.check_at_most(1, "raise_exception");
        throw jinja::Error(jinja::ErrorKind::InvalidOperation, args.get(0).str());
    });
    env.add_function("strftime_now", [](const jinja::Arguments& args) -> jinja::Value {
        args.check_at_most(1, "strftime_now");
        std::tm tm{};
        tm.tm_year = 2025 - 1900;
        tm.tm_mon = 2;
        tm.tm_mday = 7;
        tm.tm_hour = 0;
        tm.tm_min = 5;
        tm.tm_sec = 9;
        tm.tm_wday = 5;
        tm.tm_yday = 65;
        char buf[256];
        std::size_t n = std::strftime(buf, sizeof buf, args.get(0).str().c_str(), &tm);
        return jinja::Value(std::string(buf, n));
    });
    return env;
}

Outcome render_with_engine(const Case& c) {
    try {
        jinja::Environment env = make_environment(c);
        jinja::Template t = env.compile(c.source, c.name);
        return {true, t.render(jinja::from_json_text(c.context_json))};
    } catch (const jinja::Error& e) {
        return {false, e.what()};
    }
}

bool jinja2_available() {
    std::string python = pv_testing::system_python();
    if (python.empty()) return false;
    return std::system((python + " -c 'import jinja2' 2>/dev/null").c_str()) == 0;
}

std::vector<Outcome> render_with_jinja2(const std::vector<Case>& cases) {
    pv_testing::TempDir dir;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Case& c : cases) {
        nlohmann::ordered_json item;
        item["template"] = c.source;
        item["context"] = nlohmann::ordered_json::parse(c.context_json);
        item["options"] = {{"trim_blocks", c.trim_blocks},
                           {"lstrip_blocks", c.lstrip_blocks},
                           {"keep_trailing_newline", c.keep_trailing_newline}};
        list.push_back(std::move(item));
    }
    pv_testing::write_text(dir / "cases.json", list.dump());
    std::string command = pv_testing::system_python() + " " + JINJA2_ORACLE_SCRIPT + " " +
                          (dir / "cases.json").string() + " " + (dir / "results.json").string();
    if (std::system(command.c_str()) != 0) {
        ADD_FAILURE() << "the Jinja2 reference failed to run: " << command;
        return {};
    }
    auto results = nlohmann::json::parse(pv_testing::read_text(dir / "results.json"));
    std::vector<Outcome> out;
    for (const auto& r : results) {
        bool ok = r["ok"].get<bool>();
        out.push_back({ok, ok ? r["output"].get<std::string>() : r["error"].get<std::string>()});
    }
    return out;
}

void expect_same_as_jinja2(const std::vector<Case>& cases) {
    if (!jinja2_available()) GTEST_SKIP() << "python3-jinja2 is not installed";
    std::vector<Outcome> expected = render_with_jinja2(cases);
    ASSERT_EQ(expected.size(), cases.size());
    std::size_t rendered = 0;
    for (const Outcome& o : expected) rendered += o.ok ? 1 : 0;
    // Cases where Jinja2 fails check that we fail too; most should render.
    std::printf("%zu cases, %zu rendered by Jinja2\n", cases.size(), rendered);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        Outcome ours = render_with_engine(c);
        SCOPED_TRACE("case " + c.name + "\n--- template ---\n" + c.source + "\n--- context ---\n" + c.context_json);
        if (!expected[i].ok && std::getenv("JINJA_ORACLE_VERBOSE") != nullptr) {
            std::printf("Jinja2 refuses %s: %s\n", c.name.c_str(), expected[i].text.c_str());
        }
        if (!expected[i].ok) {
            EXPECT_FALSE(ours.ok) << "Jinja2 fails (" << expected[i].text << ") but we rendered:\n" << ours.text;
            continue;
        }
        if (!ours.ok) {
            ADD_FAILURE() << "Jinja2 renders:\n" << expected[i].text << "\nbut we fail: " << ours.text;
            continue;
        }
        EXPECT_EQ(ours.text, expected[i].text);
    }
}

}  // namespace jinja_testing
