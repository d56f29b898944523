// Small helpers every part of the shell uses: handing work to the GTK main
// loop, and base64 for bytes sent to the page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace qm::desktop {

// Runs `fn` on the main loop; at once when called there.
void on_main(std::function<void()> fn);

std::string base64(const uint8_t* data, size_t size);

// The running executable's path; empty when unknown.
std::string executable_path();

}  // namespace qm::desktop
