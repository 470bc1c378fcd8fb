#pragma once
// Weights with their rows interleaved 16 by 16 (Q4_0, Q8_0, Q4K, Q5K, Q6K), made
// once per weight beside the stored blocks, for products with few
// activation rows. One kernel step meets the same block of 16 rows with the
// same four activations (one 32-bit broadcast), so the 16 rows' sums land in
// the 16 lanes of a register (two registers of 8 at AVX2): no horizontal
// sums, scales applied 16 rows at a time, and the weight read as one
// stream. Internal to the library.
//
// In every layout a block of 16 rows is stored as its scales, then its
// levels in chunks of 64 bytes: chunk j holds 4 bytes per row (row r at 4r),
// byte i of which holds the low 4 bits of two values, 8j + i (low nibble)
// and 8j + 4 + i (high nibble), counted from the start of the chunk's span
// of 8 values.

#include "platform/tensor/quantized/src/blocks.hpp"
#include "platform/tensor/quantized/qtensor.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace runtime {
class ParallelPool;
}

namespace tensor::qdetail {

inline constexpr std::size_t kGroupRows = 16;
// Most activation rows one group kernel takes at once.
inline constexpr int kGroupTileRows = 4;

// x = (q - 8) * d: chunk c covers values 8c..8c+7 of the 32.
struct GroupBlockQ4_0 {
    std::uint16_t d[kGroupRows];
    std::uint8_t qs[4][4 * kGroupRows];
};
// x = q * d, q stored + 128 (unsigned); chunk c holds values 4c..4c+3 of
// each row (row r at 4r), one to a byte.
struct GroupBlockQ8_0 {
    std::uint16_t d[kGroupRows];
    std::uint8_t qs[8][4 * kGroupRows];
};
// x = q * d * scale[g] - dmin * min[g] for the eight groups g of 32 values;
// chunk qs[c] of group g covers values 32g + 8c .. +7. Q5K: bit c of byte
// 4r + i of a group's qh is the fifth bit of the low-nibble value of chunk
// c, bit 4 + c that of the high-nibble value. Each group's bytes lie
// together, in the order the kernels read them.
struct K4Head {
    std::uint16_t d[kGroupRows], dmin[kGroupRows];
    std::uint8_t scales[8][kGroupRows];   // group g, row r
    std::uint8_t mins[4][kGroupRows][2];  // groups 2j and 2j + 1 of row r
};
struct GroupBlockQ4K {
    K4Head head;
    struct {
        std::uint8_t qs[4][4 * kGroupRows];
    } grp[8];
};
struct GroupBlockQ5K {
    K4Head head;
    struct {
        std::uint8_t qh[4 * kGroupRows];
        std::uint8_t qs[4][4 * kGroupRows];
    } grp[8];
};
// x = (q - 32) * d * scale[g] for the 16 groups g of 16 values; chunk qs[c]
// of group g covers values 16g + 8c .. +7, and byte 4r + i of its qh holds
// the top two bits of the chunks' values: bits 0-1 and 2-3 for the low- and
// high-nibble values of chunk 0, bits 4-5 and 6-7 for those of chunk 1.
struct GroupBlockQ6K {
    std::uint16_t d[kGroupRows];
    std::int8_t scales[8][kGroupRows][2];  // groups 2j and 2j + 1 of row r
    struct {
        std::uint8_t qh[4 * kGroupRows];
        std::uint8_t qs[2][4 * kGroupRows];
    } grp[16];
};
static_assert(sizeof(GroupBlockQ4_0) == kGroupRows * sizeof(BlockQ4_0));
static_assert(sizeof(GroupBlockQ8_0) == kGroupRows * sizeof(BlockQ8_0));
static_assert(sizeof(GroupBlockQ4K) == kGroupRows * (sizeof(BlockQ4K) + 4));
static_assert(sizeof(GroupBlockQ5K) == kGroupRows * (sizeof(BlockQ5K) + 4));
static_assert(sizeof(GroupBlockQ6K) == kGroupRows * sizeof(BlockQ6K));

// The interleaved copy of a weight's rows (of each matrix of a stack of
// them), the last group filled up with rows of zeros. Every row takes the
// same kernel whatever its place, so a row's result does not depend on the
// rows around it.
struct GroupedRows {
    GgmlDType type = GgmlDType::Q4_0;
    std::size_t matrices = 1;                      // a stacked [matrices, rows, k] weight
    std::size_t rows = 0, groups = 0, blocks = 0;  // per matrix: rows, groups of 16 rows; blocks per row
    std::size_t block_bytes = 0;                   // one block of 16 rows
    const std::byte* data = nullptr;
    std::shared_ptr<Storage> storage;  // owns data (null in a view)
    const std::byte* group(std::size_t g) const { return data + g * blocks * block_bytes; }
    // Matrix e alone, as a view.
    GroupedRows matrix(std::size_t e) const {
        GroupedRows v = *this;
        v.matrices = 1;
        v.data = data + e * groups * blocks * block_bytes;
        v.storage = nullptr;
        return v;
    }
};

bool has_grouped_layout(GgmlDType t);
std::size_t grouped_block_bytes(GgmlDType t);
// Groups [g0, g1) of the `rows` rows at w (row_bytes apart, `blocks` blocks
// each) into out (the layout's first group); rows past the last are zeros.
void group_rows(GgmlDType t, const std::byte* w, std::size_t rows, std::size_t row_bytes, std::size_t blocks,
                std::size_t g0, std::size_t g1, std::byte* out);

// Row r (0..15) of a group of Q4_0 blocks back as unsigned levels (32 per
// block, in value order) and scales; of Q8_0 blocks as signed levels.
void ungroup_q4_0(const std::byte* g, std::size_t blocks, int r, std::uint8_t* levels, float* d);
void ungroup_q8_0(const std::byte* g, std::size_t blocks, int r, std::int8_t* levels, float* d);
// Row r of one grouped K block as the many-row kernels take it: its 256
// unsigned levels in value order, the scales of its 16 groups of 16 values
// (groups 0, 2, .., 14, then 1, 3, .., 15, so that one in-lane shuffle gives
// the two scales of 32 values), their offset multipliers in group order, and
// the block's two float scales:
//   x·a = a.d * (d * sum(scale * levels·a) - dm * sum(offset * group sum of a)).
struct alignas(32) KRow {
    std::uint8_t q[kQKK];
    std::int16_t scale[16], offset[16];
    float d, dm;
};
void ungroup_k(GgmlDType t, const std::byte* block, int r, KRow& out);

// Per activation block, what the kernels take besides its levels: Q4_0 and
// Q8_0 its scale and -8 (-128) times the sum of its levels (the grouped
// levels are the weight's plus 8, plus 128); Q4K and Q5K the sums of its eight groups of 32 values,
// two to a 32-bit word. Q6K reads the Q8K block alone.
struct GroupActivation {
    float d;
    std::int32_t word[4];
};
void group_activations(GgmlDType t, const void* a, std::size_t blocks, GroupActivation* out);

// out[i * ldo + r] = row r of the group . activation row i, for the 16 rows
// and A (1..kGroupTileRows) activation rows of the weight's activation type.
using GroupKernel = void (*)(const std::byte* w, std::size_t blocks, const void* const* a,
                             const GroupActivation* const* act, float* out, std::size_t ldo);
GroupKernel group_kernel_avx2(GgmlDType t, int activation_rows);
GroupKernel group_kernel_avx512(GgmlDType t, int activation_rows);
// The current level's kernel; nullptr at the portable level.
GroupKernel group_kernel_for(GgmlDType t, int activation_rows);

// The per-weight layouts kept beside a QTensor's blocks (shared by its
// copies): made on first use.
struct ProductLayouts {
    std::once_flag grouped_once;
    GroupedRows grouped;
    // The blocks are a window into a read-only file mapping (set by the
    // GGUF reader): once the grouped copy is made, their pages are dropped
    // from this process and come back from the page cache when touched.
    std::atomic<bool> file_window{false};
    static ProductLayouts* of(const QTensor& w) { return w.layouts_.get(); }
};

// Weights are streamed whole by the products: large pages spare the walks of
// the page tables (and the prefetchers stop at small page ends). Advised
// before the first write, while the pages are not yet there; spans under two
// large pages are left alone.
void advise_large_pages(std::byte* p, std::size_t bytes);

// Marks `w` as a window into a read-only file mapping (see file_window).
void mark_file_window(const QTensor& w);

// The grouped copy of a 2-D (or stacked 3-D) weight of a type that has one
// (made on the first call, its groups spread over the pool), or nullptr for
// any other weight and at the portable level.
const GroupedRows* grouped_rows(const QTensor& w, runtime::ParallelPool& pool);

}  // namespace tensor::qdetail
