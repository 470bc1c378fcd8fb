#pragma once
// Puts the plain text models of this build into the text loaders' constructor
// table. Idempotent; called before the table is first used for a load.
//
//   register_builtin_text_models();
//   auto model = normal_arch_loader(NormalLoaderKind::Phi3)->load_model(config, weights, std::move(md), attention);

namespace velto_nimbrel_core::models {

void register_builtin_text_models();

}  // namespace velto_nimbrel_core::models
