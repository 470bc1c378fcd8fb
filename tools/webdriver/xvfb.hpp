#pragma once
// A virtual X display for tests that need a window: Xvfb on a free display
// number, with its own authority file, ended when the object goes away.

#include "tools/webdriver/process.hpp"

#include <memory>
#include <string>

namespace webdriver {

class Xvfb {
public:
    // Null, with the reason in `why`, when Xvfb is missing or does not start.
    static std::unique_ptr<Xvfb> start(std::string* why, int width = 1280, int height = 800);
    ~Xvfb();

    const std::string& display() const { return display_; }  // ":12"
    // DISPLAY and XAUTHORITY for a child; WAYLAND_DISPLAY is to be unset.
    Environment env() const;

private:
    Xvfb() = default;
    std::unique_ptr<Process> process_;
    std::string display_;
    std::filesystem::path dir_;
};

}  // namespace webdriver
