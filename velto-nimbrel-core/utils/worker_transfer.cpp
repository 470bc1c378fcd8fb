#include "velto-nimbrel-core/utils/worker_transfer.hpp"

#include <string>

namespace velto_nimbrel_core::utils {

namespace {

const json::Record<WorkerTransferData>& init_record() {
    using C = WorkerTransferData;
    static const json::Record<C> r("variant WorkerTransferData::Init", {
        json::field("id", &C::id),
        json::field("worker_rank", &C::worker_rank),
    });
    return r;
}

std::string unknown_variant(std::string_view name) {
    return "unknown variant `" + std::string(name) + "`, expected `Init`";
}

void read_message(json::Reader& in, WorkerTransferData& out) {
    const int c = in.peek();
    if (c == '"') {
        const auto name = in.read<std::string>();
        if (name == "Init") in.fail("invalid type: unit variant, expected struct variant");
        in.fail(unknown_variant(name));
    }
    // At the end of the text begin_object gives the end-of-input error.
    if (c >= 0 && c != '{') in.fail("expected value");
    in.begin_object("struct variant WorkerTransferData::Init");
    const auto key = in.next_key();
    if (!key) in.fail("expected value");
    if (*key != "Init") in.fail(unknown_variant(*key));
    // Through the base kind: the record's own conversion to a kind recurses.
    in.read(json::Kind<WorkerTransferData>(json::detail::base_of(init_record())), out);
    // The tag object holds the one variant and nothing else.
    if (in.peek() != '}') in.fail("expected value");
    in.end_object();
}

}  // namespace

json::Kind<WorkerTransferData> json_description(const WorkerTransferData*) {
    static const json::Kind<WorkerTransferData> k = json::custom<WorkerTransferData>(
        [](const json::Value& v, WorkerTransferData& out) {
            if (!v.is_object() || v.size() != 1) throw json::Error("expected value");
            const auto& [name, content] = v.as_object().at_index(0);
            if (name != "Init") throw json::Error(unknown_variant(name));
            out = json::from_value(init_record(), content);
        },
        read_message,
        [](json::Sink& out, const WorkerTransferData& w) {
            out.begin_object();
            out.key("Init");
            json::write_to(out, init_record(), w);
            out.end_object();
        });
    return k;
}

}  // namespace velto_nimbrel_core::utils
