// cbsim's command line: the verbs run, scan, cmd, dd and machines, as the program runs them and
// as tests call them in-process.
#pragma once

#include <atomic>
#include <ostream>
#include <string>
#include <vector>

namespace cbus::cbsim {

struct Console {
    std::ostream& out;
    std::ostream& err;
    bool progress = false;                    // stderr is a terminal: a progress bar may show
    const std::atomic<bool>* stop = nullptr;  // set by Ctrl-C
};

// Runs one command line (arguments without the program name); returns the exit status.
// No input ends in an exception: every failure is a message and a documented status.
int runCommandLine(const std::vector<std::string>& arguments, Console& console);

}  // namespace cbus::cbsim
