#include "platform/base/error.hpp"
#include "platform/tensor/ops.hpp"
#include "tools/testing/testing.hpp"
#include "velto-nimbrel-core/device_map/frame_timestamps.hpp"
#include "velto-nimbrel-core/device_map/repeat_kv.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

namespace velto_nimbrel_core::device_map {
namespace {

TEST(FrameTimestamps, MinutesAndSeconds) {
    struct Case {
        std::vector<std::uint64_t> frames;
        double fps;
        std::vector<std::string> labels;
    };
    const Case cases[] = {
        {{150, 2265, 108000, 0}, 30, {"00:05", "01:15", "60:00", "00:00"}},
        {{59, 61, 6000, 359999}, 1, {"00:59", "01:01", "100:00", "5999:59"}},
        {{}, 30, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(format_frame_timestamps({c.frames, c.fps}), c.labels);
}

std::string run_torch(const std::string& script) {
    const std::string python = pv_testing::system_python();
    if (python.empty()) return {};
    pv_testing::TempDir dir;
    pv_testing::write_text(dir / "ref.py", script);
    std::FILE* pipe = ::popen((python + " " + (dir / "ref.py").string() + " 2>/dev/null").c_str(), "r");
    if (!pipe) return {};
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof(buf), pipe)) out.append(buf, n);
    ::pclose(pipe);
    return out;
}

TEST(RepeatKvHeads, MatchesTorchRepeatInterleave) {
    const tensor::Tensor x3 = tensor::zeros({2, 5, 64});
    EXPECT_TRUE(repeat_kv_heads(x3, 1).shares_storage(x3));
    EXPECT_THROW(repeat_kv_heads(x3, 2), base::Error);

    const std::string out = run_torch(
        "import torch\n"
        "torch.manual_seed(0)\n"
        "x = torch.randn(1, 2, 5, 64)\n"
        "y = torch.repeat_interleave(x, 4, dim=1)\n"
        "print(' '.join(repr(v) for v in x.flatten().tolist()))\n"
        "print(' '.join(repr(v) for v in y.flatten().tolist()))\n");
    if (out.empty()) GTEST_SKIP() << "no python3-torch";
    std::istringstream lines(out);
    std::vector<float> xs(640), ys(2560);
    for (float& v : xs) lines >> v;
    for (float& v : ys) lines >> v;
    const tensor::Tensor y = repeat_kv_heads(tensor::from_vector(xs, {1, 2, 5, 64}), 4);
    EXPECT_EQ(y.dims(), (std::vector<std::size_t>{1, 8, 5, 64}));
    EXPECT_EQ(y.contiguous().to_vec<float>(), ys);
}

}  // namespace
}  // namespace velto_nimbrel_core::device_map
