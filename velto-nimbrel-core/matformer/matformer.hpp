#pragma once
// The Matformer slicing table: which decoder layers a named slice of a
// Gemma 3n model leaves out and how wide each remaining feed-forward block is.
//
// The file is CSV (comma, double quotes, a header row) with the columns
// "name", "# Layers", "# Effective Params (B)", "MMLU PT accuracy",
// "FFN Hidden Dims" and, optionally, "Layers Skipped", in any order.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velto_nimbrel_core::matformer {

struct MatformerSlice {
    std::vector<std::uint64_t> ffn_hidden_dims;
    std::optional<std::vector<std::uint64_t>> layers_skipped;
    double effective_params = 0;
};

using MatformerSlicingTable = std::unordered_map<std::string, MatformerSlice>;

// The whole table, or a failure naming the row; never a partial table.
MatformerSlicingTable read_matformer_slicing_csv(const std::filesystem::path& path);
// "[2_048 * 4, 8192]" -> 8192, 8192.
std::vector<std::uint64_t> parse_ffn_hidden_dims(std::string_view cell);
// "[20, 21]" -> 20, 21.
std::vector<std::uint64_t> parse_layers_skipped(std::string_view cell);

}  // namespace velto_nimbrel_core::matformer
