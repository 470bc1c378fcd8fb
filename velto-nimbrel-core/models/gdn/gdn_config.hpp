#pragma once
// The read-only view the gated delta-net layer takes of a model's
// configuration. The records that build such layers (`qwen3_next::Config`,
// `qwen3_5::TextConfig`, `qwen3_5_moe::TextConfig`) share the same keys and
// implement it through one view over their fields.
//
//   auto view = gdn_config(record);
//   GatedDeltaNet l = gated_delta_net_new(vb, *view, ctx, i, comm, false);

#include "velto-nimbrel-quant/quantization_config.hpp"

#include <cstddef>
#include <memory>
#include <optional>

namespace velto_nimbrel_core::models::gdn {

class GdnConfig {
public:
    virtual ~GdnConfig() = default;
    virtual std::size_t hidden_size() const = 0;
    virtual double rms_norm_eps() const = 0;
    virtual std::size_t linear_conv_kernel_dim() const = 0;
    virtual std::size_t linear_key_head_dim() const = 0;
    virtual std::size_t linear_value_head_dim() const = 0;
    virtual std::size_t linear_num_key_heads() const = 0;
    virtual std::size_t linear_num_value_heads() const = 0;
    virtual const std::optional<velto_nimbrel_quant::QuantizationConfig>& quantization_config() const = 0;

    std::size_t key_dim() const { return linear_key_head_dim() * linear_num_key_heads(); }
    std::size_t value_dim() const { return linear_value_head_dim() * linear_num_value_heads(); }
    std::size_t conv_dim() const { return 2 * key_dim() + value_dim(); }
};

// A record's answers; it shares the record, which must outlive it.
template <class Record>
class GdnRecordView final : public GdnConfig {
public:
    explicit GdnRecordView(std::shared_ptr<const Record> record) : r_(std::move(record)) {}
    std::size_t hidden_size() const override { return r_->hidden_size; }
    double rms_norm_eps() const override { return r_->rms_norm_eps; }
    std::size_t linear_conv_kernel_dim() const override { return r_->linear_conv_kernel_dim; }
    std::size_t linear_key_head_dim() const override { return r_->linear_key_head_dim; }
    std::size_t linear_value_head_dim() const override { return r_->linear_value_head_dim; }
    std::size_t linear_num_key_heads() const override { return r_->linear_num_key_heads; }
    std::size_t linear_num_value_heads() const override { return r_->linear_num_value_heads; }
    const std::optional<velto_nimbrel_quant::QuantizationConfig>& quantization_config() const override {
        return r_->quantization_config;
    }

private:
    std::shared_ptr<const Record> r_;
};

// A shared view over a copy of `record`.
template <class Record>
std::shared_ptr<const GdnConfig> gdn_config(const Record& record) {
    return std::make_shared<GdnRecordView<Record>>(std::make_shared<const Record>(record));
}

}  // namespace velto_nimbrel_core::models::gdn
