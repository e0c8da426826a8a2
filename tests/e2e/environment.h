#pragma once

// Wider local or daily runs of the seeded tests: a number the environment gives, or the
// committed default.

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace cbus::e2e {

inline std::uint64_t fromEnvironment(const char* name, std::uint64_t otherwise) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : otherwise;
}

// `count` seeds (the environment's `countName`, else `defaultCount`) from the first one
// (`firstName`, else 1).
inline std::vector<std::uint64_t> seedsFromEnvironment(const char* countName, const char* firstName,
                                                       std::uint64_t defaultCount) {
    const std::uint64_t first = fromEnvironment(firstName, 1);
    const std::uint64_t count = fromEnvironment(countName, defaultCount);
    std::vector<std::uint64_t> seeds;
    for (std::uint64_t s = first; s < first + count; ++s) {
        seeds.push_back(s);
    }
    return seeds;
}

}  // namespace cbus::e2e
