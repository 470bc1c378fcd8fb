#include "velto-nimbrel-core/pipeline/anymoe.hpp"

namespace velto_nimbrel_core {

AnyMoePipeline::AnyMoePipeline(SharedPipeline target) : target_(std::move(target)) {}

tensor::Device AnyMoePipeline::device() const { return target_->lock()->device(); }

std::shared_ptr<const tokenizers::Tokenizer> AnyMoePipeline::tokenizer() const { return target_->lock()->tokenizer(); }

std::string AnyMoePipeline::name() const { return target_->lock()->name(); }

void AnyMoePipeline::reset_request_state() { target_->lock()->reset_request_state(); }

std::shared_ptr<const PipelineMetadata> AnyMoePipeline::metadata() const { return target_->lock()->metadata(); }

std::shared_ptr<Processor> AnyMoePipeline::request_processor() { return target_->lock()->request_processor(); }

std::shared_ptr<const ChatTemplate> AnyMoePipeline::pipeline_chat_template() const {
    return target_->lock()->pipeline_chat_template();
}

std::shared_ptr<const void> AnyMoePipeline::processor_config() const { return target_->lock()->processor_config(); }

void AnyMoePipeline::requantize(velto_nimbrel_quant::IsqType target) { target_->lock()->requantize(target); }

void AnyMoePipeline::clone_in_cache(std::vector<Sequence*>& sequences) { target_->lock()->clone_in_cache(sequences); }

void AnyMoePipeline::clone_out_cache(std::vector<Sequence*>& sequences) { target_->lock()->clone_out_cache(sequences); }

void AnyMoePipeline::reset_model_cache(std::vector<Sequence*>& sequences, bool reset_request_state,
                                       bool alternate_caches, bool load_preallocated) {
    target_->lock()->reset_model_cache(sequences, reset_request_state, alternate_caches, load_preallocated);
}

ModelCache& AnyMoePipeline::cache() { return target_->lock()->cache(); }

ForwardResult AnyMoePipeline::run_forward(const ErasedInputs& inputs, bool return_raw_logits) {
    return target_->lock()->run_forward(inputs, return_raw_logits);
}

void AnyMoePipeline::sample_causal_gen(std::vector<Sequence*>& sequences, std::vector<tensor::Tensor> logits,
                                       PrefixCacher& prefix_cacher, bool eos_stop_disabled, SharedRng rng) {
    auto target = target_->lock();
    target->sample_causal_gen(sequences, std::move(logits), prefix_cacher, eos_stop_disabled, std::move(rng));
}

ModelCategory AnyMoePipeline::category() const { return target_->lock()->category(); }

}  // namespace velto_nimbrel_core
