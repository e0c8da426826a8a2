// cbsim: runs the driver on a simulated machine, from a machine file or the built-in default.
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <iostream>

#include "tools/cbsim/cli.h"

namespace {

// Ctrl-C asks the run to stop after the requests under way; the summary still prints.
std::atomic<bool> stopRequested{false};

extern "C" void onInterrupt(int) {
    stopRequested.store(true);
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGINT, onInterrupt);
    std::ios::sync_with_stdio(true);
    cbus::cbsim::Console console{std::cout, std::cerr, isatty(STDERR_FILENO) != 0, &stopRequested};
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    return cbus::cbsim::runCommandLine(arguments, console);
}
