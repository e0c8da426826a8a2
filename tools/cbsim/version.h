// What `cbsim --version` says: the program's version and facts about the driver it runs.
#pragma once

#include <string>

namespace cbus::cbsim {

inline constexpr const char* kVersion = "0.2.0";

// Lines after the version: the driver build's facts. The PE32 image build adds its own here
// (image name, size, imports checked) when it is part of the build.
std::string versionText();

}  // namespace cbus::cbsim
