// Runs the case files of the configuration records: every "tests/config_cases.json"
// under the engine's folders. A case file lists records; for each record it
// gives its field order, a minimal and a full real-shaped input with the
// values expected from them, the required, defaulted and optional keys, array
// forms by length, and further cases (input text and expected dump or message).
// A further case may add "tree": the expectations when the same input is
// parsed first and read as a value tree (messages without position). A case's
// input may be "with" / "without": the minimal input with members set or removed.
// A record may ask for its full input cut at every byte ("cut_every_byte").
// The harness derives the routine cases (each required key left out or null,
// each defaulted key null, each optional key null) from those lists.

#include "velto-nimbrel-core/utils/tests/config_registry.hpp"

#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fmt/format.h>

namespace config_cases {
namespace {

namespace fs = std::filesystem;

struct Spec {
    fs::path file;
    std::size_t index = 0;
    std::string label;
};
void PrintTo(const Spec& s, std::ostream* os) { *os << s.file.string() << " record " << s.index; }

std::vector<Spec> find_specs() {
    std::vector<Spec> out;
    for (const char* root : {"velto-nimbrel-core", "velto-nimbrel-quant"}) {
        const fs::path dir = fs::path(PV_SOURCE_DIR) / root;
        if (!fs::exists(dir)) continue;
        std::vector<fs::path> files;
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (e.is_regular_file() && e.path().filename() == "config_cases.json") files.push_back(e.path());
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            const json::Value doc = json::parse_file(f.string());
            const auto* records = doc.find("records");
            if (!records) continue;
            for (std::size_t i = 0; i < records->size(); ++i) {
                std::string label = (*records).as_array()[i].find("record")->as_string();
                for (char& c : label)
                    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                out.push_back({f, i, label});
            }
        }
    }
    return out;
}

struct Outcome {
    bool ok = false;
    json::Value dump;
    std::string message;  // without position
    std::string what;     // with position
};

Outcome run(const RecordEntry& entry, std::string_view text) {
    Outcome o;
    try {
        o.dump = entry.read(text);
        o.ok = true;
    } catch (const json::Error& e) {
        o.message = e.message();
        o.what = e.what();
    } catch (const base::Error& e) {
        o.message = o.what = std::string("(not a json::Error) ") + e.what();
    }
    return o;
}

// Value reading: the text parsed whole, then the tree read by the record.
Outcome run_tree(const RecordEntry& entry, std::string_view text) {
    Outcome o;
    if (!entry.read_tree) {
        o.message = o.what = "(no value reading for " + entry.name + ")";
        return o;
    }
    try {
        o.dump = entry.read_tree(json::parse(text));
        o.ok = true;
    } catch (const json::Error& e) {
        o.message = e.message();
        o.what = e.what();
    } catch (const base::Error& e) {
        o.message = o.what = std::string("(not a json::Error) ") + e.what();
    }
    return o;
}

bool same_number(const json::Value& a, const json::Value& b) {
    if (a.is_integer() && b.is_integer()) return a == b;
    const double x = a.as_f64();
    const double y = b.as_f64();
    if (std::isinf(x) || std::isinf(y)) return x == y;
    return std::fabs(x - y) <= 1e-6 * std::max({1.0, std::fabs(x), std::fabs(y)});
}

// Every member of `expected` is in `actual` with an equal value; arrays must
// match element by element; floats compare within single precision.
void expect_subset(const json::Value& expected, const json::Value& actual, const std::string& path) {
    if (expected.is_number() && actual.is_number()) {
        EXPECT_TRUE(same_number(expected, actual))
            << path << ": expected " << json::write(expected) << ", got " << json::write(actual);
        return;
    }
    if (expected.is_object() && actual.is_object()) {
        for (const auto& [k, v] : expected.as_object()) {
            const auto* a = actual.find(k);
            if (!a) {
                ADD_FAILURE() << path << "." << k << ": missing in " << json::write(actual);
                continue;
            }
            expect_subset(v, *a, path + "." + k);
        }
        return;
    }
    if (expected.is_array() && actual.is_array() && expected.size() == actual.size()) {
        for (std::size_t i = 0; i < expected.size(); ++i)
            expect_subset(expected.as_array()[i], actual.as_array()[i], fmt::format("{}[{}]", path, i));
        return;
    }
    EXPECT_EQ(json::write(expected), json::write(actual)) << path;
}

class RecordCases : public ::testing::TestWithParam<Spec> {
protected:
    void SetUp() override {
        const json::Value doc = json::parse_file(GetParam().file.string());
        spec_ = doc.find("records")->as_array()[GetParam().index];
        dir_ = GetParam().file.parent_path();
        const std::string& name = spec_.find("record")->as_string();
        entry_ = find_record(name);
        ASSERT_NE(entry_, nullptr) << "no record registered as " << name;
    }

    // The text of an input given as "<what>" (a value), "<what>_text" (a
    // text), "<what>_file" (a file beside the case file) or, for a case,
    // "with" and "without": the minimal input with these members set or
    // removed.
    std::optional<std::string> text_of(const json::Value& holder, const std::string& what) const {
        const auto* w = holder.find("with");
        const auto* wo = holder.find("without");
        if ((w || wo) && what == "input") {
            const auto minimal = text_of(spec_, "minimal");
            if (!minimal) return std::nullopt;
            json::Value v = json::parse(*minimal);
            if (wo)
                for (const auto& k : wo->as_array()) v.as_object().erase(k.as_string());
            if (w)
                for (const auto& [k, x] : w->as_object()) v.as_object().set(k, x);
            return json::write(v);
        }
        if (const auto* t = holder.find(what + "_text")) return t->as_string();
        if (const auto* f = holder.find(what + "_file")) return pv_testing::read_text(dir_ / f->as_string());
        if (const auto* v = holder.find(what)) return json::write(*v);
        return std::nullopt;
    }

    std::vector<std::string> keys(const char* name) const {
        std::vector<std::string> out;
        if (const auto* list = spec_.find(name))
            for (const auto& k : list->as_array()) out.push_back(k.as_string());
        return out;
    }

    // Checks one outcome against "expect", "dump", "error", "error_prefix"
    // or "error_at" of `c`; with none of them the read must succeed.
    void check(const json::Value& c, const Outcome& o, const std::string& label) const {
        SCOPED_TRACE(label);
        if (const auto* e = c.find("error")) {
            EXPECT_FALSE(o.ok) << "read, expected " << e->as_string() << "; dump " << json::write(o.dump);
            EXPECT_EQ(o.message, e->as_string());
        } else if (const auto* p = c.find("error_prefix")) {
            EXPECT_FALSE(o.ok) << "read, expected an error";
            EXPECT_EQ(o.message.substr(0, p->as_string().size()), p->as_string()) << o.message;
        } else if (const auto* w = c.find("error_at")) {
            EXPECT_FALSE(o.ok) << "read, expected " << w->as_string();
            EXPECT_EQ(o.what, w->as_string());
        } else {
            ASSERT_TRUE(o.ok) << o.what;
            if (const auto* d = c.find("dump")) {
                // The whole dump, members in any order.
                expect_subset(*d, o.dump, "$");
                expect_subset(o.dump, *d, "$");
            }
            if (const auto* x = c.find("expect")) expect_subset(*x, o.dump, "$");
        }
    }

    json::Value spec_;
    fs::path dir_;
    const RecordEntry* entry_ = nullptr;
};

json::Value without(json::Value v, const std::string& key) {
    v.as_object().erase(key);
    return v;
}
json::Value with(json::Value v, const std::string& key, json::Value value) {
    v.as_object().set(key, std::move(value));
    return v;
}

TEST_P(RecordCases, FieldOrderIsTheTables) {
    const auto fields = keys("fields");
    if (fields.empty()) GTEST_SKIP() << "no field table";
    EXPECT_EQ(entry_->fields, fields);
}

TEST_P(RecordCases, MinimalAndFullInputs) {
    for (const char* what : {"minimal", "full"}) {
        const auto text = text_of(spec_, what);
        if (!text) continue;
        json::Value c = json::Value::object();
        if (const auto* e = spec_.find(std::string(what) + "_expect")) c["expect"] = *e;
        check(c, run(*entry_, *text), what);
    }
}

TEST_P(RecordCases, AbsentAndNullKeys) {
    const auto text = text_of(spec_, "minimal");
    if (!text) GTEST_SKIP() << "no minimal input";
    const json::Value minimal = json::parse(*text);
    const Outcome base = run(*entry_, *text);
    ASSERT_TRUE(base.ok) << base.what;
    const auto required = keys("required");
    for (const auto& k : required) {
        const Outcome missing = run(*entry_, json::write(without(minimal, k)));
        EXPECT_EQ(missing.message, "missing field `" + k + "`") << "without " << k;
        const Outcome null = run(*entry_, json::write(with(minimal, k, nullptr)));
        EXPECT_FALSE(null.ok) << k << ": null read as a value";
        EXPECT_EQ(null.message.find("missing field"), std::string::npos) << k << ": null taken for absence";
    }
    if (!required.empty()) {
        json::Value none = minimal;
        for (const auto& k : required) none.as_object().erase(k);
        EXPECT_EQ(run(*entry_, json::write(none)).message, "missing field `" + required.front() + "`");
    }
    for (const auto& k : keys("defaulted")) {
        const Outcome null = run(*entry_, json::write(with(without(minimal, k), k, nullptr)));
        EXPECT_FALSE(null.ok) << k << ": null accepted for a defaulted field";
    }
    for (const auto& k : keys("optional")) {
        const Outcome null = run(*entry_, json::write(with(without(minimal, k), k, nullptr)));
        ASSERT_TRUE(null.ok) << k << ": " << null.what;
        const auto* v = null.dump.find(k);
        ASSERT_NE(v, nullptr) << k;
        EXPECT_TRUE(v->is_null()) << k << " is " << json::write(*v);
    }
    if (const auto* s = spec_.find("struct")) {
        const std::string expectation = s->as_string();
        EXPECT_EQ(run(*entry_, "null").message, "invalid type: null, expected " + expectation);
        EXPECT_EQ(run(*entry_, " 5 ").message, "invalid type: integer `5`, expected " + expectation);
        EXPECT_EQ(run(*entry_, *text + " x").message, "trailing characters");
    }
}

TEST_P(RecordCases, ArrayForms) {
    const auto* arrays = spec_.find("arrays");
    if (!arrays) GTEST_SKIP() << "no array forms";
    const auto fields = keys("fields");
    ASSERT_FALSE(fields.empty()) << "array forms need the field table";
    // The elements come from the object given as "array_source", else from the
    // full or the minimal input; a key that is absent there becomes null.
    const auto source = text_of(spec_, "array_source")
                            .value_or(text_of(spec_, "full").value_or(text_of(spec_, "minimal").value_or("{}")));
    const json::Value object = json::parse(source);
    const Outcome whole = run(*entry_, source);
    for (const auto& c : arrays->as_array()) {
        const auto* len = c.find("length");
        const std::size_t n = len->is_string() ? fields.size() : len->as_u64();
        json::Value array = json::Value::array();
        for (std::size_t i = 0; i < n && i < fields.size(); ++i) {
            const auto* v = object.find(fields[i]);
            array.push_back(v ? *v : json::Value());
        }
        for (std::size_t i = fields.size(); i < n; ++i) array.push_back(json::Value());
        const Outcome o = run(*entry_, json::write(array));
        check(c, o, fmt::format("array of {}", n));
        if (c.find("same_as_object")) {
            ASSERT_TRUE(whole.ok) << whole.what;
            EXPECT_EQ(json::write(o.dump), json::write(whole.dump)) << "array of " << n;
        }
    }
}

// With "cut_every_byte", every proper prefix of the full input is refused
// with the reader's own error.
TEST_P(RecordCases, CutInputs) {
    if (!spec_.find("cut_every_byte")) GTEST_SKIP() << "no cut inputs";
    const auto text = text_of(spec_, "full");
    ASSERT_TRUE(text.has_value()) << "cut inputs need the full input";
    ASSERT_TRUE(run(*entry_, *text).ok);
    // Cuts within the trailing whitespace still hold the whole value.
    const std::size_t end = text->find_last_not_of(" \t\r\n") + 1;
    for (std::size_t n = 0; n < end; ++n) {
        const Outcome o = run(*entry_, std::string_view(*text).substr(0, n));
        EXPECT_FALSE(o.ok) << "read when cut at byte " << n;
        EXPECT_TRUE(o.what.find(" at line ") != std::string::npos) << "cut at byte " << n << ": " << o.what;
    }
}

TEST_P(RecordCases, FurtherCases) {
    const auto* cases = spec_.find("cases");
    if (!cases) GTEST_SKIP() << "no further cases";
    for (const auto& c : cases->as_array()) {
        const std::string label = c.find("name") ? c.find("name")->as_string() : json::write(c);
        const auto text = text_of(c, "input");
        ASSERT_TRUE(text.has_value()) << label << ": no input";
        check(c, run(*entry_, *text), label);
        if (const auto* tree = c.find("tree")) check(*tree, run_tree(*entry_, *text), label + " (value tree)");
    }
}

INSTANTIATE_TEST_SUITE_P(Records, RecordCases, ::testing::ValuesIn(find_specs()),
                         [](const ::testing::TestParamInfo<Spec>& info) {
                             return fmt::format("{}_{}", info.param.label, info.index);
                         });

}  // namespace
}  // namespace config_cases
