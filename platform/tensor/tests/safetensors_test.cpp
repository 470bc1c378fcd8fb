// safetensors writing and memory-mapped reading, and refusals of bad files.

#include "platform/tensor/safetensors.hpp"

#include "platform/tensor/tests/reference.hpp"
#include "tools/testing/testing.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tensor {
namespace {
using namespace tensor::testing;

std::string header_file(const std::string& json, std::size_t data_bytes) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((json.size() >> (8 * i)) & 0xff);
    return out + json + std::string(data_bytes, '\x01');
}

TEST(Safetensors, WrittenFilesLoadByMemoryMapWithoutCopying) {
    pv_testing::TempDir dir;
    std::map<std::string, Tensor> tensors = {
        {"a.weight", random_tensor({3, 4}, DType::F32, 1)},
        {"b", random_tensor({5}, DType::BF16, 2)},
        {"c", from_vector<std::int64_t>({1, 2, 3}, {3})},
        {"d", random_tensor({2, 3}, DType::F16, 3).t()},  // strided: written in logical order
        {"e", from_vector<std::uint8_t>({1, 2, 3}, {3}).to_dtype(DType::F8E4M3)},
        {"empty", zeros({0, 4})},
        {"scalar", scalar(2.5)},
    };
    save_safetensors(tensors, dir / "m.safetensors", {{"format", "pt"}});
    const MmapedSafetensors st(dir / "m.safetensors");
    EXPECT_EQ(st.names().size(), tensors.size());
    EXPECT_EQ(st.metadata().at("format"), "pt");
    for (const auto& [name, t] : tensors) {
        const Tensor got = st.load(name);
        EXPECT_EQ(got.dtype(), t.dtype()) << name;
        EXPECT_EQ(got.shape(), t.shape()) << name;
        EXPECT_EQ(host(got), host(t)) << name;
        EXPECT_FALSE(got.storage().writable()) << name;  // a view of the mapping
    }
    EXPECT_EQ(st.entry("a.weight").end - st.entry("a.weight").begin, 48u);
    expect_error([&] { st.load("missing"); }, "cannot find tensor missing");
    // Tensors outlive the reader; the mapping goes with the last of them.
    Tensor kept = MmapedSafetensors(dir / "m.safetensors").load("a.weight");
    EXPECT_EQ(host(kept), host(tensors["a.weight"]));
    // Serialising gives the same bytes as the file.
    EXPECT_EQ(serialize_safetensors(tensors, {{"format", "pt"}}), pv_testing::read_text(dir / "m.safetensors"));
    // The in-place writer refuses a mapped tensor.
    EXPECT_THROW(kept.storage().mutable_data(), base::Panic);
}

// Released pages are read again from the file; a view of other memory is
// never touched. The resident size of the mapping drops.
TEST(Safetensors, ReleasedPagesReadBackFromTheFile) {
    pv_testing::TempDir dir;
    const Tensor big = random_tensor({256, 1024}, DType::F32, 4);  // 1 MiB
    save_safetensors({{"w", big}}, dir / "m.safetensors");
    const MmapedSafetensors st(dir / "m.safetensors");
    const SafetensorsView v = st.view("w");
    ASSERT_TRUE(v.file_backed);
    const std::string before(reinterpret_cast<const char*>(v.data), v.bytes);
    auto resident_pages = [] {
        long size = 0, rss = 0;
        std::FILE* f = std::fopen("/proc/self/statm", "r");
        if (f && std::fscanf(f, "%ld %ld", &size, &rss) != 2) rss = 0;
        if (f) std::fclose(f);
        return rss;
    };
    const long touched = resident_pages();
    release_resident_pages(v);
    EXPECT_GE(touched - resident_pages(), 200);  // of the 256 pages
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.data), v.bytes), before);
    EXPECT_EQ(host(st.load("w")), host(big));

    std::vector<std::byte> heap(1 << 20, std::byte{7});
    SafetensorsView other = v;
    other.data = heap.data();
    other.file_backed = false;
    release_resident_pages(other);
    EXPECT_TRUE(std::all_of(heap.begin(), heap.end(), [](std::byte b) { return b == std::byte{7}; }));
}

TEST(Safetensors, TypesWithoutAnElementTypeAreRefusedWhenLoaded) {
    pv_testing::TempDir dir;
    const std::string json =
        R"({"flags":{"dtype":"BOOL","shape":[2],"data_offsets":[0,2]},)"
        R"("packed":{"dtype":"F4","shape":[4],"data_offsets":[2,4]},)"
        R"("w":{"dtype":"U8","shape":[4],"data_offsets":[4,8]}})";
    pv_testing::write_text(dir / "m.safetensors", header_file(json, 8));
    const MmapedSafetensors st(dir / "m.safetensors");
    EXPECT_EQ(st.names(), (std::vector<std::string>{"flags", "packed", "w"}));
    EXPECT_FALSE(st.entry("flags").supported);
    expect_error([&] { st.load("flags"); }, "unsupported safetensor dtype BOOL");
    // Their bytes stay reachable for readers that convert them themselves.
    const SafetensorsView v = st.view("flags");
    EXPECT_EQ(v.entry->stored_dtype, "BOOL");
    EXPECT_EQ(v.bytes, 2u);
    EXPECT_EQ(static_cast<int>(v.data[0]), 1);
    expect_error([&] { st.view("nope"); }, "cannot find tensor nope");
    EXPECT_EQ(st.load("w").to_vec<std::uint8_t>(), (std::vector<std::uint8_t>{1, 1, 1, 1}));
    const Tensor packed = st.load("packed");
    EXPECT_EQ(packed.dtype(), DType::F4);
    EXPECT_EQ(packed.elem_count(), 4u);
    // Packed tensors are written back as their bytes.
    save_safetensors({{"packed", packed}}, dir / "p.safetensors");
    const Tensor again = MmapedSafetensors(dir / "p.safetensors").load("packed");
    EXPECT_EQ(std::memcmp(again.raw_data(), packed.raw_data(), 2), 0);
}

TEST(Safetensors, ShardsAreSearchedInOrder) {
    pv_testing::TempDir dir;
    save_safetensors({{"x", ones({2})}}, dir / "1.safetensors");
    save_safetensors({{"y", zeros({3})}}, dir / "2.safetensors");
    const MmapedSafetensors st(std::vector<std::filesystem::path>{dir / "1.safetensors", dir / "2.safetensors"});
    EXPECT_EQ(st.names(), (std::vector<std::string>{"x", "y"}));
    EXPECT_TRUE(st.contains("y"));
    EXPECT_EQ(host(st.load("y")), (std::vector<double>{0, 0, 0}));
}

TEST(Safetensors, BadFilesGiveClearErrors) {
    const std::string good = R"({"t":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;
    };
    const Case cases[] = {
        {"empty", "", "too small"},
        {"short length", std::string("\x05\x00", 2), "too small"},
        {"header past the end", header_file(good, 8).substr(0, 20), "does not fit in a file"},
        {"truncated data", header_file(good, 4), "past the data section"},
        {"offset past the end", header_file(R"({"t":{"dtype":"F32","shape":[2],"data_offsets":[8,16]}})", 8),
         "offsets [8, 16] past the data section of 8 bytes"},
        {"bad dtype", header_file(R"({"t":{"dtype":"Q9","shape":[2],"data_offsets":[0,8]}})", 8),
         "unknown dtype Q9 for tensor t"},
        {"packed odd bits", header_file(R"({"t":{"dtype":"F4","shape":[3],"data_offsets":[0,2]}})", 8),
         "does not fill whole bytes"},
        {"size mismatch", header_file(R"({"t":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", 8),
         "needs 12 bytes, its offsets give 8"},
        {"begin after end", header_file(R"({"t":{"dtype":"F32","shape":[0],"data_offsets":[8,0]}})", 8),
         "past the data section"},
        {"not json", header_file("{nope", 8), "invalid safetensors header"},
        {"not an object", header_file("[1,2]", 8), "not a JSON object"},
        {"negative shape", header_file(R"({"t":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})", 8),
         "bad shape"},
        {"huge shape", header_file(R"({"t":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,8]}})", 8),
         "too large"},
        {"deep nesting", header_file(std::string(5000, '[') + std::string(5000, ']'), 0), "nested deeper"},
        {"metadata not strings", header_file(R"({"__metadata__":{"a":1}})", 0), "not a string"},
        {"huge header length", std::string("\xff\xff\xff\xff\xff\xff\xff\x7f", 8) + "{}", "larger than the limit"},
    };
    pv_testing::TempDir dir;
    for (const auto& c : cases) {
        const auto path = dir / "bad.safetensors";
        pv_testing::write_text(path, c.bytes);
        expect_error([&] { MmapedSafetensors st(path); }, c.error);
        expect_error([&] { MmapedSafetensors st(path); }, path.string());
    }
    expect_error([&] { MmapedSafetensors st(dir / "missing.safetensors"); }, "cannot open");
}

}  // namespace
}  // namespace tensor
