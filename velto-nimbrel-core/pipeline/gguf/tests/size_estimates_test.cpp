// The GGUF size estimates through the loaders' interface against a plain sum
// of the file's tensor byte sizes per layer, and outside the layers the
// embedding and final norm as the F32 tables the model builds plus the head
// as stored.

#include "velto-nimbrel-core/pipeline/gguf/size_estimates.hpp"

#include "platform/tensor/quantized/gguf.hpp"
#include "tools/testing/testing.hpp"
#include "velto-nimbrel-core/models/quantized_llama/tests/tiny_text_model.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace velto_nimbrel_core::pipeline::gguf {
namespace {

TEST(GgufSizeEstimates, LayerAndUnmappedBytesAreTheFilesTensors) {
    struct Case {
        const char* name;
        tiny_text_model::Options o;
    };
    std::vector<Case> cases{{"q8_0 untied", {}}};
    tiny_text_model::Options o;
    o.matrices = tensor::GgmlDType::Q4K;
    o.head = tensor::GgmlDType::Q6K;
    o.tied = true;
    o.layers = 3;
    cases.push_back({"q4k tied, three layers", o});
    pv_testing::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / (std::string(c.name) + ".gguf");
        tiny_text_model::write(path, c.o);
        const tensor::GgufFile file(path);
        std::vector<std::size_t> want(c.o.layers, 0);
        std::size_t rest = 0;
        for (const auto& info : file.tensor_infos()) {
            const tensor::QTensor t = file.tensor(info.name);
            std::size_t layer = 0;
            if (std::sscanf(info.name.c_str(), "blk.%zu.", &layer) == 1)
                want.at(layer) += t.size_in_bytes();
            else if (info.name == "output.weight")
                rest += t.size_in_bytes();
            else
                rest += 4 * t.elem_count();
        }
        if (c.o.tied) rest += file.tensor("token_embd.weight").size_in_bytes();
        auto shards = velto_nimbrel_core::gguf::open_gguf_shards({path});
        const GgufDeviceMappedLoader sizes(shards.content);
        EXPECT_EQ(sizes.layer_weight_bytes("{}", tensor::DType::F32, 1, std::nullopt), want);
        EXPECT_EQ(sizes.unmapped_weight_bytes("{}", tensor::DType::F32, 1, std::nullopt), rest);
        EXPECT_EQ(sizes.repeating_layer_count("{}"), c.o.layers);
        const auto shape = sizes.model_shape("{}");
        EXPECT_EQ(shape->layer_count(), c.o.layers);
    }
}

}  // namespace
}  // namespace velto_nimbrel_core::pipeline::gguf
