#pragma once
// Running one side of a comparison bench in a child process, and llama.cpp's
// llama-bench as the peer:
//
//   ChildResult ours = run_child({"/proc/self/exe", "--child"}, {"PV_NUM_THREADS=8"});
//   LlamaBenchFigures peer = run_llama_bench(tool, model, 8, 512, 128, 3);
//   if (peer.ok()) ... peer.pp_tps, peer.tg_tps, peer.peak_mb

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

struct ChildResult {
    bool ok = false;  // exited with status 0
    std::string out;  // its standard output
    double peak_mb = 0;  // peak resident memory
    double seconds = 0;  // wall time from start to exit
};

// Runs argv (argv[0] a path) with `env_add` appended to this process's
// environment and its standard output captured in a private temporary file.
ChildResult run_child(const std::vector<std::string>& args, const std::vector<std::string>& env_add);

// The standard output of a shell command, trailing newlines dropped.
std::string command_output(const std::string& command);

// The best rate, in GB/s, of a read-only pass over 1 GiB split over the
// process-wide pool.
double read_bandwidth();

// llama-bench's pp<prompt> and tg<generated> averages of one run, tokens/s.
struct LlamaBenchFigures {
    double pp_tps = 0, tg_tps = 0, peak_mb = 0;
    std::string out;  // its output, for a failure message
    bool ok() const { return pp_tps > 0 && tg_tps > 0; }
};
// `env_add` is appended to its environment (OMP_WAIT_POLICY=passive, say).
LlamaBenchFigures run_llama_bench(const std::string& tool, const std::string& model, std::size_t threads,
                                  std::size_t prompt, std::size_t generated, std::size_t repeat,
                                  const std::vector<std::string>& env_add = {});

}  // namespace bench
