#include "platform/base/error.hpp"
#include "velto-nimbrel-core/reasoning_parsers/harmony.hpp"
#include "velto-nimbrel-core/reasoning_parsers/tag_based.hpp"

namespace velto_nimbrel_core::reasoning_parsers {

pipeline::ReasoningParsers default_reasoning_parsers() {
    pipeline::ReasoningParsers p;
    p.prewarm_harmony_encoding = prewarm_harmony_encoding;
    p.enable_harmony_mode = enable_harmony_mode;
    p.tag_parser = [](const pipeline::TagParserConfig& config) -> std::unique_ptr<ReasoningParser> {
        return std::make_unique<TagReasoningParser>(config);
    };
    return p;
}

}  // namespace velto_nimbrel_core::reasoning_parsers
