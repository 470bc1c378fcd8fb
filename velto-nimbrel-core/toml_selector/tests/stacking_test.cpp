// The loader-building step with stub models, builders and wrappers that
// record what they get and count the loaders released.

#include "velto-nimbrel-core/toml_selector/selector.hpp"

#include "platform/base/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velto_nimbrel_core::toml_selector {
namespace {

struct StubModel {
    std::string id;
    bool fails = false;
};

struct Record {
    std::vector<std::string> built;  // "id|chat|tok|jinja|kv" per build
    int released = 0;
};

std::string show(const std::optional<std::string>& s) { return s.value_or("-"); }

class StubLoader final : public Loader {
public:
    StubLoader(std::string id, Record& record) : id_(std::move(id)), record_(record) {}
    StubLoader(std::string id, Record& record, std::unique_ptr<Loader> a, std::unique_ptr<Loader> b = nullptr)
        : id_(std::move(id)), record_(record), a_(std::move(a)), b_(std::move(b)) {}
    ~StubLoader() override { ++record_.released; }
    // The wrapper's own name and its wrapped loaders: "spec(t,d)".
    std::string model_id() const override {
        if (!a_) return id_;
        return id_ + "(" + a_->model_id() + (b_ ? "," + b_->model_id() : "") + ")";
    }
    ModelKind model_kind() const override { return {}; }

private:
    std::string id_;
    Record& record_;
    std::unique_ptr<Loader> a_, b_;
};

TomlLoaderMakers<StubModel> makers(Record& r) {
    TomlLoaderMakers<StubModel> m;
    m.build = [&r](TomlLoaderParams p, StubModel model) -> std::unique_ptr<Loader> {
        r.built.push_back(model.id + "|" + show(p.chat_template) + "|" + show(p.tokenizer_json) + "|" +
                          show(p.jinja_explicit) + "|" + (p.no_kv_cache ? "nokv" : "kv"));
        if (model.fails) throw base::Error("cannot build " + model.id);
        return std::make_unique<StubLoader>(model.id, r);
    };
    m.speculative = [&r](std::unique_ptr<Loader> target, std::unique_ptr<Loader> draft, std::size_t gamma) {
        return std::make_unique<StubLoader>("spec" + std::to_string(gamma), r, std::move(target), std::move(draft));
    };
    m.anymoe = [&r](AnyMoeTomlModelSelected a, std::unique_ptr<Loader> inner) {
        return std::make_unique<StubLoader>("amoe:" + a.prefix + "/" + a.mlp, r, std::move(inner));
    };
    return m;
}

TEST(TomlSelectionLoader, StacksWrappersAroundTheModel) {
    AnyMoeTomlModelSelected amoe;
    amoe.prefix = "model.layers";
    amoe.mlp = "mlp";
    const TomlLoaderArgs args{"chat.json", "t.jinja", true};
    struct Case {
        const char* label;
        bool speculative, anymoe;
        std::string id;
        std::vector<std::string> built;
    };
    const Case cases[] = {
        {"model only", false, false, "target", {"target|chat.json|tok.json|t.jinja|nokv"}},
        {"speculative", true, false, "spec4(target,draft)",
         {"target|chat.json|tok.json|t.jinja|nokv", "draft|chat.json|tok.json|t.jinja|nokv"}},
        {"anymoe", false, true, "amoe:model.layers/mlp(target)", {"target|chat.json|tok.json|t.jinja|nokv"}},
        {"both", true, true, "amoe:model.layers/mlp(spec4(target,draft))",
         {"target|chat.json|tok.json|t.jinja|nokv", "draft|chat.json|tok.json|t.jinja|nokv"}},
    };
    for (const Case& c : cases) {
        Record r;
        TomlSelectorOf<StubModel> s;
        s.tokenizer_json = "tok.json";
        s.model = {"target"};
        if (c.speculative) s.speculative = SpeculativeSelectedOf<StubModel>{4, {"draft"}};
        if (c.anymoe) s.anymoe = amoe;
        const auto m = makers(r);
        std::unique_ptr<Loader> loader = build_toml_selection_loader(std::move(s), args, m);
        EXPECT_EQ(loader->model_id(), c.id) << c.label;
        EXPECT_EQ(r.built, c.built) << c.label;
        EXPECT_EQ(r.released, 0) << c.label;
        const int made = static_cast<int>(c.built.size()) + c.speculative + c.anymoe;
        loader.reset();
        EXPECT_EQ(r.released, made) << c.label << ": every loader made is owned by the result";
    }

    // No tokenizer override and no loader arguments reach the builder as none.
    Record r;
    TomlSelectorOf<StubModel> s;
    s.model = {"plain"};
    build_toml_selection_loader(std::move(s), {}, makers(r));
    EXPECT_EQ(r.built, (std::vector<std::string>{"plain|-|-|-|kv"}));
}

TEST(TomlSelectionLoader, AFailedBuildReleasesWhatWasBuilt) {
    struct Case {
        const char* label;
        bool target_fails, draft_fails;
        std::string error;
        int built, released;
    };
    const Case cases[] = {
        {"draft fails", false, true, "cannot build draft", 2, 1},
        {"target fails", true, false, "cannot build target", 1, 0},
    };
    for (const Case& c : cases) {
        Record r;
        TomlSelectorOf<StubModel> s;
        s.model = {"target", c.target_fails};
        s.speculative = SpeculativeSelectedOf<StubModel>{4, {"draft", c.draft_fails}};
        s.anymoe = AnyMoeTomlModelSelected{};
        try {
            build_toml_selection_loader(std::move(s), {}, makers(r));
            ADD_FAILURE() << c.label << ": built";
        } catch (const base::Error& e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.label;
        }
        EXPECT_EQ(static_cast<int>(r.built.size()), c.built) << c.label << ": the draft is not built after the target fails";
        EXPECT_EQ(r.released, c.released) << c.label;
    }

    // A wrapper that refuses releases the loaders it was handed.
    Record r;
    auto m = makers(r);
    m.speculative = [](std::unique_ptr<Loader>, std::unique_ptr<Loader>, std::size_t) -> std::unique_ptr<Loader> {
        throw base::Error("no speculative decoding");
    };
    TomlSelectorOf<StubModel> s;
    s.model = {"target"};
    s.speculative = SpeculativeSelectedOf<StubModel>{1, {"draft"}};
    EXPECT_THROW(build_toml_selection_loader(std::move(s), {}, m), base::Error);
    EXPECT_EQ(r.released, 2);
}

}  // namespace
}  // namespace velto_nimbrel_core::toml_selector
