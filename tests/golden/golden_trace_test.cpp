// The simulated machine's timing and event order are fixed points: speeding the models up must
// not move a single event. Each case runs a cbsim default run with every trace line formatted
// and folds the text into a 64-bit FNV-1a digest, beside the run's final simulated time and line
// count, and compares them with the values stored here.
//
// Re-recording, after a deliberate change of the models' behaviour (never to make a speed-up
// pass): run
//     CBUS_GOLDEN_RECORD=1 ctest --test-dir build -L golden --output-on-failure
// (or the test program directly with CBUS_GOLDEN_RECORD=1); every case then prints its new
// values as a ready table row and fails, so that a stale table cannot pass. Paste the rows into
// kGolden below.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "tools/cbsim/default_run.h"

namespace cbus::cbsim {
namespace {

struct GoldenCase {
    const char* name;
    BoardKind mode;
    const char* arguments;
    std::uint32_t requests;
    // Stored values.
    std::uint64_t digest;
    std::uint64_t simulatedNs;
    std::uint64_t lines;
};

// The default run as cbsim runs it with no options, then one run per board mode with
// disconnection allowed.
constexpr GoldenCase kGolden[] = {
    {"Default", BoardKind::Window, "", 64, 0xcdb3e72ec8bd0db5ull, 9012438100ull, 539903ull},
    {"PlainDiscon", BoardKind::Plain, "/discon", 24, 0x45560f27072e51d4ull, 8198360500ull, 2820ull},
    {"FifoDiscon", BoardKind::Fifo, "/discon", 24, 0xab63f294e7c5be84ull, 8044798900ull, 500633ull},
    {"WindowDiscon", BoardKind::Window, "/discon", 24, 0x3c95924f1fb7704eull, 7567751000ull,
     205039ull},
};

// 64-bit FNV-1a, fed line by line with a newline after each.
class Fnv1a {
  public:
    void add(std::string_view text) {
        for (unsigned char c : text) {
            hash_ = (hash_ ^ c) * 0x100000001B3ull;
        }
    }
    std::uint64_t value() const { return hash_; }

  private:
    std::uint64_t hash_ = 0xCBF29CE484222325ull;
};

TEST(Fnv1a, KnownDigests) {
    Fnv1a empty;
    EXPECT_EQ(empty.value(), 0xCBF29CE484222325ull);
    Fnv1a a;
    a.add("a");
    EXPECT_EQ(a.value(), 0xAF63DC4C8601EC8Cull);
    Fnv1a foobar;
    foobar.add("foo");
    foobar.add("bar");
    EXPECT_EQ(foobar.value(), 0x85944171F73967E8ull);
}

void PrintTo(const GoldenCase& g, std::ostream* os) {
    *os << g.name;
}

class GoldenTrace : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenTrace, SameTraceAndSimulatedTime) {
    const GoldenCase& g = GetParam();
    RunOptions o;
    o.mode = g.mode;
    o.arguments = g.arguments;
    o.requests = g.requests;
    Fnv1a digest;
    std::uint64_t lines = 0;
    const RunReport r = runDefault(o, [&](const std::string& line) {
        digest.add(line);
        digest.add("\n");
        ++lines;
    });
    ASSERT_TRUE(r.clean()) << "the run itself failed; the golden values only hold for a clean run";
    ASSERT_EQ(r.requests.size(), g.requests);

    const char* record = std::getenv("CBUS_GOLDEN_RECORD");
    if (record != nullptr && std::string_view(record) == "1") {
        FAIL() << fmt::format(
            "new golden row:\n    {{\"{}\", BoardKind::{}, \"{}\", {}, {:#x}ull, {}ull, {}ull}},",
            g.name,
            g.mode == BoardKind::Plain  ? "Plain"
            : g.mode == BoardKind::Fifo ? "Fifo"
                                        : "Window",
            g.arguments, g.requests, digest.value(), r.simulatedNs, lines);
    }
    EXPECT_EQ(r.simulatedNs, g.simulatedNs) << "the run's simulated time moved";
    EXPECT_EQ(lines, g.lines) << "the number of trace events changed";
    EXPECT_EQ(digest.value(), g.digest)
        << fmt::format("the trace text changed: digest {:#x}", digest.value());
}

INSTANTIATE_TEST_SUITE_P(Runs, GoldenTrace, ::testing::ValuesIn(kGolden),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace cbus::cbsim
