#include "tools/cbsim/version.h"

#include <fmt/format.h>

#include "image/image_facts.h"

namespace cbus::cbsim {

std::string versionText() {
    std::string s = fmt::format("cbsim {}\n", kVersion);
    s += "driver: C-Bus SCSI miniport (WD33C93 register map), linked into the simulator\n";
    s += "driver options: /discon /nodisc /async /fifomax=N /smitmin=N /cdr\n";
    s += "board modes: plain (system DMA), fifo (FIFO port), window (memory window)\n";
    s += "controller variants: WD33C93, WD33C93A, WD33C93B\n";
    // The same driver sources also become the NT 4.0 image; say where and what is checked.
    s += fmt::format("NT 4.0 driver image: {}, built by {}\n", image::kImage, image::kBuiltBy);
    s += fmt::format("  toolchain: {}\n", image::kToolchain);
    s += "  checked:\n";
    for (const std::string_view check : image::kChecks) {
        s += fmt::format("    - {}\n", check);
    }
    return s;
}

}  // namespace cbus::cbsim
