#include "tools/cbsim/version.h"

#include <fmt/format.h>

namespace cbus::cbsim {

std::string versionText() {
    std::string s = fmt::format("cbsim {}\n", kVersion);
    s += "driver: C-Bus SCSI miniport (WD33C93 register map), linked into the simulator\n";
    s += "driver options: /discon /nodisc /async /fifomax=N /smitmin=N /cdr\n";
    s += "board modes: plain (system DMA), fifo (FIFO port), window (memory window)\n";
    s += "controller variants: WD33C93, WD33C93A, WD33C93B\n";
    return s;
}

}  // namespace cbus::cbsim
