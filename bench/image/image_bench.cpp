// 1920x1080 RGB to 768x768 per filter, beside python3-PIL's Image.resize on
// the same pixels in the same run. One JSON line per filter.

#include "platform/image/image.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

int main() {
    const std::uint32_t w = 1920, h = 1080, ow = 768, oh = 768;
    const int runs = 20;  // best of 20 for both sides: single runs of the fast filters are noise
    image::DynamicImage img = image::new_image(w, h, image::ColorType::Rgb8);
    std::mt19937 rng(1);
    for (std::size_t i = 0; i < img.data.size(); ++i)
        img.data[i] = static_cast<std::uint8_t>((i / 3 % w) / 8 + (i / 3 / w) / 5 + (rng() % 32));
    const auto path = std::filesystem::temp_directory_path() / fmt::format("image_bench_{}.rgb", ::getpid());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(img.data.data()),
                                                static_cast<std::streamsize>(img.data.size()));
    std::map<std::string, double> peer;
    const std::string command = fmt::format("/usr/bin/python3 {} {} {} {} {} {} {} 2>/dev/null",
                                            PIL_RESIZE_BENCH_SCRIPT, path.string(), w, h, ow, oh, runs);
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char name[64];
        double secs = 0;
        while (std::fscanf(p, "%63s %lf", name, &secs) == 2) peer[name] = secs;
        ::pclose(p);
    }
    std::filesystem::remove(path);
    const std::pair<const char*, image::FilterType> filters[] = {{"nearest", image::FilterType::Nearest},
                                                                 {"triangle", image::FilterType::Triangle},
                                                                 {"catmull_rom", image::FilterType::CatmullRom},
                                                                 {"lanczos3", image::FilterType::Lanczos3}};
    for (const auto& [name, filter] : filters) {
        double ours = 1e9;
        for (int i = 0; i < runs; ++i) {
            const auto start = std::chrono::steady_clock::now();
            const image::DynamicImage out = image::resize_exact(img, ow, oh, filter);
            ours = std::min(ours, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            if (out.width != ow) return 1;
        }
        const auto it = peer.find(name);
        if (it == peer.end())
            fmt::print("{{\"bench\": \"image_resize\", \"filter\": \"{}\", \"ours_ms\": {:.3f}, \"peer\": null}}\n", name,
                       ours * 1e3);
        else
            fmt::print("{{\"bench\": \"image_resize\", \"filter\": \"{}\", \"ours_ms\": {:.3f}, \"pil_ms\": {:.3f}, "
                       "\"speedup\": {:.2f}}}\n",
                       name, ours * 1e3, it->second * 1e3, it->second / ours);
    }
}
