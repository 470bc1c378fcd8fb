#include "velto-nimbrel-core/model_loader/model_loader.hpp"

#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "platform/json/json.hpp"
#include "velto-nimbrel-core/lora/ordering.hpp"
#include "velto-nimbrel-core/pipeline/auto/auto_loader.hpp"
#include "velto-nimbrel-core/pipeline/diffusion/loader.hpp"
#include "velto-nimbrel-core/pipeline/embedding/loader.hpp"
#include "velto-nimbrel-core/pipeline/ggml/ggml_loader.hpp"
#include "velto-nimbrel-core/pipeline/gguf/gguf_loader.hpp"
#include "velto-nimbrel-core/pipeline/loaders/kinds.hpp"
#include "velto-nimbrel-core/pipeline/multimodal.hpp"
#include "velto-nimbrel-core/pipeline/normal/normal_loader.hpp"
#include "velto-nimbrel-core/toml_selector/selector.hpp"
#include "velto-nimbrel-core/topology/topology.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

namespace velto_nimbrel_core::model_loader {

namespace {

using pipeline::normal::NormalLoaderBuilder;
using pipeline::normal::NormalLoaderSettings;

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

lora::Ordering read_ordering(const std::string& order) {
    std::ifstream in(order, std::ios::binary);
    if (!in) throw base::Error("Could not load ordering file at " + order);
    std::ostringstream text;
    text << in.rdbuf();
    return json::read<lora::Ordering>(text.str());
}

std::optional<std::vector<std::filesystem::path>> uqff_list(const std::optional<std::string>& from_uqff) {
    if (!from_uqff) return std::nullopt;
    return split_path_list(*from_uqff);
}

velto_nimbrel_core::IsqOrganization organization_of(const std::string& name) {
    if (name == "default") return velto_nimbrel_core::IsqOrganization::Default;
    if (name == "moqe") return velto_nimbrel_core::IsqOrganization::Moqe;
    base::fail("Unknown ISQ organization `{}`, expected `default` or `moqe`", name);
}

NormalLoaderSettings normal_settings(const NormalFields& f) {
    NormalLoaderSettings s;
    s.topology = topology::Topology::from_path(f.topology);
    s.organization = organization_of(f.organization);
    s.write_uqff = f.write_uqff;
    s.from_uqff = uqff_list(f.from_uqff);
    s.imatrix = f.imatrix;
    s.calibration_file = f.calibration_file;
    s.hf_cache_path = f.hf_cache_path;
    s.matformer_config_path = f.matformer_config_path;
    s.matformer_slice_name = f.matformer_slice_name;
    return s;
}

std::optional<NormalLoaderKind> normal_arch(const std::optional<std::string>& arch) {
    if (!arch) return std::nullopt;
    if (auto kind = normal_loader_kind_from_name(*arch)) return kind;
    base::fail("Unknown text architecture `{}`", *arch);
}

MultimodalLoaderKind multimodal_arch(const std::optional<std::string>& arch) {
    if (!arch) return MultimodalLoaderKind::Auto;
    for (std::size_t i = 0; i < kMultimodalLoaderKinds; ++i) {
        const auto kind = static_cast<MultimodalLoaderKind>(i);
        if (multimodal_architecture_name(kind) == *arch) return kind;
    }
    base::fail("Unknown multimodal architecture `{}`", *arch);
}

NormalLoaderBuilder normal_builder(NormalLoaderSettings settings, const LoaderArgs& a,
                                   const std::optional<std::string>& tokenizer_json,
                                   std::optional<std::string> model_id) {
    return NormalLoaderBuilder(std::move(settings), a.chat_template, tokenizer_json, std::move(model_id), a.no_kv_cache,
                               a.jinja_explicit);
}

MultimodalLoaderBuilder multimodal_builder(const NormalFields& f, const LoaderArgs& a,
                                           const std::optional<std::string>& tokenizer_json,
                                           const std::string& model_id) {
    // The multimodal settings record carries none of the selection's fields yet;
    // the topology is still read so that its errors end the call.
    (void)topology::Topology::from_path(f.topology);
    (void)uqff_list(f.from_uqff);
    MultimodalLoaderBuilder b;
    b.model_id = model_id;
    b.chat_template = a.chat_template;
    b.tokenizer_json = tokenizer_json;
    b.jinja_explicit = a.jinja_explicit;
    b.hf_cache_path = f.hf_cache_path;
    return b;
}

EmbeddingLoaderBuilder embedding_builder(const std::optional<std::string>& topology,
                                         const std::optional<std::string>& from_uqff,
                                         const std::optional<std::string>& tokenizer_json,
                                         const std::optional<std::filesystem::path>& hf_cache_path,
                                         const std::string& model_id) {
    (void)topology::Topology::from_path(topology);
    (void)uqff_list(from_uqff);
    EmbeddingLoaderBuilder b;
    b.model_id = model_id;
    if (tokenizer_json) b.tokenizer_json = std::filesystem::path(*tokenizer_json);
    if (hf_cache_path) b.hub_cache = HubCacheLocation{*hf_cache_path, true};
    return b;
}

pipeline::gguf::GGUFLoaderBuilder gguf_builder(const GgufSelection& s, const LoaderArgs& a) {
    pipeline::gguf::GGUFLoaderBuilder b;
    b.quantized_filenames = split_name_list(s.quantized_filename);
    b.topology = topology::Topology::from_path(s.topology);
    b.chat_template = a.chat_template;
    b.model_id = s.tok_model_id;
    b.quantized_model_id = s.quantized_model_id;
    b.no_kv_cache = a.no_kv_cache;
    b.jinja_explicit = a.jinja_explicit;
    return b;
}

pipeline::ggml::GGMLLoaderBuilder ggml_builder(const GgmlSelection& s, const LoaderArgs& a) {
    pipeline::ggml::GGMLLoaderBuilder b;
    b.topology = topology::Topology::from_path(s.topology);
    b.gqa = s.gqa;
    b.chat_template = a.chat_template;
    b.tokenizer_json = s.tokenizer_json;
    b.model_id = s.tok_model_id;
    b.quantized_model_id = s.quantized_model_id;
    b.quantized_filename = s.quantized_filename;
    b.no_kv_cache = a.no_kv_cache;
    b.jinja_explicit = a.jinja_explicit;
    return b;
}


// ---- TOML model selections ----

namespace ts = toml_selector;

std::optional<std::filesystem::path> path_of(const std::optional<std::string>& s) {
    return s ? std::optional<std::filesystem::path>(*s) : std::nullopt;
}

SizeHints hints_of(ModelDType dtype, std::size_t max_seq_len, std::size_t max_batch_size) {
    return {std::string(json::description<ModelDType>().name_of(dtype)), max_seq_len, max_batch_size};
}

std::optional<std::string> arch_name(const std::optional<NormalLoaderKind>& arch) {
    return arch ? std::optional<std::string>(normal_loader_kind_name(*arch)) : std::nullopt;
}

std::string organization_name(const std::optional<IsqOrganization>& o) {
    return o ? std::string(json::description<IsqOrganization>().name_of(*o)) : "default";
}

// The loader of one model of the file, with the kind's share of the four
// values: the GGUF kinds drop the file's tokenizer, the multimodal kind the
// no-KV-cache flag, the embedding kind all four (it has its own tokenizer key).
std::unique_ptr<Loader> toml_model_loader(ts::TomlLoaderParams p, ts::TomlModelSelected model) {
    const auto with_args = [&p](ModelSelection selection) {
        return loader_from_model_selection({std::move(selection), p.chat_template, p.jinja_explicit, p.no_kv_cache});
    };
    return std::visit(
        Overloaded{
            [&](ts::selected::Plain& m) {
                NormalFields f;
                f.topology = m.topology;
                f.write_uqff = path_of(m.write_uqff);
                f.from_uqff = m.from_uqff;
                f.imatrix = path_of(m.imatrix);
                f.calibration_file = path_of(m.calibration_file);
                f.hf_cache_path = path_of(m.hf_cache_path);
                f.organization = organization_name(m.organization);
                return with_args(PlainSelection{m.model_id, p.tokenizer_json, arch_name(m.arch), f,
                                                hints_of(m.dtype, m.max_seq_len, m.max_batch_size)});
            },
            [&](ts::selected::XLora& m) {
                NormalFields f;
                f.topology = m.topology;
                f.write_uqff = path_of(m.write_uqff);
                f.from_uqff = m.from_uqff;
                f.hf_cache_path = path_of(m.hf_cache_path);
                return with_args(XLoraSelection{m.model_id, m.xlora_model_id, m.order, m.tgt_non_granular_index,
                                                p.tokenizer_json, arch_name(m.arch), f,
                                                hints_of(m.dtype, m.max_seq_len, m.max_batch_size)});
            },
            [&](ts::selected::Lora& m) {
                NormalFields f;
                f.topology = m.topology;
                f.write_uqff = path_of(m.write_uqff);
                f.from_uqff = m.from_uqff;
                f.hf_cache_path = path_of(m.hf_cache_path);
                return with_args(LoraSelection{m.model_id, m.adapter_model_ids, p.tokenizer_json, arch_name(m.arch), f,
                                               hints_of(m.dtype, m.max_seq_len, m.max_batch_size)});
            },
            [&](ts::selected::GGUF& m) {
                return with_args(GgufSelection{m.tok_model_id, m.quantized_model_id, m.quantized_filename, m.topology,
                                               hints_of(m.dtype, m.max_seq_len, m.max_batch_size)});
            },
            [&](ts::selected::XLoraGGUF& m) {
                XLoraGgufSelection s;
                static_cast<GgufSelection&>(s) = {m.tok_model_id, m.quantized_model_id, m.quantized_filename,
                                                  m.topology, hints_of(m.dtype, m.max_seq_len, m.max_batch_size)};
                s.xlora_model_id = m.xlora_model_id;
                s.order = m.order;
                s.tgt_non_granular_index = m.tgt_non_granular_index;
                return with_args(std::move(s));
            },
            [&](ts::selected::LoraGGUF& m) {
                LoraGgufSelection s;
                static_cast<GgufSelection&>(s) = {m.tok_model_id, m.quantized_model_id, m.quantized_filename,
                                                  m.topology, hints_of(m.dtype, m.max_seq_len, m.max_batch_size)};
                s.adapters_model_id = m.adapters_model_id;
                s.order = m.order;
                return with_args(std::move(s));
            },
            [&](ts::selected::GGML& m) {
                return with_args(GgmlSelection{m.tok_model_id, p.tokenizer_json, m.quantized_model_id,
                                               m.quantized_filename, m.gqa, m.topology,
                                               hints_of(m.dtype, m.max_seq_len, m.max_batch_size)});
            },
            // The adapter kinds over GGML may leave the tokenizer model out.
            [&](ts::selected::XLoraGGML& m) -> std::unique_ptr<Loader> {
                const LoaderArgs a{MultiModelSelection{}, p.chat_template, p.jinja_explicit, p.no_kv_cache};
                auto b = ggml_builder(GgmlSelection{m.tok_model_id.value_or(""), p.tokenizer_json,
                                                    m.quantized_model_id, m.quantized_filename, m.gqa, m.topology, {}},
                                      a);
                b.model_id = m.tok_model_id;
                lora::Ordering ordering = read_ordering(m.order);
                return std::move(b)
                    .with_xlora(m.xlora_model_id, std::move(ordering), p.no_kv_cache, m.tgt_non_granular_index)
                    .build();
            },
            [&](ts::selected::LoraGGML& m) -> std::unique_ptr<Loader> {
                const LoaderArgs a{MultiModelSelection{}, p.chat_template, p.jinja_explicit, p.no_kv_cache};
                auto b = ggml_builder(GgmlSelection{m.tok_model_id.value_or(""), p.tokenizer_json,
                                                    m.quantized_model_id, m.quantized_filename, m.gqa, m.topology, {}},
                                      a);
                b.model_id = m.tok_model_id;
                lora::Ordering ordering = read_ordering(m.order);
                return std::move(b).with_lora(m.adapters_model_id, std::move(ordering)).build();
            },
            [&](ts::selected::MultimodalPlain& m) {
                MultimodalPlainSelection s;
                s.model_id = m.model_id;
                s.tokenizer_json = p.tokenizer_json;
                if (m.arch) s.arch = std::string(multimodal_architecture_name(*m.arch));
                s.normal.topology = m.topology;
                s.normal.write_uqff = path_of(m.write_uqff);
                s.normal.from_uqff = m.from_uqff;
                s.normal.imatrix = path_of(m.imatrix);
                s.normal.calibration_file = path_of(m.calibration_file);
                s.normal.hf_cache_path = path_of(m.hf_cache_path);
                s.normal.organization = organization_name(m.organization);
                s.hints = hints_of(m.dtype, m.max_seq_len, m.max_batch_size);
                if (m.max_edge) s.max_edge = *m.max_edge;
                s.max_num_images = m.max_num_images;
                s.max_image_length = m.max_image_length;
                return loader_from_model_selection({std::move(s), p.chat_template, p.jinja_explicit, false});
            },
            [&](ts::selected::Embedding& m) {
                EmbeddingSelection s;
                s.model_id = m.model_id;
                s.tokenizer_json = m.tokenizer_json;
                if (m.arch) s.arch = static_cast<std::uint8_t>(*m.arch);
                s.topology = m.topology;
                s.write_uqff = path_of(m.write_uqff);
                s.from_uqff = m.from_uqff;
                s.hf_cache_path = path_of(m.hf_cache_path);
                s.dtype = json::description<ModelDType>().name_of(m.dtype);
                return loader_from_model_selection({std::move(s)});
            },
        },
        model);
}

const ts::TomlLoaderMakers<ts::TomlModelSelected>& toml_makers() {
    static const ts::TomlLoaderMakers<ts::TomlModelSelected> m{
        toml_model_loader,
        [](std::unique_ptr<Loader>, std::unique_ptr<Loader>, std::size_t) -> std::unique_ptr<Loader> {
            throw base::Error(
                "Speculative decoding (the `speculative` table of a TOML model selection) is not available in this "
                "build.");
        },
        [](ts::AnyMoeTomlModelSelected, std::unique_ptr<Loader>) -> std::unique_ptr<Loader> {
            throw base::Error("AnyMoE (the `anymoe` table of a TOML model selection) is not available in this build.");
        },
    };
    return m;
}

}  // namespace

std::vector<std::filesystem::path> split_path_list(std::string text) {
    std::vector<std::filesystem::path> out;
    for (std::string& s : split_name_list(text)) out.emplace_back(std::move(s));
    return out;
}

std::vector<std::string> split_name_list(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(';', start);
        out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return out;
        start = end + 1;
    }
}

std::unique_ptr<Loader> loader_from_model_selection(LoaderArgs args) {
    const LoaderArgs& a = args;
    return std::visit(
        Overloaded{
            [&](const TomlSelection& s) -> std::unique_ptr<Loader> {
                return toml_selector::build_toml_selection_loader(toml_selector::read_toml_selector_file(s.file),
                                                                  {a.chat_template, a.jinja_explicit, a.no_kv_cache},
                                                                  toml_makers());
            },
            [&](const AutoSelection& s) -> std::unique_ptr<Loader> {
                NormalLoaderSettings settings = normal_settings(s.normal);
                MultimodalLoaderBuilder multimodal = multimodal_builder(s.normal, a, s.tokenizer_json, s.model_id);
                EmbeddingLoaderBuilder embedding = embedding_builder(s.normal.topology, s.normal.from_uqff,
                                                                     s.tokenizer_json, s.normal.hf_cache_path, s.model_id);
                return std::make_unique<pipeline::auto_loader::AutoLoader>(
                    s.model_id, s.normal.hf_cache_path, normal_builder(std::move(settings), a, s.tokenizer_json, s.model_id),
                    std::move(multimodal), std::move(embedding));
            },
            [&](const PlainSelection& s) -> std::unique_ptr<Loader> {
                return normal_builder(normal_settings(s.normal), a, s.tokenizer_json, s.model_id)
                    .build(normal_arch(s.arch));
            },
            [&](const XLoraSelection& s) -> std::unique_ptr<Loader> {
                NormalFields fields = s.normal;
                fields.imatrix.reset();
                fields.calibration_file.reset();
                fields.matformer_config_path.reset();
                fields.matformer_slice_name.reset();
                NormalLoaderBuilder b = normal_builder(normal_settings(fields), a, s.tokenizer_json, s.model_id);
                lora::Ordering ordering = read_ordering(s.order);
                return std::move(b)
                    .with_xlora(s.xlora_model_id, std::move(ordering), a.no_kv_cache, s.tgt_non_granular_index)
                    .build(normal_arch(s.arch));
            },
            [&](const LoraSelection& s) -> std::unique_ptr<Loader> {
                NormalFields fields = s.normal;
                fields.imatrix.reset();
                fields.calibration_file.reset();
                fields.matformer_config_path.reset();
                fields.matformer_slice_name.reset();
                NormalLoaderBuilder b = normal_builder(normal_settings(fields), a, s.tokenizer_json, s.model_id);
                return std::move(b).with_lora(split_name_list(s.adapter_model_ids)).build(normal_arch(s.arch));
            },
            [&](const GgufSelection& s) -> std::unique_ptr<Loader> { return gguf_builder(s, a).build(); },
            [&](const XLoraGgufSelection& s) -> std::unique_ptr<Loader> {
                auto b = gguf_builder(s, a);
                lora::Ordering ordering = read_ordering(s.order);
                return std::move(b)
                    .with_xlora(s.xlora_model_id, std::move(ordering), a.no_kv_cache, s.tgt_non_granular_index)
                    .build();
            },
            [&](const LoraGgufSelection& s) -> std::unique_ptr<Loader> {
                auto b = gguf_builder(s, a);
                lora::Ordering ordering = read_ordering(s.order);
                return std::move(b).with_lora(s.adapters_model_id, std::move(ordering)).build();
            },
            [&](const GgmlSelection& s) -> std::unique_ptr<Loader> { return ggml_builder(s, a).build(); },
            [&](const XLoraGgmlSelection& s) -> std::unique_ptr<Loader> {
                auto b = ggml_builder(s, a);
                lora::Ordering ordering = read_ordering(s.order);
                return std::move(b)
                    .with_xlora(s.xlora_model_id, std::move(ordering), a.no_kv_cache, s.tgt_non_granular_index)
                    .build();
            },
            [&](const LoraGgmlSelection& s) -> std::unique_ptr<Loader> {
                auto b = ggml_builder(s, a);
                lora::Ordering ordering = read_ordering(s.order);
                return std::move(b).with_lora(s.adapters_model_id, std::move(ordering)).build();
            },
            [&](const MultimodalPlainSelection& s) -> std::unique_ptr<Loader> {
                const MultimodalLoaderKind kind = multimodal_arch(s.arch);
                return multimodal_builder(s.normal, a, s.tokenizer_json, s.model_id).build(kind);
            },
            [&](const DiffusionPlainSelection& s) -> std::unique_ptr<Loader> {
                if (s.arch > 1) base::fail("Unknown diffusion loader kind {}", s.arch);
                DiffusionLoaderBuilder b;
                b.model_id = s.model_id;
                return std::move(b).build(s.arch);
            },
            [&](const SpeechSelection& s) -> std::unique_ptr<Loader> {
                base::fail("Speech models (`{}`) cannot be loaded by this build yet.", s.model_id);
            },
            [&](const MultiModelSelection&) -> std::unique_ptr<Loader> {
                throw base::Error("MultiModel variant should not be used in model loading functions");
            },
            [&](const EmbeddingSelection& s) -> std::unique_ptr<Loader> {
                const std::uint8_t kind = s.arch.value_or(kAutoEmbeddingLoader);
                if (kind > kAutoEmbeddingLoader) base::fail("Unknown embedding loader kind {}", kind);
                return embedding_builder(s.topology, s.from_uqff, s.tokenizer_json, s.hf_cache_path, s.model_id)
                    .build(kind);
            },
        },
        args.model);
}

ModelSelection selection_of_reload(const velto_nimbrel_core::ModelSelection& r) {
    using Kind = velto_nimbrel_core::ModelSelection::Kind;
    const auto path = [](const std::optional<std::string>& s) {
        return s ? std::optional<std::filesystem::path>(*s) : std::nullopt;
    };
    NormalFields fields;
    fields.write_uqff = path(r.write_uqff);
    fields.from_uqff = r.from_uqff;
    fields.imatrix = path(r.imatrix);
    fields.calibration_file = path(r.calibration_file);
    fields.hf_cache_path = path(r.hf_cache_path);
    fields.matformer_config_path = path(r.matformer_config_path);
    fields.matformer_slice_name = r.matformer_slice_name;
    fields.organization = r.organization.value_or("default");
    switch (r.kind) {
        case Kind::Plain:
            return PlainSelection{r.model_id, r.tokenizer_json, r.arch, fields, {.dtype = r.dtype}};
        case Kind::Multimodal: {
            MultimodalPlainSelection m;
            static_cast<PlainSelection&>(m) = PlainSelection{r.model_id, r.tokenizer_json, r.arch, fields, {.dtype = r.dtype}};
            m.max_edge = r.max_edge;
            return m;
        }
        case Kind::Gguf:
            return GgufSelection{r.tok_model_id, r.model_id, r.quantized_filenames.value_or(""), std::nullopt,
                                 {.dtype = r.dtype}};
        case Kind::Diffusion:
            return DiffusionPlainSelection{r.model_id, 0};
    }
    base::panic("unknown kind of model selection");
}

}  // namespace velto_nimbrel_core::model_loader
