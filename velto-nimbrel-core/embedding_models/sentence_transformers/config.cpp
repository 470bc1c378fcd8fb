#include "velto-nimbrel-core/embedding_models/sentence_transformers/config.hpp"

#include "platform/json/reader_impl.hpp"

namespace velto_nimbrel_core::embedding_models::sentence_transformers {

const json::Record<Pooling>& json_description(const Pooling*) {
    using C = Pooling;
    static const json::Record<C> r("Pooling", {
        json::field("word_embedding_dimension", &C::word_embedding_dimension),
        json::field("pooling_mode_cls_token", &C::pooling_mode_cls_token),
        json::field("pooling_mode_mean_tokens", &C::pooling_mode_mean_tokens),
        json::field("pooling_mode_max_tokens", &C::pooling_mode_max_tokens),
        json::field("pooling_mode_mean_sqrt_len_tokens", &C::pooling_mode_mean_sqrt_len_tokens),
        json::field("pooling_mode_weightedmean_tokens", &C::pooling_mode_weightedmean_tokens),
        json::field("pooling_mode_lasttoken", &C::pooling_mode_lasttoken),
        json::field("include_prompt", &C::include_prompt),
    });
    return r;
}

const json::Enum<DenseActivation>& json_description(const DenseActivation*) {
    static const json::Enum<DenseActivation> e("DenseActivation", {
        {DenseActivation::Identity, {"Identity", "torch.nn.modules.linear.Identity"}},
    });
    return e;
}

const json::Record<Dense>& json_description(const Dense*) {
    using C = Dense;
    static const json::Record<C> r("Dense", {
        json::field("in_features", &C::in_features),
        json::field("out_features", &C::out_features),
        json::field("bias", &C::bias),
        json::field("activation_function", &C::activation_function),
    });
    return r;
}

const json::Enum<EmbeddingModuleType>& json_description(const EmbeddingModuleType*) {
    static const json::Enum<EmbeddingModuleType> e("EmbeddingModuleType", {
        {EmbeddingModuleType::Transformer, {"transformer"}},
        {EmbeddingModuleType::Pooling, {"pooling"}},
        {EmbeddingModuleType::Dense, {"dense"}},
        {EmbeddingModuleType::Normalize, {"normalize"}},
    });
    return e;
}

const json::Record<EmbeddingModule>& json_description(const EmbeddingModule*) {
    using C = EmbeddingModule;
    static const json::Record<C> r("EmbeddingModule", {
        json::field("path", &C::path),
        json::field("type", &C::type, embedding_module_type_kind()),
    });
    return r;
}

namespace {

EmbeddingModuleType module_type_of(const std::string& text) {
    const auto dot = text.rfind('.');
    std::string last = dot == std::string::npos ? text : text.substr(dot + 1);
    for (char& c : last)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const int i = json::description<EmbeddingModuleType>().find(last);
    // The whole string is quoted, as the file gives it.
    if (i < 0)
        throw json::Error("invalid value: " + json::detail::describe(json::Value(text)) +
                          ", expected Transformer/Pooling/Dense/Normalize");
    return json::description<EmbeddingModuleType>().from_name(last);
}

}  // namespace

json::Kind<EmbeddingModuleType> embedding_module_type_kind() {
    static const json::Kind<EmbeddingModuleType> k = json::custom<EmbeddingModuleType>(
        [](const json::Value& v, EmbeddingModuleType& out) {
            if (!v.is_string())
                throw json::Error("invalid type: " + json::detail::describe(v) +
                                  ", expected a sentence-transformers module type string");
            out = module_type_of(v.as_string());
        },
        [](json::Reader& in, EmbeddingModuleType& out) {
            if (in.peek() != '"') in.fail_invalid_type("a sentence-transformers module type string");
            const auto text = in.read<std::string>();
            try {
                out = module_type_of(text);
            } catch (const json::Error& e) {
                in.fail(e.message());
            }
        },
        [](json::Sink& out, const EmbeddingModuleType& t) {
            out.string(json::description<EmbeddingModuleType>().name_of(t));
        });
    return k;
}

std::vector<EmbeddingModule> read_modules(std::string_view modules_json_text) {
    return json::read(json::list(json::kind<EmbeddingModule>()), modules_json_text);
}

}  // namespace velto_nimbrel_core::embedding_models::sentence_transformers
