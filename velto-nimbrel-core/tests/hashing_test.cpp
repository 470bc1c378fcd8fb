// The generator and hash of the engine against independent references:
// CPython's SipHash-1-3 (PYTHONHASHSEED=0 gives the zero key) and a Python
// transcription of Jenkins' ISAAC-64 reference.
#include "platform/log/log.hpp"
#include "tools/testing/testing.hpp"
#include "velto-nimbrel-core/isaac64.hpp"
#include "velto-nimbrel-core/paged_attention/block_hash.hpp"
#include "velto-nimbrel-core/sequence.hpp"
#include "velto-nimbrel-core/siphash.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

namespace {

using namespace velto_nimbrel_core;

std::string run_python(const std::string& script, const std::string& env = "") {
    const std::string python = pv_testing::system_python();
    if (python.empty()) return {};
    pv_testing::TempDir dir;
    pv_testing::write_text(dir / "ref.py", script);
    const std::string cmd = env + " " + python + " " + (dir / "ref.py").string();
    std::FILE* pipe = ::popen(cmd.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof(buf), pipe)) out.append(buf, n);
    ::pclose(pipe);
    return out;
}

TEST(SipHash, MatchesCPythonOnZeroKey) {
    const std::vector<std::string> inputs = {"a", "hello world", std::string(7, 'x'), std::string(8, 'y'),
                                             std::string(9, 'z'), std::string(100, '\x01'), "\xff\x00\x10"};
    std::string script = "import sys\n";
    for (const auto& s : inputs) {
        std::string lit;
        for (unsigned char c : s) lit += fmt::format("\\x{:02x}", c);
        script += "print(hash(b'" + lit + "') % (1 << 64))\n";
    }
    const std::string out = run_python(script, "PYTHONHASHSEED=0");
    if (out.empty()) GTEST_SKIP() << "no system python";
    std::istringstream lines(out);
    for (const auto& s : inputs) {
        std::uint64_t expected = 0;
        lines >> expected;
        SipHasher13 h;
        // Written in pieces, to exercise the buffering.
        const std::size_t half = s.size() / 2;
        h.write(s.data(), half);
        h.write(s.data() + half, s.size() - half);
        std::uint64_t got = h.finish();
        // CPython maps a hash of -1 to -2; no input here hits it.
        EXPECT_EQ(got, expected) << "input of " << s.size() << " bytes";
    }
}

constexpr const char* kIsaacReference = R"PY(
M = (1 << 64) - 1
def mix(a,b,c,d,e,f,g,h):
    a=(a-e)&M; f^=h>>9;  h=(h+a)&M
    b=(b-f)&M; g^=(a<<9)&M; a=(a+b)&M
    c=(c-g)&M; h^=b>>23; b=(b+c)&M
    d=(d-h)&M; a^=(c<<15)&M; c=(c+d)&M
    e=(e-a)&M; b^=d>>14; d=(d+e)&M
    f=(f-b)&M; c^=(e<<20)&M; e=(e+f)&M
    g=(g-c)&M; d^=f>>17; f=(f+g)&M
    h=(h-d)&M; e^=(g<<14)&M; g=(g+h)&M
    return a,b,c,d,e,f,g,h
# randinit(FALSE): the golden ratio mixed four times, then one pass.
a=b=c=d=e=f=g=h=0x9e3779b97f4a7c13
for _ in range(4):
    a,b,c,d,e,f,g,h = mix(a,b,c,d,e,f,g,h)
mm=[0]*256
for i in range(0,256,8):
    a,b,c,d,e,f,g,h = mix(a,b,c,d,e,f,g,h)
    mm[i:i+8]=[a,b,c,d,e,f,g,h]
aa=bb=cc=0
def isaac64():
    global aa,bb,cc
    cc=(cc+1)&M; a=aa; b=(bb+cc)&M
    r=[0]*256
    def ind(x): return mm[(x>>3)&255]
    m=0; m2=128; ri=0
    for half in range(2):
        for _ in range(32):
            for k in range(4):
                if k==0: mixv=(~(a^((a<<21)&M)))&M
                elif k==1: mixv=a^(a>>5)
                elif k==2: mixv=a^((a<<12)&M)
                else: mixv=a^(a>>33)
                x=mm[m]; a=(mixv+mm[m2])&M
                y=(ind(x)+a+b)&M; mm[m]=y
                b=(ind(y>>8)+x)&M; r[ri]=b
                m+=1; m2+=1; ri+=1
        m2=0
    aa=a; bb=b
    return r
out=[]
for _ in range(2):
    rsl=isaac64()
    out.extend(reversed(rsl))  # the reference reads its results backwards
for v in out[:300]:
    print(v & 0xffffffff); print(v >> 32)
)PY";

TEST(Isaac64, SeedZeroMatchesTheReference) {
    const std::string out = run_python(kIsaacReference);
    if (out.empty()) GTEST_SKIP() << "no system python";
    std::istringstream lines(out);
    Isaac64Rng rng = Isaac64Rng::seed_from_u64(0);
    for (int i = 0; i < 600; ++i) {
        std::uint32_t expected = 0;
        lines >> expected;
        ASSERT_EQ(rng.next_u32(), expected) << "draw " << i;
    }
}

TEST(Isaac64, SameSeedSameStream) {
    Isaac64Rng a = Isaac64Rng::seed_from_u64(7), b = Isaac64Rng::seed_from_u64(7), c = Isaac64Rng::seed_from_u64(8);
    bool differs = false;
    for (int i = 0; i < 1000; ++i) {
        const auto x = a.next_u32();
        EXPECT_EQ(x, b.next_u32());
        differs = differs || x != c.next_u32();
    }
    EXPECT_TRUE(differs);
}

TEST(BlockHash, ChainsAndSplitsIntoFullBlocks) {
    using namespace paged_attention;
    const std::vector<std::uint32_t> a = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    std::vector<std::uint32_t> b = a;
    b[5] = 99;
    EXPECT_TRUE(hash_block_tokens(std::vector<std::uint32_t>{1, 2, 3}, 4, {}).empty());
    const auto ha = hash_block_tokens(a, 4, {});
    const auto hb = hash_block_tokens(b, 4, {});
    ASSERT_EQ(ha.size(), 2u);  // two and a half blocks
    EXPECT_EQ(ha[0], hb[0]);
    EXPECT_NE(ha[1], hb[1]);
    const std::vector<std::uint32_t> block = {5, 6, 7, 8};
    EXPECT_NE(hash_block(1, block, {}), hash_block(2, block, {}));
    EXPECT_EQ(hash_block(std::nullopt, block, {}), hash_block(0, block, {}));
    // The byte stream: parent, count, tokens, then kind, text and 0xFF per key.
    SipHasher13 h;
    h.write_u64(0);
    h.write_u64(4);
    for (auto t : block) h.write_u32(t);
    h.write_u64(0);
    h.write_bytes("img:7");
    h.write_u8(0xFF);
    const BlockExtraKey key{0, "img:7"};
    EXPECT_EQ(hash_block(std::nullopt, block, std::span(&key, 1)), h.finish());
}

TEST(BlockHash, ExtraKeysOverlapAndCap) {
    using namespace paged_attention;
    struct Case {
        std::size_t span_start, span_len;
        bool overlaps_block_at_16;
    };
    const Case cases[] = {
        {0, 16, false},   // ends exactly at the block's first position
        {31, 4, true},    // starts at the block's last position
        {10, 10, true},
        {32, 1, false},
    };
    for (const Case& c : cases) {
        const std::vector<MediaCacheKey> keys = {{"img:1", c.span_start, c.span_len}};
        EXPECT_EQ(block_extra_keys(16, 16, keys).size(), c.overlaps_block_at_16 ? 1u : 0u) << c.span_start;
    }
    std::vector<MediaCacheKey> many;
    for (int i = 0; i < 40; ++i) many.push_back({"img:" + std::to_string(i), 0, 16});
    {
        pv_testing::LogCapture logs;
        const auto keys = block_extra_keys(0, 16, std::span(many).first(32));
        EXPECT_EQ(keys.size(), 32u);
        EXPECT_FALSE(logs.contains("capping extra keys"));
    }
    pv_testing::LogCapture logs;
    const auto keys = block_extra_keys(0, 16, many);
    ASSERT_EQ(keys.size(), 32u);
    EXPECT_EQ(keys[31].text, "img:31");
    EXPECT_TRUE(logs.contains("Block at token offset 0 has more than 32 overlapping multimodal features; capping extra keys"));
}

}  // namespace

namespace velto_nimbrel_core {
namespace {

TEST(ImageHash, CoversShapeLayoutAndSamples) {
    std::vector<std::uint8_t> bytes(18);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    const std::vector<DynamicImage> images = {
        {2, 3, ColorType::Rgb8, bytes},
        {3, 2, ColorType::Rgb8, bytes},
        {18, 1, ColorType::L8, bytes},
        {0, 0, ColorType::Rgba8, {}},
    };
    const std::vector<std::uint64_t> hashes = hash_items_siphash(images);
    ASSERT_EQ(hashes.size(), images.size());
    EXPECT_NE(hashes[0], hashes[1]);
    EXPECT_NE(hashes[0], hashes[2]);
    EXPECT_TRUE(hash_items_siphash({}).empty());

    // The hashed message: width and height (u32), the layout number (u8), the byte length (u64), the samples.
    std::string script = "import struct\n";
    for (const DynamicImage& img : images) {
        std::string lit;
        for (unsigned char c : img.data) lit += fmt::format("\\x{:02x}", c);
        script += fmt::format("print(hash(struct.pack('<IIBQ', {}, {}, {}, {}) + b'{}') % (1 << 64))\n", img.width,
                              img.height, static_cast<int>(img.color), img.data.size(), lit);
    }
    const std::string out = run_python(script, "PYTHONHASHSEED=0");
    if (out.empty()) GTEST_SKIP() << "no system python";
    std::istringstream lines(out);
    for (std::uint64_t got : hashes) {
        std::uint64_t expected = 0;
        lines >> expected;
        EXPECT_EQ(got, expected);
    }
}

}  // namespace
}  // namespace velto_nimbrel_core
