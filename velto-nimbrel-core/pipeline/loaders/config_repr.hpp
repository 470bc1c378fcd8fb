#pragma once
// A parsed configuration record boxed with its debug form: the record's
// JSON writing. For the loaders' .cpp files (includes the JSON library).

#include "platform/json/json.hpp"
#include "velto-nimbrel-core/pipeline/loaders/arch_loader.hpp"

#include <memory>
#include <string>
#include <utility>

namespace velto_nimbrel_core {

template <class Config>
class RecordRepr final : public ConfigRepr {
public:
    explicit RecordRepr(Config record) : record_(std::move(record)) {}
    std::string debug() const override { return json::write(json::kind<Config>(), record_); }
    const Config& record() const { return record_; }

private:
    Config record_;
};

template <class Config>
std::unique_ptr<ConfigRepr> make_config_repr(Config record) {
    return std::make_unique<RecordRepr<Config>>(std::move(record));
}

}  // namespace velto_nimbrel_core
