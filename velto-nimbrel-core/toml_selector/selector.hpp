#pragma once
// A TOML model-selection file as one record, and the step that builds the
// single loader the engine runs from it: the selected model's loader, inside
// a speculative loader when a draft is given, inside an AnyMoE loader when
// an "anymoe" table is given (AnyMoE outermost).
//
//   TomlSelector s = toml_selector::read_toml_selector_file("selection.toml");
//   std::unique_ptr<Loader> loader = toml_selector::build_toml_selection_loader(
//       std::move(s), TomlLoaderArgs{chat_template, jinja, no_kv_cache}, makers);

#include "velto-nimbrel-core/pipeline/loader.hpp"
#include "velto-nimbrel-core/pipeline/normal/amoe_experts.hpp"
#include "velto-nimbrel-core/toml_selector/selected.hpp"

#include <toml++/toml.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velto_nimbrel_core::toml_selector {

template <class Model> struct SpeculativeSelectedOf {
    std::size_t gamma = 0;
    Model draft_model;
};

struct AnyMoeTomlModelSelected {
    AnyMoeConfig config;
    std::string dataset_json;
    std::string prefix;
    std::string mlp;
    std::vector<std::string> model_ids;
    std::vector<std::size_t> layers;  // empty when the key is missing
};

template <class Model> struct TomlSelectorOf {
    std::optional<std::string> tokenizer_json;
    Model model;
    std::optional<SpeculativeSelectedOf<Model>> speculative;
    std::optional<AnyMoeTomlModelSelected> anymoe;
};
using SpeculativeTomlModelSelected = SpeculativeSelectedOf<TomlModelSelected>;
using TomlSelector = TomlSelectorOf<TomlModelSelected>;

// What the model loader adds from its own selection.
struct TomlLoaderArgs {
    std::optional<std::string> chat_template;
    std::optional<std::string> jinja_explicit;
    bool no_kv_cache = false;
};

// The four values every model of the file is built with.
struct TomlLoaderParams {
    std::optional<std::string> chat_template;
    std::optional<std::string> tokenizer_json;
    std::optional<std::string> jinja_explicit;
    bool no_kv_cache = false;
};
using TomlBuildArgs = TomlLoaderParams;

// The builder of one model's loader and the two wrappers. Each throws
// base::Error to refuse; a wrapper owns the loaders it is handed.
template <class Model> struct TomlLoaderMakers {
    std::function<std::unique_ptr<Loader>(TomlLoaderParams, Model)> build;
    std::function<std::unique_ptr<Loader>(std::unique_ptr<Loader> target, std::unique_ptr<Loader> draft,
                                          std::size_t gamma)>
        speculative;
    std::function<std::unique_ptr<Loader>(AnyMoeTomlModelSelected, std::unique_ptr<Loader> inner)> anymoe;
};

// Target first; the draft with the same four values; a failed draft
// releases the target and its error ends the step.
template <class Model>
std::unique_ptr<Loader> build_toml_selection_loader(TomlSelectorOf<Model> selector, TomlLoaderArgs args,
                                                    const TomlLoaderMakers<Model>& makers) {
    TomlLoaderParams params{args.chat_template, selector.tokenizer_json, args.jinja_explicit, args.no_kv_cache};
    std::unique_ptr<Loader> loader = makers.build(params, std::move(selector.model));
    if (selector.speculative) {
        std::unique_ptr<Loader> draft = makers.build(std::move(params), std::move(selector.speculative->draft_model));
        loader = makers.speculative(std::move(loader), std::move(draft), selector.speculative->gamma);
    }
    if (selector.anymoe) loader = makers.anymoe(std::move(*selector.anymoe), std::move(loader));
    return loader;
}

// The document's top-level table: "tokenizer_json", "model" (required),
// "speculative" (gamma and draft_model), "anymoe" (config, dataset_json,
// prefix, mlp, model_ids, layers); other keys skipped. The tables may also
// be arrays in field order. Throws base::Error with the reader's message.
TomlSelector parse_toml_selector(const toml::table& document);

// The file read whole and parsed. Throws base::Error: "Could not load toml
// selector file at PATH" when it cannot be read or is not UTF-8, the TOML
// reader's message with its line and column, or a reading failure.
TomlSelector read_toml_selector_file(const std::string& path);

}  // namespace velto_nimbrel_core::toml_selector
