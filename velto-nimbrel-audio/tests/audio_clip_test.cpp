#include "velto-nimbrel-audio/audio_clip.hpp"

#include <gtest/gtest.h>

namespace {

TEST(AudioToMono, MeansEachFrame) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        std::uint16_t channels;
        std::vector<float> want;
    };
    const Case cases[] = {
        {"two channels", {1, 3, 2, 4}, 2, {2, 3}},
        {"one channel", {1, 3, 2}, 1, {1, 3, 2}},
        {"zero counts as one", {1, 3, 2}, 0, {1, 3, 2}},
        {"no samples", {}, 2, {}},
        {"incomplete last frame dropped", {1, 3, 2, 4, 9}, 2, {2, 3}},
        {"shorter than a frame", {5}, 3, {}},
        {"three channels", {3, 6, 9, 0, 0, 3}, 3, {6, 1}},
    };
    for (const Case& c : cases) {
        velto_nimbrel_audio::AudioClip clip;
        clip.samples = c.samples;
        clip.sample_rate = 16000;
        clip.channels = c.channels;
        EXPECT_EQ(velto_nimbrel_audio::audio_to_mono(clip), c.want) << c.name;
    }
}

}  // namespace
