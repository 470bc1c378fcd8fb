// The generic in-situ quantisation pass and the UQFF writing that follows it.

#include "velto-nimbrel-core/pipeline/isq/blob_file.hpp"
#include "velto-nimbrel-core/pipeline/isq/companion_files.hpp"
#include "velto-nimbrel-core/pipeline/isq/imatrix.hpp"
#include "velto-nimbrel-core/pipeline/isq/progress_bar.hpp"
#include "velto-nimbrel-core/pipeline/isq/quantizable_model.hpp"
#include "velto-nimbrel-core/pipeline/isq/uqff.hpp"
#include "velto-nimbrel-core/topology/topology.hpp"
#include "platform/base/error.hpp"
#include "platform/base/utf8.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/parallel.hpp"
#include "platform/tensor/safetensors.hpp"

#include <chrono>
#include <cstdlib>
#include <set>

namespace velto_nimbrel_core::pipeline::isq {

namespace {

namespace fs = std::filesystem;
using velto_nimbrel_quant::isq_type_name;
using velto_nimbrel_quant::IsqCounter;
using velto_nimbrel_quant::QuantizeOntoGuard;

constexpr std::string_view kLogTarget = "velto_nimbrel_core::pipeline::isq";

bool single_thread_family(IsqType t) {
    switch (t) {
    case IsqType::HQQ8:
    case IsqType::HQQ4:
    case IsqType::AFQ8:
    case IsqType::AFQ6:
    case IsqType::AFQ4:
    case IsqType::AFQ3:
    case IsqType::AFQ2:
    case IsqType::MXFP4: return true;
    default: return false;
    }
}

std::string target_text(std::optional<IsqType> t) {
    return t ? fmt::format("Some({})", isq_type_name(*t)) : std::string("None");
}

void run_pass(const QuantizableLayers& list, const QuantizeRequest& r, std::optional<ImatrixData> imatrix) {
    const std::size_t n = list.layers.size();
    std::vector<std::optional<std::vector<float>>> weights(n);
    if (imatrix)
        for (auto& [key, v] : *imatrix)
            if (key < n) weights[key] = std::move(v);

    if (r.topology) {
        std::set<IsqType> types;
        for (const auto& e : r.topology->layers)
            if (e && e->isq) types.insert(*e->isq);
        std::string names;
        for (const IsqType t : types) names += (names.empty() ? "" : ", ") + std::string(isq_type_name(t));
        PV_INFO("Applying in-situ quantization into [{}] to {} tensors according to topology.", names, n);
    } else {
        PV_INFO("Applying in-situ quantization into {} to {} tensors.", target_text(r.dtype), n);
    }
    ConsoleBar bar(n, kPassFilled, kPassEmpty, r.progress && r.progress->hidden());
    const std::vector<IsqTarget> targets = isq_targets(list, r.dtype, r.device, r.topology);
    const auto start = std::chrono::steady_clock::now();
    const std::size_t threads = isq_thread_count(r.dtype);
    PV_INFO("Applying ISQ on {} threads.", threads);
    {
        runtime::ParallelPool pool(threads);
        const QuantizeOntoGuard guard;
        IsqCounter counter{0};
        pool.for_each(n, [&](std::size_t p) {
            if (!r.silent) bar.inc();
            QuantMethodHandle& slot = *list.layers[p].slot;
            QuantMethodHandle old = slot;
            QuantMethodHandle next =
                old->apply_isq(old, targets[p].dtype, targets[p].device, counter, std::move(weights[p]), guard);
            slot = std::move(next);
        });
    }
    const float secs = std::chrono::duration<float>(std::chrono::steady_clock::now() - start).count();
    PV_INFO("Finished quantization pass in {:.2f}s ({} tensors).", secs, n);
}

// Sets that could not be read back are refused before any file is written.
void check_loadable(QuantizableModel& model, const QuantizableLayers& list, IsqOrganization organization) {
    for (std::size_t k = 0; k < list.layers.size(); ++k) {
        const QuantMethodHandle& layer = *list.layers[k].slot;
        if (!layer->uqff_serde_supported())
            base::fail("Layer {} ({}) has no UQFF form; the artefacts could not be loaded back", k, layer->name());
    }
    if (organization != IsqOrganization::Moqe) return;
    const QuantizableLayers full = model.quantizable_layers();
    bool same = full.layers.size() == list.layers.size();
    for (std::size_t k = 0; same && k < full.layers.size(); ++k) same = full.layers[k].slot == list.layers[k].slot;
    if (!same)
        base::fail(
            "UQFF artefacts of the `moqe` organization are numbered by the experts-only layer list, which differs "
            "from this model's full layer list; they could not be loaded back");
}

void write_uqff(QuantizableModel& model, const QuantizableLayers& list, const QuantizeRequest& r) {
    const fs::path& out = *r.write_uqff;
    const std::size_t n = list.layers.size();
    PV_INFO("Serializing {} ISQ tensors to `{}`.", n, out.string());
    if (path_extension(out) != std::optional<std::string>("uqff"))
        base::fail("UQFF output path extension must be `.uqff`");
    check_loadable(model, list, r.organization);

    std::vector<std::optional<UqffItem>> slots(n);
    {
        ConsoleBar bar(n, kUqffFilled, kUqffEmpty);
        runtime::ParallelPool pool(runtime::available_processors());
        pool.for_each(n, [&](std::size_t k) {
            if (!r.silent) bar.inc();
            const QuantMethodHandle& layer = *list.layers[k].slot;
            if (!layer->uqff_serde_supported()) return;
            slots[k] = UqffItem{std::to_string(k), layer->serialize()};
        });
    }
    std::vector<UqffItem> items;
    for (auto& s : slots)
        if (s) items.push_back(std::move(*s));
    slots.clear();

    const fs::path dir = out.parent_path();
    if (!dir.empty()) fs::create_directories(dir);
    const std::string stem = base::utf8::to_valid_lossy(out.stem().string());
    write_uqff_shards(items, dir, stem);
    items.clear();

    std::optional<ResidualTensors> residual;
    if (r.organization == IsqOrganization::Moqe) residual = model.residual_tensors_experts_only();
    if (!residual) residual = model.residual_tensors();
    const fs::path residual_path = dir / "residual.safetensors";
    PV_INFO("Serializing {} residual tensors to `{}`.", residual->size(), residual_path.string());
    std::map<std::string, tensor::Tensor> tensors;
    for (auto& [name, t] : *residual) tensors[name] = t;
    tensor::save_safetensors(tensors, residual_path);

    write_companion_files(dir, r.companion_files);
}

}  // namespace

std::vector<IsqTarget> isq_targets(const QuantizableLayers& layers, std::optional<IsqType> dtype,
                                   const tensor::Device& device, const topology::Topology* topology) {
    std::vector<IsqTarget> out;
    out.reserve(layers.layers.size());
    for (const QuantizableLayer& e : layers.layers) {
        if (!e.layer) {
            out.push_back({device, dtype});
            continue;
        }
        if (topology) {
            const auto& entries = topology->layers;
            if (*e.layer < entries.size() && entries[*e.layer]) {
                const auto& t = *entries[*e.layer];
                out.push_back({t.device.value_or(device), t.isq});
            } else {
                out.push_back({device, dtype});
            }
            continue;
        }
        std::optional<tensor::Device> mapped;
        if (layers.mapper) mapped = layers.mapper->layer_device(*e.layer, false);
        out.push_back({mapped.value_or(device), dtype});
    }
    return out;
}

std::size_t isq_thread_count(std::optional<IsqType> dtype) {
    std::size_t threads = dtype && single_thread_family(*dtype) ? 1 : runtime::parallel_threads();
    if (const char* v = std::getenv("NIMBREL_ISQ_SINGLETHREAD"); v && base::utf8::is_valid(v)) threads = 1;
    return threads;
}

void write_uqff_shards(const std::vector<UqffItem>& items, const fs::path& dir, const std::string& stem,
                       std::uint64_t limit) {
    std::size_t shard = 0;
    std::vector<NamedBlob> current;
    std::uint64_t size = 0;
    auto write = [&](bool final) {
        const fs::path file = dir / fmt::format("{}-{}.uqff", stem, shard);
        PV_INFO("Writing {}shard {} to `{}`", final ? "final " : "", shard, file.string());
        serialize_tensors_to_file(std::move(current), std::nullopt, file);
        current = {};
        size = 0;
        ++shard;
    };
    for (const UqffItem& item : items) {
        if (!current.empty() && size + item.record.size() > limit) write(false);
        current.emplace_back(item.name, item.record);
        size += item.record.size();
    }
    if (!current.empty()) write(true);
}

void QuantizableModel::quantize(QuantizeRequest r) {
    std::optional<ImatrixData> imatrix;
    if (r.imatrix) {
        if (r.apply_quantization)
            imatrix = resolve_imatrix_source(*this, *r.imatrix, r.organization);
        else
            PV_INFO("Imatrix source provided but quantization disabled; ignoring input.");
    }
    const QuantizableLayers list =
        r.organization == IsqOrganization::Moqe ? quantizable_layers_experts_only() : quantizable_layers();
    if (!r.apply_quantization) {
        if (r.imatrix)
            PV_INFO("Imatrix data provided but quantization was skipped; existing tensors will be serialized as-is.");
        else if (r.write_uqff)
            PV_INFO("Skipping additional quantization; serializing {} existing tensors.", list.layers.size());
    } else {
        run_pass(list, r, std::move(imatrix));
    }
    if (r.write_uqff) write_uqff(*this, list, r);
}

}  // namespace velto_nimbrel_core::pipeline::isq
