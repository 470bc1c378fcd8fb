// Turning a run's importance source into importance data.

#include "velto-nimbrel-core/pipeline/isq/imatrix.hpp"

#include "platform/base/error.hpp"
#include "platform/base/strings.hpp"
#include "platform/log/log.hpp"

namespace velto_nimbrel_core::pipeline::isq {

namespace {

constexpr std::string_view kLogTarget = "velto_nimbrel_core::pipeline::isq";

std::string display(const std::filesystem::path& p) { return p.string(); }

}  // namespace

namespace {

std::size_t present_count(const ImatrixData& data) {
    std::size_t n = 0;
    for (const auto& [k, v] : data) n += v.has_value();
    return n;
}

ImatrixData from_file(QuantizableModel& model, const std::filesystem::path& path) {
    const std::optional<std::string> ext = path_extension(path);
    if (!ext) base::fail("Expected an extension for the imatrix source file.");
    if (*ext == "cimatrix") {
        PV_INFO("Loading collected imatrix source file: `{}`", display(path));
        ImatrixData data = load_collected_imatrix(path);
        PV_INFO("Quantizing with collected imatrix data, {} imatrix weights", present_count(data));
        return data;
    }
    if (*ext != "imatrix")
        PV_WARN("Imatrix source file extension is {}, expected .imatrix/.cimatrix. Assuming GGUF specification",
                base::debug_quote(*ext));
    PV_INFO("Loading GGUF-format imatrix source file: `{}`", display(path));
    std::map<std::string, std::vector<float>> by_name = load_gguf_imatrix(path);
    const std::vector<std::optional<std::string>> names = model.imatrix_layer_names();
    ImatrixData data;
    for (std::size_t p = 0; p < names.size(); ++p) {
        std::optional<std::vector<float>> v;
        if (names[p]) {
            if (auto it = by_name.find(*names[p]); it != by_name.end()) {
                v = std::move(it->second);
                by_name.erase(it);
            }
        }
        data.emplace(p, std::move(v));
    }
    PV_INFO("Quantizing with imatrix file `{}`, {} imatrix weights", display(path), present_count(data));
    return data;
}

}  // namespace

ImatrixData resolve_imatrix_source(QuantizableModel& model, const ImatrixSource& source,
                                   IsqOrganization organization) {
    if (const auto* f = std::get_if<ImatrixSource::File>(&source.value)) return from_file(model, f->path);
    ImatrixData data = organization == IsqOrganization::Moqe ? model.collect_imatrix_data_experts_only()
                                                             : model.collect_imatrix_data();
    const std::size_t count = present_count(data);
    const std::filesystem::path path = fmt::format("collected-{}.cimatrix", count);
    PV_INFO("Saving collected imatrix data to `{}`", display(path));
    save_collected_imatrix(data, path);
    PV_INFO("Quantizing with collected imatrix data, {} imatrix weights", count);
    return data;
}

}  // namespace velto_nimbrel_core::pipeline::isq
