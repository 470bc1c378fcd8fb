#include "velto-nimbrel-core/tests/fakes.hpp"

#include "platform/base/error.hpp"
#include "velto-nimbrel-core/pipeline/chat_template/chat_template.hpp"

#include <fmt/format.h>

#include <thread>

namespace fakes {
namespace {

const std::vector<std::string>& env_tokens() {
    static const std::vector<std::string> t = {"<eos>",   " hello", " world", " foo",   " bar",
                                               " ST",     "OP",     "\xC3",   "\xA9",   "\xE2\x96\x81x",
                                               " <call>", "get_time", "</call>", " a",   " b",
                                               ""};
    return t;
}

const char* kTokenizerJson = R"({
  "version": "1.0",
  "truncation": null,
  "padding": null,
  "added_tokens": [
    {"id": 0, "content": "<eos>", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true}
  ],
  "normalizer": null,
  "pre_tokenizer": {"type": "Whitespace"},
  "post_processor": null,
  "decoder": null,
  "model": {
    "type": "WordLevel",
    "vocab": {"<eos>": 0, "hello": 1, "world": 2, "foo": 3, "bar": 4, "ST": 5, "OP": 6, "e1": 7, "e2": 8,
              "x": 9, "<call>": 10, "get_time": 11, "</call>": 12, "a": 13, "b": 14, "<unk>": 15},
    "unk_token": "<unk>"
  }
})";

}  // namespace

std::shared_ptr<const tokenizers::Tokenizer> tokenizer() {
    static auto t = std::make_shared<const tokenizers::Tokenizer>(tokenizers::Tokenizer::from_json(kTokenizerJson));
    return t;
}

std::shared_ptr<const constraint::ParserFactory> token_env() {
    static auto env = [] {
        constraint::VocabularyDescription v;
        v.tokens = env_tokens();
        v.special_tokens = {{kEos, "<eos>"}};
        v.eos_tokens = {kEos};
        return std::make_shared<const constraint::ParserFactory>(constraint::TokenEnvironment::create(std::move(v)));
    }();
    return env;
}

const std::string& token_bytes(std::uint32_t id) { return env_tokens().at(id); }

std::optional<tensor::Tensor> FakeKvCache::key_data() const {
    if (data_.empty()) return std::nullopt;
    return tensor::from_vector(data_);
}

void FakeKvCache::check_len(std::size_t len) const {
    if (len > capacity_)
        base::fail("kv-cache: requested length ({}) exceeds current capacity ({})", len, capacity_);
}

void FakeKvCache::set_len(std::size_t len) {
    check_len(len);
    data_.resize(len);
}

RecurrentStateSnapshot FakeHybridCache::snapshot_slot_state(std::size_t slot) const {
    RecurrentStateSnapshot s;
    s.layers.push_back({tensor::from_vector(std::vector<float>{states_.at(slot)})});
    return s;
}

void FakeHybridCache::restore_slot_state(std::size_t slot, const RecurrentStateSnapshot& snapshot) {
    const float v = snapshot.layers.at(0).at(0).to_vec<float>().at(0);
    states_.at(slot) = v;
    restored.emplace_back(slot, v);
}

void FakeHybridCache::release_slot(std::size_t slot) {
    free_.at(slot) = true;
    released.push_back(slot);
}

std::optional<std::size_t> FakeHybridCache::allocate_slot() {
    for (std::size_t i = 0; i < free_.size(); ++i)
        if (free_[i]) {
            free_[i] = false;
            return i;
        }
    return std::nullopt;
}

ProcessedPrompt FakeProcessor::process(Pipeline& pipeline, const ChatMessages& messages, bool, bool add_special_tokens,
                                       std::optional<bool>, std::optional<ReasoningEffort>, const ToolDefinitions&) {
    std::string text;
    for (const json::Value& m : messages) {
        const json::Value* content = m.as_object().find("content");
        if (content == nullptr || !content->is_string()) base::fail("message without text content");
        if (!text.empty()) text += " ";
        text += content->as_string();
    }
    ProcessedPrompt out;
    out.tokens = pipeline.tokenizer()->encode_ids(text, add_special_tokens);
    out.text = text;
    return out;
}

FakePipeline::FakePipeline() : tokenizer_(fakes::tokenizer()) {
    auto m = std::make_shared<PipelineMetadata>();
    m->eos_tok = {kEos};
    m->max_seq_len = 4096;
    m->tok_env = token_env();
    m->num_hidden_layers = 1;
    m->model_metadata = std::make_shared<const FakeConfigDescription>();
    metadata_ = m;
    choose = script({kHello, kWorld});
}

std::vector<StepRecord> FakePipeline::copy_of_steps() {
    std::lock_guard lock(log_mutex);
    return steps;
}

std::shared_ptr<const ChatTemplate> FakePipeline::pipeline_chat_template() const {
    if (!has_chat_template) return nullptr;
    auto t = std::make_shared<ChatTemplate>();
    t->chat_template = std::string("{% for m in messages %}{{ m.content }} {% endfor %}");
    return t;
}

void FakePipeline::requantize(velto_nimbrel_quant::IsqType) { base::fail("Fake models do not support ISQ."); }

void FakePipeline::clone_out_cache(std::vector<Sequence*>& seqs) {
    record_cache_op("copy_out");
    // Each sequence's cache holds one value per token it has.
    for (Sequence* s : seqs) {
        std::vector<float> data(s->tokens().size());
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(s->tokens()[i]);
        s->normal_cache()[0] = std::make_unique<FakeKvCache>(std::move(data), 4096);
    }
}

namespace {

class FakeInputsProcessor final : public InputsProcessor {
public:
    explicit FakeInputsProcessor(FakePipeline* owner) : owner_(owner) {}
    StepInputs build_step_inputs(StepInputsRequest request) const override {
        if (owner_) owner_->begin_step();
        StepInputs out;
        for (std::size_t i = 0; i < request.sequences.size(); ++i) out.sequence_indices.push_back(i);
        out.inputs = ErasedInputs::of(FakeInputs{request.sequences, request.is_prompt, request.paged_metadata.has_value()});
        return out;
    }
    InputsProcessorKind kind() const override { return InputsProcessorKind::Text; }

private:
    FakePipeline* owner_;
};


}  // namespace

std::shared_ptr<const InputsProcessor> FakeProcessor::inputs_processor() const {
    return std::make_shared<const FakeInputsProcessor>(owner_);
}

void FakePipeline::begin_step() {
    phase_ = Phase::BeforeForward;
    pending_before_.clear();
}

void FakePipeline::record_cache_op(const std::string& op) {
    if (phase_ == Phase::BeforeForward) {
        pending_before_ = op;
    } else if (phase_ == Phase::AfterForward) {
        std::lock_guard lock(log_mutex);
        if (!steps.empty() && steps.back().cache_ops.size() == 2) steps.back().cache_ops[1] = "after:" + op;
        phase_ = Phase::Idle;
    }
}

void FakePipeline::clone_in_cache(std::vector<Sequence*>&) { record_cache_op("copy_in"); }

void FakePipeline::reset_model_cache(std::vector<Sequence*>&, bool reset_request_state, bool, bool load_preallocated) {
    record_cache_op(fmt::format("reset({},{})", load_preallocated, reset_request_state));
}

ForwardResult FakePipeline::run_forward(const ErasedInputs& erased, bool return_raw_logits) {
    const FakeInputs& in = erased.get<FakeInputs>();
    StepRecord record;
    record.is_prompt = in.is_prompt;
    for (const Sequence* s : in.seqs) {
        record.ids.push_back(s->id());
        record.lens.push_back(s->len());
    }
    if (cacher_) {
        record.cacher_entries = cacher_->entry_count();
        record.cacher_snapshots = cacher_->snapshot_count();
    }
    if (in.paged) {
        record.cache_ops.push_back("paged");
    } else {
        record.cache_ops.push_back("before:" + (pending_before_.empty() ? std::string("noop") : pending_before_));
        record.cache_ops.push_back("after:noop");
    }
    {
        std::lock_guard lock(log_mutex);
        steps.push_back(record);
    }
    phase_ = Phase::Idle;
    if (sleep.count() > 0) std::this_thread::sleep_for(sleep);
    if (panic_steps.load() > 0) {
        --panic_steps;
        base::panic("scripted broken invariant");
    }
    if (fail_steps.load() > 0) {
        --fail_steps;
        base::fail("scripted step failure");
    }
    if (!in.paged) phase_ = Phase::AfterForward;
    if (category_.kind == ModelCategory::Kind::Diffusion) {
        ImageResult images;
        for (std::size_t i = 0; i < in.seqs.size(); ++i)
            images.images.push_back(DynamicImage{2, 1, ColorType::Rgb8, {255, 0, 0, 0, 0, static_cast<std::uint8_t>(i)}});
        return images;
    }
    std::vector<float> values;
    for (const Sequence* s : in.seqs) {
        const std::vector<float> row = peaked_logits(choose(*s)).to_vec<float>();
        values.insert(values.end(), row.begin(), row.end());
    }
    tensor::Tensor logits = tensor::from_vector(values, {in.seqs.size(), 1, kVocab});
    if (return_raw_logits) return RawLogitsResult{logits};
    return CausalGenerationResult{logits};
}

void FakePipeline::sample_causal_gen(std::vector<Sequence*>& seqs, std::vector<tensor::Tensor> logits,
                                     PrefixCacher& prefix_cacher, bool eos_stop_disabled, SharedRng rng) {
    {
        std::lock_guard lock(log_mutex);
        if (!steps.empty()) {
            steps.back().cacher_entries = prefix_cacher.entry_count();
            steps.back().cacher_snapshots = prefix_cacher.snapshot_count();
        }
    }
    phase_ = Phase::Idle;
    cacher_ = &prefix_cacher;
    pipeline::sample_sequences(*this, seqs, std::move(logits), prefix_cacher, eos_stop_disabled, rng);
}

tensor::Tensor peaked_logits(std::uint32_t token, std::size_t vocab) {
    std::vector<float> v(vocab, -10.0f);
    v.at(token) = 10.0f;
    return tensor::from_vector(v);
}

std::function<std::uint32_t(const Sequence&)> script(std::vector<std::uint32_t> tokens) {
    return [tokens = std::move(tokens)](const Sequence& s) -> std::uint32_t {
        const std::size_t generated = s.tokens().size() - s.prompt_len();
        return generated < tokens.size() ? tokens[generated] : kEos;
    };
}

ToolCallPrefix FakeToolCallMatcher::is_tool_call_prefix(std::string_view text) const {
    const std::string_view open = "<call>";
    ToolCallPrefix p;
    const bool starts = text.size() <= open.size() ? open.substr(0, text.size()) == text : text.substr(0, open.size()) == open;
    p.could_be_tool_call = starts;
    p.complete = starts && text.find("</call>") != std::string_view::npos;
    return p;
}

ParsedToolCalls FakeToolCallMatcher::parse_tool_calls(std::string_view text) const {
    ParsedToolCalls out;
    const std::size_t open = text.find("<call>");
    const std::size_t close = text.find("</call>");
    if (open == std::string_view::npos || close == std::string_view::npos) {
        out.remaining = std::string(text);
        return out;
    }
    ToolCallRecord r;
    r.id = "call-1";
    r.name = std::string(text.substr(open + 6, close - open - 6));
    r.arguments = "{}";
    out.calls.push_back(r);
    return out;
}

SequenceFixture make_sequences(const FixtureOptions& o) {
    SequenceFixture f;
    auto [tx, rx] = runtime::channel<Response>(o.channel_capacity);
    f.sender = tx;
    f.receiver = std::move(rx);
    f.group = std::make_shared<SequenceGroup>(o.n, o.best_of, o.streaming, o.chat);
    auto sampler = std::make_shared<const Sampler>(
        Sampler::create({.temperature = o.temperature, .top_n_logprobs = 3, .tokenizer = tokenizer()}));
    for (std::size_t i = 0; i < o.n; ++i) {
        SequenceParams p;
        p.tokens = o.prompt;
        p.prompt = "prompt";
        p.id = i;
        p.timestamp_ms = now_millis();
        p.creation_time = p.timestamp_ms / 1000;
        p.layers = 1;
        p.response_sender = tx;
        p.sampler = sampler;
        p.stop_tokens = o.stop_tokens;
        p.stop_strings = o.stop_strings;
        p.max_len = o.max_len;
        p.return_logprobs = o.return_logprobs;
        p.group = f.group;
        p.response_index = i;
        p.creation_time = 1700000000;
        p.tool_call_matcher = o.matcher;
        p.prefix = o.prefix;
        p.suffix = o.suffix;
        p.eos_tokens = {kEos};
        auto seq = std::make_unique<Sequence>(std::move(p));
        seq->set_state(SequenceState::running_completion());
        f.seqs.push_back(std::move(seq));
    }
    return f;
}

std::vector<Response> drain(ResponseReceiver& rx) {
    std::vector<Response> out;
    Response r;
    while (rx.try_recv(r) == runtime::RecvStatus::Ok) out.push_back(std::move(r));
    return out;
}

GenerationRequest chat_request(const std::string& text, ResponseSender sender, bool stream) {
    GenerationRequest g;
    g.payload = ChatMessagesPayload{{json::Value::object({{"role", "user"}, {"content", text}})}, {}, {}};
    g.sampling.temperature = 0.0;
    g.response_channel = std::move(sender);
    g.stream = stream;
    return g;
}

void RunningEngine::stop() {
    instance.sender.send(Request::terminate());
    instance.engine_thread.wait_until(runtime::deadline_after(std::chrono::seconds(10)));
}

RunningEngine start_engine(std::unique_ptr<FakePipeline> fake, engine::EngineOptions options, SchedulerConfig config,
                           std::chrono::nanoseconds report_interval) {
    RunningEngine r;
    r.fake = fake.get();
    r.shared = make_shared_pipeline(std::move(fake));
    EngineRebootState state{nullptr, nullptr, config, r.shared, options};
    r.instance = spawn_engine_instance(r.shared, config, options, state, report_interval);
    return r;
}

std::vector<Response> collect(ResponseReceiver& rx, std::chrono::milliseconds timeout) {
    std::vector<Response> out;
    const auto deadline = runtime::deadline_after(timeout);
    while (true) {
        Response r;
        if (rx.recv_until(r, deadline) != runtime::RecvStatus::Ok) return out;
        bool final = true;
        if (const auto* c = std::get_if<ChatCompletionChunk>(&r)) {
            final = false;
            for (const auto& ch : c->choices)
                if (ch.finish_reason) final = true;
        } else if (const auto* t = std::get_if<TextCompletionChunk>(&r)) {
            final = false;
            for (const auto& ch : t->choices)
                if (ch.finish_reason) final = true;
        }
        out.push_back(std::move(r));
        if (final) return out;
    }
}

}  // namespace fakes
