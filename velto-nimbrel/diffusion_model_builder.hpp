#pragma once
// Loading the diffusion (FLUX) model into a running engine.
//
//     DiffusionModelBuilder b("black-forest-labs/FLUX.1-schnell", 0);
//     b.token_source = TokenSource{TokenSource::Literal{token}};
//     b.hub_cache = app_data / "models" / "hub";
//     std::shared_ptr<EngineHandle> handle = std::move(b).build();

#include "velto-nimbrel-core/pipeline/diffusion/loader.hpp"
#include "velto-nimbrel/builder_settings.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace velto_nimbrel {

struct DiffusionModelBuilder {
    // Loader kind 0: plain FLUX; 1: FLUX with the transformer kept on the processor.
    DiffusionModelBuilder(std::string model_id, std::uint8_t loader_kind);

    std::string model_id;
    std::uint8_t loader_kind = 0;
    TokenSource token_source;
    std::optional<std::string> hf_revision;
    ModelDType dtype = ModelDType::Auto;
    std::size_t max_num_seqs = 32;
    bool with_logging = false;
    // Owner of the T5 encoder and tokenizer repositories; unset: the loader's
    // own default (the T5_REPO_OWNER environment setting).
    std::optional<std::string> t5_repo_owner;
    // The hub cache folder; unset: the hub client's default.
    std::optional<std::filesystem::path> hub_cache;

    // Loads the model and starts its engine (no dummy request). Throws
    // base::Error with the failing step's message.
    std::shared_ptr<core::EngineHandle> build() &&;

    // The steps' inputs, as the build makes them.
    core::DiffusionLoaderBuilder loader_builder() const;
    core::DiffusionLoadRequest load_request() const;
    core::EngineBuilder engine_builder(core::SharedPipeline pipeline) const;  // throws for max_num_seqs 0
};

}  // namespace velto_nimbrel
