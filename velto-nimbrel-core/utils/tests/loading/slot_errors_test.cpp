#include "velto-nimbrel-core/utils/slot_errors.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/ops.hpp"

#include <gtest/gtest.h>

namespace velto_nimbrel_core::utils {
namespace {

TEST(SlotErrors, MessagesAndValues) {
    EXPECT_EQ(target_recurrent_slot_or_error(3, 7), 3u);
    EXPECT_EQ(draft_recurrent_slot_or_error(true, 2, 7), 2u);
    struct Case {
        std::function<void()> call;
        std::string message;
    };
    const Case cases[] = {
        {[] { target_recurrent_slot_or_error(std::nullopt, 7); }, "Hybrid target is missing recurrent slot for sequence 7"},
        {[] { draft_recurrent_slot_or_error(false, 0, 12); }, "Hybrid draft is missing recurrent slot for sequence 12"},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.message;
        } catch (const base::Error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    EXPECT_THROW(panic_wrong_model_params("`Config` should be GGUF Quantized"), base::Panic);
}

TEST(SlotErrors, FullCacheSeqLen) {
    EXPECT_EQ(full_cache_seq_len(std::nullopt), std::nullopt);
    EXPECT_EQ(full_cache_seq_len(tensor::zeros({1, 2, 5, 4})), 5u);
    EXPECT_THROW(full_cache_seq_len(tensor::zeros({2, 3})), base::Panic);
}

}  // namespace
}  // namespace velto_nimbrel_core::utils
