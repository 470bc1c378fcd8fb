#include "velto-nimbrel-core/amoe/config.hpp"

#include "platform/base/error.hpp"
#include "platform/base/strings.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>

namespace velto_nimbrel_core {

const json::Record<AnyMoeTrainingInputRow>& json_description(const AnyMoeTrainingInputRow*) {
    static const json::Record<AnyMoeTrainingInputRow> r(
        "AnyMoeTrainingInputRow", {
                                      json::field("prompt", &AnyMoeTrainingInputRow::prompt),
                                      json::field("expert", &AnyMoeTrainingInputRow::expert, json::u64_kind()),
                                      json::field("image_urls", &AnyMoeTrainingInputRow::image_urls),
                                  });
    return r;
}

const json::Record<AnyMoeTrainingInputs>& json_description(const AnyMoeTrainingInputs*) {
    static const json::Record<AnyMoeTrainingInputs> r("AnyMoeTrainingInputs",
                                                      {json::field("rows", &AnyMoeTrainingInputs::rows)});
    return r;
}

}  // namespace velto_nimbrel_core

namespace velto_nimbrel_core::amoe {

namespace {

constexpr const char* kConfig = "struct AnyMoeConfig";

bool is_datetime(const toml::node& n) { return n.is_date() || n.is_time() || n.is_date_time(); }

std::string float_text(double v) {
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e16) return fmt::format("{:.1f}", v);
    return fmt::format("{}", v);
}

}  // namespace

std::string toml_value_description(const toml::node& n) {
    if (const auto* i = n.as_integer()) return fmt::format("integer `{}`", i->get());
    if (const auto* f = n.as_floating_point()) return fmt::format("floating point `{}`", float_text(f->get()));
    if (const auto* s = n.as_string()) return "string " + base::debug_quote(s->get());
    if (const auto* b = n.as_boolean()) return fmt::format("boolean `{}`", b->get());
    if (n.is_array()) return "sequence";
    return "map";
}

namespace {

std::string found(const toml::node& n) { return toml_value_description(n); }

[[noreturn]] void fail(std::string message) { throw base::Error(std::move(message)); }
[[noreturn]] void invalid_type(const toml::node& n, std::string_view expected) {
    fail(fmt::format("invalid type: {}, expected {}", found(n), expected));
}

std::size_t read_u64(const toml::node& n) {
    const auto* i = n.as_integer();
    if (!i) invalid_type(n, "u64");
    if (i->get() < 0) fail(fmt::format("invalid value: integer `{}`, expected u64", i->get()));
    return static_cast<std::size_t>(i->get());
}

double read_f64(const toml::node& n) {
    if (const auto* f = n.as_floating_point()) return f->get();
    if (const auto* i = n.as_integer()) return static_cast<double>(i->get());
    invalid_type(n, "f64");
}

bool read_bool(const toml::node& n) {
    if (const auto* b = n.as_boolean()) return b->get();
    invalid_type(n, "a boolean");
}

std::string read_string(const toml::node& n) {
    if (const auto* s = n.as_string()) return s->get();
    invalid_type(n, "a string");
}

enum Field : std::size_t { kHidden, kLr, kEpochs, kBatch, kExpert, kGate, kTraining, kLoss, kFields };
constexpr std::array<std::string_view, kFields> kKeys = {"hidden_size",   "lr",       "epochs",       "batch_size",
                                                         "expert_type",   "gate_model_id", "training", "loss_csv_path"};

// Reads one field's value into the record.
void read_field(std::size_t field, const toml::node& n, AnyMoeConfig& c) {
    switch (field) {
    case kHidden: c.hidden_size = read_u64(n); break;
    case kLr: c.lr = read_f64(n); break;
    case kEpochs: c.epochs = read_u64(n); break;
    case kBatch: c.batch_size = read_u64(n); break;
    case kExpert: c.expert_type = read_anymoe_expert_type(n); break;
    case kGate: c.gate_model_id = read_string(n); break;
    case kTraining: c.training = read_bool(n); break;
    case kLoss: c.loss_csv_path = read_string(n); break;
    default: break;
    }
}

// Fills a missing field: its default, or false for one without.
bool set_default(std::size_t field, AnyMoeConfig& c) {
    switch (field) {
    case kLr: c.lr = 0.001; return true;
    case kEpochs: c.epochs = 100; return true;
    case kBatch: c.batch_size = 4; return true;
    case kTraining: c.training = true; return true;
    default: return false;
    }
}

AnyMoeConfig read_table(const toml::table& t) {
    AnyMoeConfig c;
    std::array<bool, kFields> seen{};
    for (const auto& [k, v] : t) {
        for (std::size_t f = 0; f < kFields; ++f) {
            if (k.str() != kKeys[f]) continue;
            read_field(f, v, c);
            seen[f] = true;
        }
    }
    for (std::size_t f = 0; f < kFields; ++f) {
        if (seen[f] || f == kGate || f == kLoss) continue;
        if (!set_default(f, c)) fail(fmt::format("missing field `{}`", kKeys[f]));
    }
    return c;
}

AnyMoeConfig read_array(const toml::array& a) {
    AnyMoeConfig c;
    for (std::size_t f = 0; f < kFields; ++f) {
        if (f < a.size()) {
            read_field(f, *a.get(f), c);
            continue;
        }
        if (!set_default(f, c)) fail(fmt::format("invalid length {}, expected {} with 8 elements", f, kConfig));
    }
    return c;
}

}  // namespace

AnyMoeConfig read_anymoe_config(const toml::node& value) {
    if (const auto* t = value.as_table()) return read_table(*t);
    if (const auto* a = value.as_array()) return read_array(*a);
    // A date-time stands as a table of one internal key: no field is found.
    if (is_datetime(value)) fail("missing field `hidden_size`");
    invalid_type(value, kConfig);
}

layers::AnyMoeExpertType read_anymoe_expert_type(const toml::node& value) {
    if (const auto* s = value.as_string()) {
        if (s->get() == "fine_tuned") return layers::AnyMoeFineTuned{};
        if (s->get() == "lora_adapter") fail("invalid type: unit variant, expected struct variant");
        fail(fmt::format("unknown variant `{}`, expected `fine_tuned` or `lora_adapter`", s->get()));
    }
    const auto* t = value.as_table();
    if (!t) fail("wanted string or table");
    if (t->empty()) fail("wanted exactly 1 element, found 0 elements");
    if (t->size() > 1) fail("wanted exactly 1 element, more than 1 element");
    const auto entry = t->cbegin();
    if (entry->first.str() == "lora_adapter" && is_datetime(entry->second)) fail("missing field `rank`");
    return layers::read_anymoe_expert_type_entry(*t);
}

AnyMoeTrainingInputs read_anymoe_training_inputs(const std::string& path) {
    return json::read_file(json::kind<AnyMoeTrainingInputs>(), path);
}

}  // namespace velto_nimbrel_core::amoe
