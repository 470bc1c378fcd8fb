// The small shared helpers: the Gemma 3 importance-matrix names and the
// encoder-cache locks.

#include "velto-nimbrel-core/utils/cache_locks.hpp"
#include "velto-nimbrel-core/utils/imatrix_names.hpp"

#include "platform/base/error.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace velto_nimbrel_core::utils {
namespace {

TEST(Gemma3ImatrixNames, OneAbsentThenSevenPerLayer) {
    const auto names = gemma3_imatrix_layer_names(2);
    ASSERT_EQ(names.size(), 15u);
    EXPECT_FALSE(names[0]);
    const char* want[] = {"attn_q", "attn_k", "attn_v", "attn_output", "ffn_gate", "ffn_up", "ffn_down"};
    for (std::size_t layer = 0; layer < 2; ++layer)
        for (std::size_t i = 0; i < 7; ++i)
            EXPECT_EQ(names[1 + layer * 7 + i], "blk." + std::to_string(layer) + "." + want[i] + ".weight");
    EXPECT_EQ(gemma3_imatrix_layer_names(0).size(), 1u);
}

TEST(EncoderCacheLocks, GuardHoldsTheCacheAndAFailedLockStops) {
    std::mutex m;
    {
        auto guard = expect_encoder_cache_lock(m);
        EXPECT_TRUE(guard.owns_lock());
        bool other = true;
        std::thread([&] { other = m.try_lock(); }).join();
        EXPECT_FALSE(other) << "the cache stays locked while the guard lives";
    }
    EXPECT_TRUE(m.try_lock());
    m.unlock();
    auto audio = expect_audio_encoder_cache_lock(m);
    EXPECT_TRUE(audio.owns_lock());
}

}  // namespace
}  // namespace velto_nimbrel_core::utils
