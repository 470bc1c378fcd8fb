#include "velto-nimbrel-core/vision_models/minicpmo/config.hpp"

#include <string>
#include <utility>
#include <vector>

namespace velto_nimbrel_core::vision_models::minicpmo {

namespace {

constexpr std::string_view kOwnKeys[] = {"vision_config", "vision_batch_size", "query_num"};

// The Qwen2 fields from the set-aside members, in input order; a Qwen2 key
// met twice is a duplicate, every other member is dropped.
models::qwen2::Config text_config_of(const std::vector<std::pair<std::string, json::Value>>& aside) {
    const auto& qwen2 = json::description<models::qwen2::Config>();
    json::Object fields;
    for (const auto& [key, value] : aside) {
        const int i = qwen2.find(key);
        if (i < 0) continue;
        const std::string& main_key = qwen2.fields()[static_cast<std::size_t>(i)].key;
        if (fields.contains(main_key)) throw json::Error("duplicate field `" + main_key + "`");
        fields.set(main_key, value);
    }
    return json::from_value<models::qwen2::Config>(json::Value(std::move(fields)));
}

void read_config(json::Reader& in, MiniCpmOConfig& out) {
    bool seen[3] = {false, false, false};
    std::vector<std::pair<std::string, json::Value>> aside;
    in.begin_object("struct MiniCpmOConfig");
    while (const auto key = in.next_key()) {
        std::size_t own = 0;
        while (own < 3 && kOwnKeys[own] != *key) ++own;
        if (own == 3) {
            // Set-aside values are read, not skipped: the depth budget applies.
            std::string name(*key);
            aside.emplace_back(std::move(name), in.read_value());
            continue;
        }
        if (seen[own]) in.fail("duplicate field `" + std::string(kOwnKeys[own]) + "`");
        seen[own] = true;
        switch (own) {
        case 0: in.read(json::kind<gemma3::SiglipVisionConfig>(), out.vision_config); break;
        case 1: in.read(json::kind<std::uint64_t>(), out.vision_batch_size); break;
        default: in.read(json::kind<std::uint64_t>(), out.query_num); break;
        }
    }
    // What is settled after the object stands at its closing brace.
    in.end_object();
    for (std::size_t i = 0; i < 3; ++i)
        if (!seen[i]) in.fail("missing field `" + std::string(kOwnKeys[i]) + "`");
    try {
        out.text_config = text_config_of(aside);
    } catch (const json::Error& e) {
        in.fail(e.message());
    }
}

}  // namespace

json::Kind<MiniCpmOConfig> json_description(const MiniCpmOConfig*) {
    static const json::Kind<MiniCpmOConfig> k = json::custom<MiniCpmOConfig>(
        [](const json::Value&, MiniCpmOConfig&) {
            throw json::Error("struct MiniCpmOConfig is read from text only");
        },
        read_config,
        [](json::Sink& out, const MiniCpmOConfig& c) {
            out.begin_object();
            out.key("text_config");
            json::write_to(out, json::kind<models::qwen2::Config>(), c.text_config);
            out.key("vision_config");
            json::write_to(out, json::kind<gemma3::SiglipVisionConfig>(), c.vision_config);
            out.key("vision_batch_size");
            out.u64(c.vision_batch_size);
            out.key("query_num");
            out.u64(c.query_num);
            out.end_object();
        });
    return k;
}

}  // namespace velto_nimbrel_core::vision_models::minicpmo
