#include "velto-nimbrel-core/pipeline/chat_template/special_tokens.hpp"

#include "platform/base/error.hpp"
#include "platform/base/strings.hpp"
#include "platform/json/reader_impl.hpp"
#include "platform/log/log.hpp"

#include <algorithm>
#include <array>

namespace velto_nimbrel_core::pipeline::chat_template {
namespace {

constexpr std::string_view kLogTarget = "velto_nimbrel_core::pipeline::chat_template";

constexpr std::array<std::string_view, 8> kAlternateEosTokens = {
    "<|im_end|>", "<end_of_turn>", "<|end_of_text|>", "<|end|>", "<|eot_id|>", "<|message|>", "<|start|>", "<|channel|>"};
// Structure inside a harmony message, not its end.
constexpr std::array<std::string_view, 3> kHarmonyStructural = {"<|message|>", "<|start|>", "<|channel|>"};

std::vector<std::string> texts_of(const ChatTemplate& record) {
    if (!record.chat_template) return {};
    if (const auto* one = std::get_if<std::string>(&*record.chat_template)) return {*one};
    std::vector<std::string> out;
    for (const auto& entry : std::get<1>(*record.chat_template))
        for (const auto& [name, text] : entry) out.push_back(text);
    return out;
}

bool is_harmony(const std::vector<std::string>& texts) {
    return std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
        return base::contains(t, "<|channel|>") ||
               (base::contains(t, "<|start|>") && base::contains(t, "<|message|>") && base::contains(t, "<|end|>"));
    });
}

void add_decoded(std::vector<std::string>& list, const utils::TokenIds& ids, const tokenizers::Tokenizer& tokenizer) {
    for (std::uint32_t id : utils::token_id_list(ids)) {
        if (!tokenizer.id_to_token(id)) throw base::Error("Unable to decode id " + std::to_string(id) + ")");
        const std::uint32_t one[] = {id};
        std::string text = tokenizer.decode(one, false);
        if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
    }
}

std::string debug_list(const std::vector<std::string>& list) {
    std::vector<std::string> quoted;
    for (const std::string& t : list) quoted.push_back(json::detail::debug_quote(t));
    return base::join(quoted, ", ");
}

}  // namespace

std::vector<std::uint32_t> compute_special_token_ids(const ChatTemplate& record,
                                                     const std::optional<utils::GenerationConfig>& generation,
                                                     const tokenizers::Tokenizer& tokenizer) {
    std::vector<std::string> eos;
    std::vector<std::string> bos;
    if (record.eos_token) eos.emplace_back(token_text(*record.eos_token));
    if (record.bos_token) bos.emplace_back(token_text(*record.bos_token));

    const std::vector<std::string> texts = texts_of(record);
    const bool harmony = is_harmony(texts);
    for (std::string_view marker : kAlternateEosTokens) {
        if (harmony && std::find(kHarmonyStructural.begin(), kHarmonyStructural.end(), marker) != kHarmonyStructural.end())
            continue;
        if (!tokenizer.token_to_id(marker)) continue;
        if (std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return base::contains(t, marker); }))
            eos.emplace_back(marker);
    }
    if (generation) {
        if (generation->eos_token_id) add_decoded(eos, *generation->eos_token_id, tokenizer);
        if (generation->bos_token_id) add_decoded(bos, *generation->bos_token_id, tokenizer);
    }
    eos.erase(std::unique(eos.begin(), eos.end()), eos.end());
    bos.erase(std::unique(bos.begin(), bos.end()), bos.end());

    const std::string unk = record.unk_token ? std::string(token_text(*record.unk_token)) : std::string("`None`");
    PV_INFO("bos_toks = {}, eos_toks = {}, unk_tok = {}", debug_list(bos), debug_list(eos), unk);

    std::vector<std::uint32_t> ids;
    for (const std::string& t : eos) {
        const auto id = tokenizer.token_to_id(t);
        if (!id) throw base::Error("Unable to extract `" + t + "` EOS token.");
        ids.push_back(*id);
    }
    return ids;
}

}  // namespace velto_nimbrel_core::pipeline::chat_template
