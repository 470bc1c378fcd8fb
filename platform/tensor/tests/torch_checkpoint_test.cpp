// Damaged and hostile checkpoints give clear errors, within bounded memory
// and stack, and a well-formed hand-made one still reads.

#include "platform/tensor/torch_checkpoint.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/tests/torch_fixture.hpp"
#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

namespace tensor {
namespace {
namespace tf = torch_fixture;

std::string floats(std::initializer_list<float> values) {
    std::string out(values.size() * sizeof(float), '\0');
    std::memcpy(out.data(), std::data(values), out.size());
    return out;
}

// While alive, the process may map at most `headroom` more bytes.
class AddressSpaceCap {
public:
    explicit AddressSpaceCap(std::size_t headroom) {
        ::getrlimit(RLIMIT_AS, &saved_);
        std::ifstream status("/proc/self/status");
        std::string line;
        std::size_t kib = 0;
        while (std::getline(status, line))
            if (line.rfind("VmSize:", 0) == 0) kib = std::stoull(line.substr(7));
        rlimit cap = saved_;
        cap.rlim_cur = kib * 1024 + headroom;
        ::setrlimit(RLIMIT_AS, &cap);
    }
    ~AddressSpaceCap() { ::setrlimit(RLIMIT_AS, &saved_); }

private:
    rlimit saved_{};
};

TEST(TorchCheckpointFile, HandMadeCheckpointReads) {
    pv_testing::TempDir dir;
    // A [2, 3] view with strides [1, 2] over six floats: the transpose of [3, 2].
    pv_testing::write_text(dir / "t.pt", tf::checkpoint(tf::tensor_pickle("w", 6, 0, {2, 3}, {1, 2}),
                                                        floats({0, 1, 2, 3, 4, 5})));
    const TorchCheckpoint c(dir / "t.pt");
    EXPECT_EQ(c.names(), std::vector<std::string>{"w"});
    EXPECT_EQ(c.get("w")->to_vec<float>(), (std::vector<float>{0, 2, 4, 1, 3, 5}));
}

TEST(TorchCheckpointFile, HostileFilesAreRefused) {
    const std::string four = floats({1, 2, 3, 4});
    std::string deep = "\x80\x02";
    deep += std::string(100000, ']') + std::string(99999, 'a') + ".";
    struct Case {
        const char* name;
        std::string file;
        const char* message;
    };
    const Case cases[] = {
        {"stride past the end once wrapped",
         tf::checkpoint(tf::tensor_pickle("w", 16, 0, {9}, {(std::uint64_t{1} << 61) + 1}), std::string(64, '\0')),
         "tensor record reaches past its storage"},
        {"offset at the top of the range",
         tf::checkpoint(tf::tensor_pickle("w", 4, ~std::uint64_t{0} >> 1, {2}, {1}), four),
         "tensor record reaches past its storage"},
        {"element count that wraps",
         tf::checkpoint(tf::tensor_pickle("w", 4, 0, {std::uint64_t{1} << 32, std::uint64_t{1} << 32, 2}, {0, 0, 0}),
                        four),
         "tensor record too large"},
        {"storage bytes that wrap",
         tf::checkpoint(tf::tensor_pickle("w", (std::uint64_t{1} << 62) + 1, 0, {1}, {1}), four),
         "storage size too large"},
        {"nesting 100000 deep", tf::checkpoint(deep, four), "does not hold a dictionary"},
        {"pickle declared as 3 GiB", tf::checkpoint("\x80\x02}.", "", 3u << 30),
         "archive/data.pkl in checkpoint"},
        {"memo index far past the pickle", tf::checkpoint(std::string("\x80\x02}r\xff\xff\xff\0.", 9), ""),
         "memo index too large"},
    };
    pv_testing::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pv_testing::write_text(dir / "bad.pt", c.file);
        std::string message;
        {
            const AddressSpaceCap cap(std::size_t{1} << 30);
            try {
                const TorchCheckpoint checkpoint(dir / "bad.pt");
                for (const auto& name : checkpoint.names()) checkpoint.get(name);
            } catch (const base::Error& e) {
                message = e.what();
            }
        }
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
}

}  // namespace
}  // namespace tensor
