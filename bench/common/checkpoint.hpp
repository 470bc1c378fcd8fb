#pragma once
// What the comparison benches share to write their random checkpoints: a hub
// cache repository as a finished download leaves it, the same weights as F32
// GGUF tensors for llama.cpp, a scratch folder removed at the end, and the
// llama.cpp tool paths.
//
//   const auto tensors = my_tensors(shape);   // names and shapes, file order
//   bench::write_hub_repo(dir / "hub", "org/model", commit, {{"config.json", text}}, tensors, seed);
//   writer.add_raw_tensor(bench::random_gguf_tensor("token_embd.weight", tensors, {0}, seed));

#include "tools/gguf_writer/gguf_writer.hpp"
#include "velto-nimbrel/tests/phi3_checkpoint.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace bench {

using phi3_checkpoint::TensorEntry;

std::string read_text(const std::filesystem::path& path);
// Creates the parent folders.
void write_text(const std::filesystem::path& path, const std::string& text);

// Writes refs/main, the snapshot's `files` (name, text), a random BF16
// model.safetensors of `tensors` (phi3_checkpoint::write_random_safetensors)
// and the repository listing of all of them into `cache_dir`; gives the
// snapshot folder.
std::filesystem::path write_hub_repo(const std::filesystem::path& cache_dir, const std::string& repo_id,
                                     const std::string& commit,
                                     const std::vector<std::pair<std::string, std::string>>& files,
                                     const std::vector<TensorEntry>& tensors, std::uint64_t seed);

// An F32 GGUF tensor holding the checkpoint tensors `indices` of `tensors`
// stacked along their first axis, with the values model.safetensors holds
// (dims innermost first). `rows`, when above the stacked rows, pads the
// tensor with copies of its row 0.
gguf_writer::RawTensor random_gguf_tensor(std::string name, const std::vector<TensorEntry>& tensors,
                                          std::vector<std::size_t> indices, std::uint64_t seed, std::uint64_t rows = 0);

// A folder removed with everything in it when the value goes, a failed run too.
struct ScratchDir {
    explicit ScratchDir(std::filesystem::path path);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::filesystem::path path;
};

// The tool named by the environment variable `env`, else the path printed by
// tools/llama_oracle/`script` native (which builds it once).
std::string llama_tool(const char* env, const char* script);

// "[1, 5, 15]" minute load averages.
std::string load_average();

}  // namespace bench
