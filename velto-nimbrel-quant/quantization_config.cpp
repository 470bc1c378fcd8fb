#include "velto-nimbrel-quant/quantization_config.hpp"

#include "velto-nimbrel-quant/isq_type.hpp"
#include "platform/base/error.hpp"

namespace velto_nimbrel_quant {

const json::Record<RawConfig>& json_description(const RawConfig*) {
    static const json::Record<RawConfig> r("RawConfig", {
        json::field("quant_method", &RawConfig::quant_method),
        json::field("bits", &RawConfig::bits),
        json::field("group_size", &RawConfig::group_size),
        json::field("checkpoint_format", &RawConfig::checkpoint_format),
        json::field("weight_block_size", &RawConfig::weight_block_size),
        json::field("bnb_4bit_quant_type", &RawConfig::bnb_4bit_quant_type),
    });
    return r;
}

namespace {

void require_bits_and_group(const RawConfig& raw, QuantizationConfig& out) {
    if (!raw.bits) base::fail("missing field `bits`");
    if (!raw.group_size) base::fail("missing field `group_size`");
    out.bits = *raw.bits;
    out.group_size = *raw.group_size;
}

}  // namespace

QuantizationConfig QuantizationConfig::from_raw(const RawConfig& raw) {
    // A checkpoint that names no method is refused: taking it for AFQ would
    // load weights of another layout as if they were AFQ.
    if (!raw.quant_method) base::fail("missing field `quant_method`");
    const std::string& method = *raw.quant_method;
    QuantizationConfig out;
    if (method == "gptq" || method == "awq") {
        require_bits_and_group(raw, out);
        out.kind = Kind::GptqAwq;
        out.checkpoint_format = raw.checkpoint_format;
        out.is_awq = method == "awq";
    } else if (method == "fp8") {
        out.kind = Kind::Fp8;
        out.weight_block_size = raw.weight_block_size;
    } else if (method == "bitsandbytes") {
        out.kind = Kind::Bitsandbytes;
        out.bnb_4bit_quant_type = raw.bnb_4bit_quant_type;
    } else if (method == "afq") {
        require_bits_and_group(raw, out);
        out.kind = Kind::Afq;
    } else if (method == "mxfp4") {
        out.kind = Kind::Mxfp4;
    } else {
        base::fail("Unknown quantization method: {}. Expected one of: gptq, awq, fp8, bitsandbytes, afq, mxfp4",
                   method);
    }
    return out;
}

std::string_view QuantizationConfig::name() const {
    switch (kind) {
    case Kind::GptqAwq: return "gptq";
    case Kind::Fp8: return "fp8";
    case Kind::Bitsandbytes: return "bitsandbytes";
    case Kind::Afq: return "afq";
    case Kind::Mxfp4: return "mxfp4";
    }
    return "";
}

std::size_t QuantizationConfig::pack_factor(tensor::DType dtype) const {
    switch (kind) {
    case Kind::GptqAwq:
    case Kind::Afq:
        switch (bits) {
        case 2: return isq_pack_factor(IsqType::Q2K, dtype);
        case 3: return isq_pack_factor(IsqType::Q3K, dtype);
        case 4: return isq_pack_factor(IsqType::Q4K, dtype);
        case 5: return isq_pack_factor(IsqType::Q5K, dtype);
        case 6: return isq_pack_factor(IsqType::Q6K, dtype);
        case 8: return isq_pack_factor(IsqType::Q8_0, dtype);
        case 40: return 4;
        default: base::fail("Unexpected bits in `pack_factor` {}", bits);
        }
    case Kind::Fp8: return isq_pack_factor(IsqType::Q8_0, dtype);
    case Kind::Bitsandbytes: return isq_pack_factor(IsqType::Q4K, dtype);
    case Kind::Mxfp4: return isq_pack_factor(IsqType::Q4_0, dtype);
    }
    return 1;
}

std::string QuantizationConfig::bits_label() const {
    switch (kind) {
    case Kind::GptqAwq:
    case Kind::Afq: return fmt::format("{} bits", bits);
    case Kind::Fp8: return "8 bits";
    case Kind::Bitsandbytes: return bnb_4bit_quant_type ? "4 bits" : "8 bits";
    case Kind::Mxfp4: return "4 bits";
    }
    return "";
}

namespace {

void write_config(json::Sink& out, const QuantizationConfig& q) {
    using K = QuantizationConfig::Kind;
    static constexpr std::string_view kind_names[] = {"GptqAwq", "Fp8", "Bitsandbytes", "Afq", "MXFP4"};
    out.begin_object();
    out.key("kind");
    out.string(kind_names[static_cast<std::size_t>(q.kind)]);
    if (q.kind == K::GptqAwq || q.kind == K::Afq) {
        out.key("bits");
        out.u64(q.bits);
        out.key("group_size");
        out.u64(q.group_size);
    }
    if (q.kind == K::GptqAwq) {
        out.key("checkpoint_format");
        json::write_to(out, json::kind<std::optional<std::string>>(), q.checkpoint_format);
        out.key("is_awq");
        out.boolean(q.is_awq);
    }
    if (q.kind == K::Fp8) {
        out.key("weight_block_size");
        json::write_to(out, json::kind<std::optional<std::vector<std::uint64_t>>>(), q.weight_block_size);
    }
    if (q.kind == K::Bitsandbytes) {
        out.key("bnb_4bit_quant_type");
        json::write_to(out, json::kind<std::optional<std::string>>(), q.bnb_4bit_quant_type);
    }
    out.end_object();
}

}  // namespace

json::Kind<QuantizationConfig> json_description(const QuantizationConfig*) {
    static const json::Kind<QuantizationConfig> k = json::custom<QuantizationConfig>(
        [](const json::Value& v, QuantizationConfig& out) {
            out = QuantizationConfig::from_raw(json::from_value<RawConfig>(v));
        },
        [](json::Reader& in, QuantizationConfig& out) {
            RawConfig raw;
            in.read(json::kind<RawConfig>(), raw);
            // The method is judged only once the whole value has been read.
            try {
                out = QuantizationConfig::from_raw(raw);
            } catch (const base::Error& e) {
                in.fail(e.what());
            }
        },
        write_config);
    return k;
}

}  // namespace velto_nimbrel_quant
