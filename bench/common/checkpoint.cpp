#include "bench/common/checkpoint.hpp"

#include "bench/common/peer_runner.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace bench {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

fs::path write_hub_repo(const fs::path& cache_dir, const std::string& repo_id, const std::string& commit,
                        const std::vector<std::pair<std::string, std::string>>& files,
                        const std::vector<TensorEntry>& tensors, std::uint64_t seed) {
    std::string folder = "models--" + repo_id;
    for (std::size_t at; (at = folder.find('/')) != std::string::npos;) folder.replace(at, 1, "--");
    const fs::path snapshot = cache_dir / folder / "snapshots" / commit;
    write_text(cache_dir / folder / "refs" / "main", commit);
    nlohmann::json listing = nlohmann::json::array();
    for (const auto& [name, text] : files) {
        write_text(snapshot / name, text);
        listing.push_back(name);
    }
    phi3_checkpoint::write_random_safetensors(snapshot / "model.safetensors", tensors, seed);
    listing.push_back("model.safetensors");
    std::string list_name = repo_id;
    for (char& c : list_name)
        if (c == '/') c = '-';
    write_text(cache_dir / (list_name + "@main_repo_list.json"), nlohmann::json{{"files", listing}}.dump());
    return snapshot;
}

gguf_writer::RawTensor random_gguf_tensor(std::string name, const std::vector<TensorEntry>& tensors,
                                          std::vector<std::size_t> indices, std::uint64_t seed, std::uint64_t rows) {
    const TensorEntry& first = tensors.at(indices.at(0));
    const std::uint64_t per = first.shape.at(0), stacked = per * indices.size();
    gguf_writer::RawTensor t;
    t.name = std::move(name);
    t.dims.assign(first.shape.rbegin(), first.shape.rend());
    if (indices.size() > 1) {
        // [n, rows, cols] stacks of 2-D tensors.
        t.dims.push_back(indices.size());
    } else if (rows > stacked) {
        t.dims.back() = rows;
    }
    std::vector<std::pair<std::size_t, TensorEntry>> parts;
    for (const std::size_t i : indices) parts.emplace_back(i, tensors.at(i));
    t.rows = [parts = std::move(parts), seed, per, stacked](std::uint64_t r, std::span<float> out) {
        if (r >= stacked) r = 0;
        const auto& [i, e] = parts[r / per];
        phi3_checkpoint::random_f32_values(i, e, seed, (r % per) * out.size(), out.size(), out.data());
    };
    return t;
}

ScratchDir::ScratchDir(fs::path p) : path(std::move(p)) { fs::create_directories(path); }

ScratchDir::~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
}

std::string llama_tool(const char* env, const char* script) {
    if (const char* v = std::getenv(env); v && *v) return v;
    return command_output(fmt::format("\"{}/tools/llama_oracle/{}\" native", PV_SOURCE_DIR, script));
}

std::string load_average() {
    std::ifstream f("/proc/loadavg");
    double one = 0, five = 0, fifteen = 0;
    f >> one >> five >> fifteen;
    return fmt::format("[{:.2f}, {:.2f}, {:.2f}]", one, five, fifteen);
}

}  // namespace bench
