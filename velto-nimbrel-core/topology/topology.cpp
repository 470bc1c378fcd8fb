#include "velto-nimbrel-core/topology/topology.hpp"

#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "velto-nimbrel-core/topology/isq_names.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <set>

namespace velto_nimbrel_core::topology {

namespace {

struct Range {
    std::size_t start = 0, end = 0, order = 0;
    TopologyLayerSetting setting;
};

// The standard unsigned parse: a leading plus sign is accepted.
std::size_t parse_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    else if (text.empty()) base::fail("cannot parse integer from empty string");
    if (text.empty()) base::fail("invalid digit found in string");
    std::size_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') base::fail("invalid digit found in string");
        const std::size_t digit = static_cast<std::size_t>(c - '0');
        if (value > (SIZE_MAX - digit) / 10) base::fail("number too large to fit in target type");
        value = value * 10 + digit;
    }
    return value;
}

// "cpu", "cuda[ORD]" or "metal[ORD]", exactly.
tensor::Device parse_device(const std::string& text) {
    if (text == "cpu") return tensor::Device::cpu();
    for (const std::string_view kind : {"cuda", "metal"}) {
        const std::string open = std::string(kind) + "[";
        if (text.size() <= open.size() + 1 || text.compare(0, open.size(), open) != 0 || text.back() != ']') continue;
        const std::string digits = text.substr(open.size(), text.size() - open.size() - 1);
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) break;
        const std::size_t ordinal = parse_unsigned(digits);
        const tensor::Device device = kind == "cuda" ? tensor::Device::cuda(ordinal) : tensor::Device::metal(ordinal);
        tensor::require_available(device);
        return device;
    }
    base::fail("Device specifier must match regex ^(cpu|cuda\\[(\\d+)\\]|metal\\[(\\d+)\\])$. Examples: `cpu`, "
               "`cuda[ORD]`, `metal[ORD]`");
}

std::optional<std::string> scalar_field(const YAML::Node& entry, const char* name) {
    const YAML::Node v = entry[name];
    if (!v.IsDefined() || v.IsNull()) return std::nullopt;
    if (!v.IsScalar()) base::fail("`{}` must be a string", name);
    return v.Scalar();
}

TopologyLayerSetting read_setting(const YAML::Node& entry) {
    if (!entry.IsNull() && !entry.IsMap()) base::fail("an entry must be a mapping with optional `isq` and `device`");
    TopologyLayerSetting s;
    if (entry.IsNull()) return s;
    if (auto isq = scalar_field(entry, "isq")) s.isq = parse_isq_type(*isq);
    if (auto device = scalar_field(entry, "device")) s.device = parse_device(*device);
    return s;
}

}  // namespace

std::optional<Topology> Topology::from_path(std::optional<std::string> path) {
    if (!path) return std::nullopt;
    const std::string text = base::read_file(*path);
    return parse(text);
}

Topology Topology::parse(std::string_view text) {
    YAML::Node root;
    try {
        root = YAML::Load(std::string(text));
    } catch (const YAML::Exception& e) {
        base::fail("topology: {}", e.what());
    }
    Topology topology;
    if (root.IsNull()) return topology;
    if (!root.IsMap()) base::fail("topology: the top level must be a mapping of layer ranges");

    std::vector<Range> ranges;
    std::set<std::string> seen;
    std::size_t order = 0;
    for (const auto& item : root) {
        if (!item.first.IsScalar()) base::fail("topology: keys must be layer ranges, indices or /patterns/");
        const std::string key = item.first.Scalar();
        try {
            if (!seen.insert(key).second) base::fail("the key is repeated");
            const TopologyLayerSetting setting = read_setting(item.second);
            if (key.size() > 1 && key.front() == '/' && key.back() == '/') {
                const std::string source = key.substr(1, key.size() - 2);
                try {
                    topology.patterns.push_back({velto_nimbrel_quant::Pattern(source), setting.device, setting.isq});
                } catch (const base::Error& e) {
                    base::fail("Invalid topology regex `{}`: {}", source, e.what());
                }
            } else if (const std::size_t dash = key.find('-'); dash != std::string::npos) {
                const std::size_t start = parse_unsigned(std::string_view(key).substr(0, dash));
                const std::size_t end = parse_unsigned(std::string_view(key).substr(dash + 1));
                if (end <= start) base::fail("Topology range end must be > start, got {} <= {}", end, start);
                ranges.push_back({start, end, order, setting});
            } else {
                const std::size_t n = parse_unsigned(key);
                if (n == SIZE_MAX) base::fail("number too large to fit in target type");
                ranges.push_back({n, n + 1, order, setting});
            }
            if (!ranges.empty() && ranges.back().end > kMaxTopologyLayers)
                base::fail("a topology covers at most {} layers", kMaxTopologyLayers);
        } catch (const base::Error& e) {
            base::fail("topology key `{}`: {}", key, e.what());
        }
        ++order;
    }
    std::stable_sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
        return a.end != b.end ? a.end < b.end : a.order < b.order;
    });
    std::size_t len = 0;
    for (const Range& r : ranges) len = std::max(len, r.end);
    topology.layers.resize(len);
    for (const Range& r : ranges)
        for (std::size_t i = r.start; i < r.end; ++i) topology.layers[i] = r.setting;
    return topology;
}

}  // namespace velto_nimbrel_core::topology
