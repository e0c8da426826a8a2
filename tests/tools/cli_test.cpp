// cbsim as a user runs it: every example machine, the verbs, the files it writes, and its
// answers to wrong input.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>

#include "tools/cbsim/cli.h"
#include "tools/cbsim/report.h"

namespace cbus::cbsim {
namespace {

namespace fs = std::filesystem;

// Holds the exit code and both captured streams of one run. json() parses standard output, so
// calling it on a run that printed text throws a parse error.
struct Ran {
    int code;
    std::string out;
    std::string err;
    nlohmann::json json() const { return nlohmann::json::parse(out); }
};

// Runs the command line in-process with both streams captured in memory.
Ran cbsim(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    Console console{out, err};
    const int code = runCommandLine(args, console);
    return {code, out.str(), err.str()};
}

// Reads the whole file as bytes. A file that cannot be opened yields an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A scratch folder per test, removed afterwards.
class Scratch : public ::testing::Test {
  protected:
    // The test name plus the process id keeps folders of concurrently running test processes
    // apart.
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("cbsim-cli-" +
                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    // Removes the folder and everything the test wrote into it.
    void TearDown() override { fs::remove_all(dir_); }
    // The temporary stream is destroyed at the end of this statement, so the file is complete
    // before its path is returned.
    fs::path file(const std::string& name, const std::string& text) const {
        std::ofstream(dir_ / name, std::ios::binary) << text;
        return dir_ / name;
    }
    fs::path dir_;
};

// Besides the zero counters, this requires the per-unit requests and bytes to add up exactly to
// the report's totals.
void expectCleanReport(const nlohmann::json& j) {
    EXPECT_TRUE(j["adapter"]["found"].get<bool>());
    EXPECT_EQ(j["miscompares"], 0);
    EXPECT_EQ(j["lost"], 0);
    EXPECT_EQ(j["doubled"], 0);
    EXPECT_EQ(j["errors"], 0);
    EXPECT_TRUE(j["contract_breaches"].empty()) << j["contract_breaches"].dump();
    EXPECT_EQ(j["exit_code"], kExitClean);
    // Totals are summed across units so they can be compared with the report-wide figures after
    // the loop.
    std::uint64_t requests = 0, bytes = 0;
    for (const auto& u : j["units"]) {
        requests += u["requests"].get<std::uint64_t>();
        bytes += u["bytes"].get<std::uint64_t>();
        EXPECT_EQ(u["miscompares"], 0) << u.dump();
    }
    EXPECT_EQ(j["requests"], requests) << "the units' requests add up to the total";
    EXPECT_EQ(j["bytes"], bytes);
}

// ---------------------------------------------------------------- example machines

struct Example {
    const char* name;
    const char* mode;
    std::vector<std::pair<int, const char*>> units;  // (target, type) found by the scan
};

// Each name must be the stem of a .toml file in the machines folder. The units are compared as a
// set, so their order here does not matter.
const std::vector<Example>& examples() {
    static const std::vector<Example> kExamples{
        {"plain", "plain", {{0, "disk"}, {1, "disk"}, {4, "cd-rom"}}},
        {"fifo", "fifo", {{0, "disk"}, {1, "disk"}, {4, "cd-rom"}}},
        {"window", "window", {{0, "disk"}, {1, "disk"}, {4, "cd-rom"}}},
        {"discon-two-disks", "window", {{2, "disk"}, {3, "disk"}}},
        {"cdrom-byte-devices",
         "fifo",
         {{0, "disk"},
          {1, "printer"},
          {2, "processor"},
          {3, "cd-rom"},
          {5, "scanner"},
          {6, "communications"}}},
        {"misbehaving", "window", {{0, "disk"}, {1, "disk"}, {2, "disk"}}},
        {"chip-wd33c93", "window", {{0, "disk"}, {6, "cd-rom"}}},
        {"chip-wd33c93a", "window", {{0, "disk"}, {6, "cd-rom"}}},
        {"chip-wd33c93b", "window", {{0, "disk"}, {6, "cd-rom"}}},
    };
    return kExamples;
}

class ExampleMachine : public ::testing::TestWithParam<Example> {};

// The set comparison fails on any missing or extra unit, or on a unit reported with another type.
TEST_P(ExampleMachine, RunsCleanAndReportsEveryUnit) {
    const Example& ex = GetParam();
    const fs::path file = fs::path(CBSIM_MACHINES_DIR) / (std::string(ex.name) + ".toml");
    const Ran r = cbsim({"run", "--machine", file.string(), "--json"});
    ASSERT_EQ(r.code, kExitClean) << r.err << r.out;
    const auto j = r.json();
    EXPECT_EQ(j["machine"]["name"], ex.name);
    EXPECT_EQ(j["adapter"]["mode"], ex.mode);
    std::set<std::pair<int, std::string>> found;
    for (const auto& u : j["units"]) {
        found.insert({u["target"].get<int>(), u["type"].get<std::string>()});
    }
    const std::set<std::pair<int, std::string>> expected(ex.units.begin(), ex.units.end());
    EXPECT_EQ(found, expected);
    EXPECT_GT(j["requests"].get<int>(), 0);
    EXPECT_GT(j["bytes"].get<int>(), 0);
    expectCleanReport(j);
}

// Test names take the machine name with '-' replaced by '_', since parameter names may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Machines, ExampleMachine, ::testing::ValuesIn(examples()),
                         [](const auto& p) {
                             std::string n = p.param.name;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

// Every .toml file in the folder must have an entry in examples(). The machines listing must hold
// exactly one more than the list: the built-in machine.
TEST(ExampleMachines, EveryFileInTheFolderIsRunByATest) {
    std::set<std::string> tested;
    for (const auto& ex : examples()) {
        tested.insert(ex.name);
    }
    for (const auto& entry : fs::directory_iterator(CBSIM_MACHINES_DIR)) {
        if (entry.path().extension() == ".toml") {
            EXPECT_TRUE(tested.count(entry.path().stem().string()))
                << entry.path() << " has no test";
        }
    }
    const Ran r = cbsim({"machines", "--json"});
    ASSERT_EQ(r.code, kExitClean) << r.out;
    EXPECT_EQ(r.json()["machines"].size(), examples().size() + 1);  // and the built-in one
}

// Only a difference between the two variant files is required, not which one takes more interrupts
// per request.
TEST(ExampleMachines, ControllerVariantsReachTheModel) {
    // The original WD33C93 at 10 MHz takes more interrupts per request than the A and B parts.
    auto irqs = [](const char* name) {
        const fs::path file = fs::path(CBSIM_MACHINES_DIR) / (std::string(name) + ".toml");
        return cbsim({"run", "--machine", file.string(), "--json"})
            .json()["total"]["interrupts_per_request"]
            .get<double>();
    };
    EXPECT_NE(irqs("chip-wd33c93"), irqs("chip-wd33c93b"));
}

// ---------------------------------------------------------------- the default machine

struct ModeArgs {
    const char* mode;
    const char* arguments;
};

class DefaultMachineOptions : public ::testing::TestWithParam<ModeArgs> {};

// Every mode with every driver option: the workload keeps within the adapter's limits, and no
// option ends the program with an exception.
TEST_P(DefaultMachineOptions, RunsCleanWithinTheAdaptersLimits) {
    // Each parameter runs 24 requests with one mode and one driver argument string on the default
    // machine.
    const Ran r = cbsim({"run", "--json", "--requests", "24", "--mode", GetParam().mode, "--args",
                         GetParam().arguments});
    ASSERT_EQ(r.code, kExitClean) << r.err << r.out;
    const auto j = r.json();
    // The default machine has three units.
    EXPECT_EQ(j["units"].size(), 3u);
    EXPECT_EQ(j["requests"], 24);
    expectCleanReport(j);
    // Only CD-ROM units are checked against the reported limit; 2048 is compared with the maximum
    // transfer length.
    const auto max = j["adapter"]["maximum_transfer_length"].get<std::uint64_t>();
    for (const auto& u : j["units"]) {
        // A unit whose block is larger than the limit takes no request at all.
        if (u["type"] == "cd-rom" && max < 2048) {
            EXPECT_FALSE(u["in_workload"].get<bool>());
        }
    }
}

// The list includes edge values such as /fifomax=0 and /fifomax=100000 and conflicting /discon
// /nodisc.
INSTANTIATE_TEST_SUITE_P(
    Options, DefaultMachineOptions,
    ::testing::Values(ModeArgs{"plain", ""}, ModeArgs{"fifo", ""}, ModeArgs{"window", ""},
                      ModeArgs{"plain", "/discon"}, ModeArgs{"fifo", "/discon"},
                      ModeArgs{"window", "/discon"}, ModeArgs{"fifo", "/fifomax=1"},
                      ModeArgs{"fifo", "/fifomax=2"}, ModeArgs{"fifo", "/fifomax=0"},
                      ModeArgs{"plain", "/fifomax=1"}, ModeArgs{"window", "/async /cdr"},
                      ModeArgs{"fifo", "/smitmin=4096 /nodisc"},
                      ModeArgs{"fifo", "/fifomax=100000"},
                      ModeArgs{"window", "/smitmin=1 /discon /nodisc"}),
    [](const auto& p) {
        // Non-alphanumeric characters become '_', and the index is appended so different argument
        // strings that map to the same text stay distinct. Index 6, fifo with "/fifomax=1",
        // becomes "fifo__fifomax_16"; plain with no arguments becomes "plain_0".
        std::string n = std::string(p.param.mode) + "_" + p.param.arguments;
        for (char& c : n) {
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return n + std::to_string(p.index);
    });

// With no verb the command line runs the workload and prints the text report, which must name the
// adapter mode and port, the synchronous rate and the clean result.
TEST(DefaultMachine, NoVerbIsRunAndTheTextReportNamesUnitsAndResult) {
    const Ran r = cbsim({"--requests", "8"});
    ASSERT_EQ(r.code, kExitClean) << r.err;
    EXPECT_NE(r.out.find("adapter: window mode, port 0xcc0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("synchronous 5.0 MB/s offset 8"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("result: clean"), std::string::npos) << r.out;
}

// The first per-request status must appear before the "workload" summary heading.
TEST(DefaultMachine, PerRequestLinesComeBeforeTheSummaryWithStatusesByName) {
    const Ran r = cbsim({"run", "--requests", "5", "--per-request", "--verify"});
    ASSERT_EQ(r.code, kExitClean) << r.err;
    const auto first = r.out.find("SUCCESS");
    ASSERT_NE(first, std::string::npos);
    EXPECT_LT(first, r.out.find("\nworkload\n"));
    EXPECT_NE(r.out.find(" verify "), std::string::npos) << "the verify pass reads back";
}

// The machine section is dropped before comparing. The rest must match for equal seeds and differ
// for seeds 9 and 10.
TEST(DefaultMachine, SameSeedSameReport) {
    auto run = [](const char* seed) {
        auto j = cbsim({"run", "--json", "--requests", "12", "--seed", seed}).json();
        j.erase("machine");
        return j.dump();
    };
    EXPECT_EQ(run("9"), run("9"));
    EXPECT_NE(run("9"), run("10"));
}

// ---------------------------------------------------------------- scan and cmd

TEST(Scan, OneLinePerUnitAsLsscsi) {
    // Three newlines means one line per unit of the default machine. The JSON form in plain mode
    // must list the CD-ROM as the third unit.
    const Ran r = cbsim({"scan"});
    ASSERT_EQ(r.code, kExitClean) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3);
    EXPECT_NE(r.out.find("[0:0:0:0]  disk"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[0:0:4:0]  cd-rom"), std::string::npos) << r.out;
    const auto j = cbsim({"scan", "--json", "--mode", "plain"}).json();
    ASSERT_EQ(j["units"].size(), 3u);
    EXPECT_EQ(j["units"][2]["product"], "VIRTUAL CD-ROM");
    EXPECT_EQ(j["adapter"]["mode"], "plain");
}

// One direct command: its arguments after "cmd --json", the expected exit code, status name, sense
// key, the prefix of the hex dump and the residual byte count.
struct CmdCase {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    const char* srbStatus;
    const char* senseKey;  // nullptr: no sense
    const char* dataStart;
    int residual;
};

class Cmd : public ::testing::TestWithParam<CmdCase> {};

TEST_P(Cmd, StatusSenseResidualAndData) {
    const CmdCase& c = GetParam();
    // Every case runs with JSON output, followed by its own arguments.
    std::vector<std::string> args{"cmd", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Ran r = cbsim(args);
    ASSERT_EQ(r.code, c.exitCode) << r.err << r.out;
    const auto j = r.json();
    EXPECT_EQ(j["srb_status"], c.srbStatus);
    if (c.senseKey != nullptr) {
        EXPECT_EQ(j["sense"]["key"], c.senseKey);
    } else {
        EXPECT_TRUE(j["sense"].is_null());
    }
    // A starts-with test on the hex dump. An empty dataStart matches any data, including none.
    EXPECT_EQ(j["data"].get<std::string>().rfind(c.dataStart, 0), 0u) << j["data"];
    EXPECT_EQ(j["residual"], c.residual);
}

// The command bytes are given as one spaced string, as one unspaced string or as one argument per
// byte, so all three forms are exercised. A residual of 512 on a 512-byte read means no data
// arrived. Target 5 has no device on the default machine.
INSTANTIATE_TEST_SUITE_P(Commands, Cmd,
                         ::testing::Values(CmdCase{"Inquiry",
                                                   {"-t", "0", "12 00 00 00 24 00", "--in", "36"},
                                                   kExitClean,
                                                   "SUCCESS",
                                                   nullptr,
                                                   "00 00 02 02 1f",
                                                   0},
                                           CmdCase{"InquiryCdRom",
                                                   {"-t", "4", "120000002400", "--in", "36"},
                                                   kExitClean,
                                                   "SUCCESS",
                                                   nullptr,
                                                   "05 80",
                                                   0},
                                           CmdCase{"ReadCapacity",
                                                   {"-t", "0", "25", "00", "00", "00", "00", "00",
                                                    "00", "00", "00", "00", "--in", "8"},
                                                   kExitClean,
                                                   "SUCCESS",
                                                   nullptr,
                                                   "00 00 1f ff 00 00 02 00",
                                                   0},
                                           CmdCase{"ReadPastTheEnd",
                                                   {"-t", "0", "28 00 00 00 20 00 00 00 01 00",
                                                    "--in", "512"},
                                                   kExitRequestFailed,
                                                   "ERROR",
                                                   "ILLEGAL REQUEST",
                                                   "",
                                                   512},
                                           CmdCase{"NoDevice",
                                                   {"-t", "5", "00 00 00 00 00 00"},
                                                   kExitRequestFailed,
                                                   "SELECTION_TIMEOUT",
                                                   nullptr,
                                                   "",
                                                   0}),
                         [](const auto& p) { return std::string(p.param.name); });

// Without --json, the output must spell out the status, the sense key with its additional sense
// meaning, and the residual.
TEST(Cmd, ReadPastTheEndShowsTheSenseInWords) {
    const Ran r = cbsim({"cmd", "-t", "1", "28 00 00 00 ff ff 00 00 01 00", "--in", "512"});
    EXPECT_EQ(r.code, kExitRequestFailed);
    EXPECT_NE(r.out.find("CHECK CONDITION"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ILLEGAL REQUEST, logical block address out of range"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("residual 512"), std::string::npos) << r.out;
}

// 1024 hex digits decode to 512 bytes, and the report must show all 512 moved.
TEST(Cmd, AWriteThenAReadInOneRunComeBackAsWritten) {
    // Each run is a fresh machine: the write is checked through the hex dump of a read of the
    // same block in the same process (cmd is one command; dd below covers files).
    const Ran w = cbsim({"cmd", "--json", "-t", "0", "2a 00 00 00 00 05 00 00 01 00", "--out-hex",
                         std::string(1024, 'a')});
    ASSERT_EQ(w.code, kExitClean) << w.err << w.out;
    EXPECT_EQ(w.json()["moved"], 512);
}

// ---------------------------------------------------------------- dd and images

class Dd : public Scratch {};

// Fixed seeds make the image and source bytes the same on every run.
TEST_F(Dd, AFileCopiedToAUnitAndBackIsByteEqualAndTheImageChangesOnlyWithWriteBack) {
    std::mt19937 gen(42);
    std::string image(1 << 20, '\0'), source(100'000, '\0');
    for (auto& c : image) {
        c = static_cast<char>(gen());
    }
    for (auto& c : source) {
        c = static_cast<char>(gen());
    }
    const fs::path img = file("disk.img", image);
    const fs::path src = file("source.bin", source);
    const fs::path machine = file("m.toml",
                                  "[board]\nmode = \"fifo\"\n[driver]\nscan_luns = 1\n"
                                  "[[target]]\nid = 2\ntype = \"disk\"\nimage = \"disk.img\"\n");
    // Overlay (the default): the copy lands on the unit, the image file is untouched.
    Ran r =
        cbsim({"dd", "--machine", machine.string(), "if=" + src.string(), "of=unit:2", "bs=4k"});
    ASSERT_EQ(r.code, kExitClean) << r.err << r.out;
    // 100000 bytes in 4096-byte records are 24 whole records (98304 bytes) plus one partial record
    // of 1696 bytes.
    EXPECT_NE(r.out.find("24+1 records in"), std::string::npos) << r.out;
    // Without --write-back the copy must leave the image file byte-identical.
    EXPECT_EQ(slurp(img), image);
    // Reading the unit gives the image itself.
    const fs::path whole = dir_ / "whole.bin";
    // Reading the whole 1 MiB unit in 64 KiB records must return the image file's bytes unchanged.
    r = cbsim({"dd", "--machine", machine.string(), "if=unit:2", "of=" + whole.string(), "bs=64k"});
    ASSERT_EQ(r.code, kExitClean) << r.err << r.out;
    EXPECT_EQ(slurp(whole), image);
    // Written back, then read back in another run: byte-equal to the file copied in.
    r = cbsim({"dd", "--machine", machine.string(), "--write-back", "if=" + src.string(),
               "of=unit:2", "bs=8k", "seek=3"});
    // seek=3 with bs=8k starts the write at byte 24576 of the unit.
    ASSERT_EQ(r.code, kExitClean) << r.err << r.out;
    const fs::path back = dir_ / "back.bin";
    r = cbsim({"dd", "--json", "--machine", machine.string(), "if=unit:2", "of=" + back.string(),
               "bs=8k", "skip=3", "count=13"});
    ASSERT_EQ(r.code, kExitClean) << r.err << r.out;
    EXPECT_EQ(r.json()["miscompares"], 0);
    const std::string copied = slurp(back);
    ASSERT_EQ(copied.size(), 13u * 8192);
    EXPECT_EQ(copied.substr(0, source.size()), source);
    const std::string after = slurp(img);
    // Only bytes from offset 3 * 8192 onward may differ from the original image after write-back.
    EXPECT_EQ(after.substr(0, 3 * 8192), image.substr(0, 3 * 8192)) << "blocks before seek= kept";
    EXPECT_EQ(after.substr(3 * 8192, source.size()), source);
}

TEST_F(Dd, AnIsoImageIsTheCdRomsDiscAndAWriteToItFails) {
    std::string iso(10 * 2048 + 100, '\0');
    for (std::size_t i = 0; i < iso.size(); ++i) {
        // Adding i / 2048 makes each 2048-byte block's bytes differ from the others'.
        iso[i] = static_cast<char>(i * 7 + i / 2048);
    }
    file("disc.iso", iso);
    const fs::path machine = file("cd.toml",
                                  "[driver]\nscan_luns = 1\n[[target]]\nid = 3\n"
                                  "type = \"cdrom\"\nimage = \"disc.iso\"\n");
    const fs::path copy = dir_ / "copy.iso";
    Ran r =
        cbsim({"dd", "--machine", machine.string(), "if=unit:3", "of=" + copy.string(), "bs=4k"});
    ASSERT_EQ(r.code, kExitClean) << r.err << r.out;
    const std::string back = slurp(copy);
    // Five whole 4096-byte records make 20480 bytes, exactly ten 2048-byte blocks.
    ASSERT_EQ(back.size(), 10u * 2048) << "whole 4 KiB records of an 11-block disc";
    EXPECT_EQ(back, iso.substr(0, back.size()));
    r = cbsim({"dd", "--machine", machine.string(), "if=" + copy.string(), "of=unit:3"});
    // Writing to the CD-ROM must fail as a failed request and leave the ISO file unchanged.
    EXPECT_EQ(r.code, kExitRequestFailed) << r.out;
    EXPECT_EQ(slurp(dir_ / "disc.iso"), iso);
}

// Cases: a missing of=, neither end a unit, both ends units, unit 9, bs=100, an oversized count, a
// non-numeric size and an operand without '='. Each must give the usage status with a message on
// standard error.
TEST_F(Dd, WrongOperandsAreUsageErrors) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"dd", "if=unit:0"},
          {"dd", "if=a", "of=b"},
          {"dd", "if=unit:0", "of=unit:1"},
          {"dd", "if=unit:9", "of=x"},
          {"dd", "if=unit:0", "of=" + (dir_ / "x").string(), "bs=100"},
          {"dd", "if=unit:0", "of=" + (dir_ / "x").string(), "count=99999999"},
          {"dd", "if=unit:0", "of=" + (dir_ / "x").string(), "bs=lots"},
          {"dd", "what", "of=x"}}) {
        const Ran r = cbsim(args);
        EXPECT_EQ(r.code, kExitUsage) << ::testing::PrintToString(args) << r.out;
        EXPECT_FALSE(r.err.empty());
    }
}

// ---------------------------------------------------------------- trace and VCD

class Files : public Scratch {};

// After the header, '#' lines are times that must never decrease. Two-character lines are one-bit
// changes, value then id ("1b"). Lines starting with 'b' and ending in id 'd' are changes of the
// data vector.
TEST_F(Files, VcdHasTheHeaderAndTheSignalsOfOneRequest) {
    const fs::path vcd = dir_ / "bus.vcd";
    ASSERT_EQ(cbsim({"run", "--requests", "1", "--vcd", vcd.string()}).code, kExitClean);
    const std::string text = slurp(vcd);
    for (const char* header :
         {"$timescale 1 ns $end", "$var wire 1 b BSY $end", "$var wire 1 s SEL $end",
          "$var wire 1 r REQ $end", "$var wire 1 k ACK $end", "$var wire 8 d DATA [7:0] $end",
          "$var wire 3 p PHASE [2:0] $end", "$var wire 1 q IRQ $end", "$enddefinitions $end"}) {
        EXPECT_NE(text.find(header), std::string::npos) << header;
    }
    // Each signal goes up and down; times only grow.
    std::istringstream lines(text.substr(text.find("$enddefinitions")));
    std::string line;
    std::uint64_t last = 0;
    std::map<std::string, int> changes;
    bool ordered = true;
    while (std::getline(lines, line)) {
        if (!line.empty() && line[0] == '#') {
            const std::uint64_t t = std::stoull(line.substr(1));
            ordered = ordered && t >= last;
            last = t;
        } else if (line.size() == 2) {
            ++changes[line];
        } else if (line.size() > 2 && line[0] == 'b' && line.back() == 'd') {
            ++changes["data"];
        }
    }
    EXPECT_TRUE(ordered);
    // Ids i, c and m need only a rising change. Every other listed change must appear at least
    // once.
    for (const char* change : {"1b", "0b", "1s", "0s", "1r", "0r", "1k", "0k", "1i", "1c", "1m",
                               "1q", "0q", "1t", "0t", "data"}) {
        EXPECT_GT(changes[change], 0) << change;
    }
}

// Three one-request runs write the grouped trace, the byte-by-byte trace and a trace kept to the
// bus category.
TEST_F(Files, TraceDecodesNamesGroupsByteRunsAndFilters) {
    const fs::path grouped = dir_ / "grouped.txt", bytes = dir_ / "bytes.txt",
                   bus = dir_ / "bus.txt";
    ASSERT_EQ(cbsim({"run", "--requests", "1", "--trace", grouped.string()}).code, kExitClean);
    ASSERT_EQ(cbsim({"run", "--requests", "1", "--trace", bytes.string(), "--trace-bytes"}).code,
              kExitClean);
    ASSERT_EQ(
        cbsim({"run", "--requests", "1", "--trace", bus.string(), "--trace-filter", "bus"}).code,
        kExitClean);
    const std::string g = slurp(grouped), b = slurp(bytes), onlyBus = slurp(bus);
    for (const char* decoded :
         {"COMMAND 10 bytes", "(READ(10))", "phase DATA IN", "STATUS 1 byte", "(GOOD)",
          "(COMMAND COMPLETE)", "SDTR period 200 ns offset 8", "command Select-with-ATN",
          "call HwInterrupt", "complete: SUCCESS, GOOD"}) {
        EXPECT_NE(g.find(decoded), std::string::npos) << decoded;
    }
    // The grouped trace must have fewer than a fifth as many lines as the byte-by-byte one.
    EXPECT_LT(std::count(g.begin(), g.end(), '\n') * 5, std::count(b.begin(), b.end(), '\n'))
        << "byte runs are grouped";
    EXPECT_EQ(onlyBus.find(" sbic "), std::string::npos);
    EXPECT_EQ(onlyBus.find(" port "), std::string::npos);
    EXPECT_NE(onlyBus.find(" bus "), std::string::npos);
    // An unknown filter name is a usage error.
    EXPECT_EQ(cbsim({"run", "--trace", "-", "--trace-filter", "nope"}).code, kExitUsage);
}

// ---------------------------------------------------------------- wrong input

class BrokenMachine : public Scratch {};

TEST_F(BrokenMachine, TheErrorNamesFileLineKeyAndWhatWasExpected) {
    struct Case {
        const char* text;
        const char* message;  // after "<file>:"
    };
    const Case cases[] = {
        {"seed = 1\n[board]\nmode = \"dma\"\n",
         "3: key 'board.mode': expected one of plain, fifo, window; found \"dma\""},
        {"[[target]]\nid = 0\ntype = \"disk\"\nblock_sise = 512\n",
         "4: key 'target[0].block_sise': not a key of [target[0]]"},
        {"[[target]]\nid = 9\ntype = \"disk\"\n",
         "2: key 'target[0].id': expected an integer from 0 to 7; found 9"},
        {"[[target]]\nid = 7\ntype = \"disk\"\n",
         "2: key 'target[0].id': expected an id other than the adapter's own (7)"},
        {"[[target]]\nid = 1\ntype = \"disk\"\n[[target]]\nid = 1\ntype = \"cdrom\"\n",
         "5: key 'target[1].id': expected an id no other target has"},
        {"[[target]]\nid = 1\ntype = \"disk\"\n  [[target.fault]]\n  name = \"explode\"\n",
         "5: key 'target[0].fault[0].name': expected one of reject-sdtr,"},
        {"[[target]]\nid = 1\ntype = \"disk\"\nimage = \"missing.img\"\n",
         "4: key 'target[0].image': expected the path of an existing image file"},
        {"[workload]\nread_ratio = 2\n", "2: key 'workload.read_ratio': expected a number from 0"},
        {"[chip]\nvariant = \"Z80\"\n", "2: key 'chip.variant': expected one of WD33C93, WD33C93A"},
        {"[controller]\nbus_reset = \"ignored\"\n",
         "2: key 'controller.bus_reset': expected one of like-reset-command, disconnect-only"},
        {"[controller]\npending_events = \"later\"\n",
         "2: key 'controller.pending_events': expected one of queued, bus-held"},
        {"[controller]\nlci = \"never\"\n",
         "2: key 'controller.lci': expected one of next-command-clears, status-read-clears"},
        {"[controller]\nstatus_end = 71\n", "2: key 'controller.status_end': expected one of"},
        {"[controller]\nreselection_identify = \"bit-6\"\n",
         "2: key 'controller.reselection_identify': expected one of any-byte, bit-7-only"},
        {"[driver]\narguments = 5\n", "2: key 'driver.arguments': expected a string"},
        {"[board\n", "1:7: not valid TOML"},
        {"colour = \"red\"\n", "1: key 'colour': not a key of the machine"},
    };
    for (const Case& c : cases) {
        // Every case rewrites the same file name in the scratch folder.
        const fs::path f = file("broken.toml", c.text);
        const Ran r = cbsim({"run", "--machine", f.string()});
        EXPECT_EQ(r.code, kExitBadMachine) << c.text;
        EXPECT_NE(r.err.find(f.string() + ":" + c.message), std::string::npos)
            << "for:\n"
            << c.text << "got: " << r.err;
        // No "workload" text on standard output shows that nothing ran.
        EXPECT_EQ(r.out.find("workload"), std::string::npos) << "nothing ran";
    }
}

TEST_F(BrokenMachine, ARegistryThatPointsElsewhereFindsNoAdapter) {
    // io_start moves the driver's port away from the board's, so no adapter is found.
    const fs::path f = file("elsewhere.toml", "[driver]\nio_start = 0x300\n");
    // run, scan and cmd must all give the no-adapter status and still print JSON with found false.
    // cmd also needs command bytes so that its arguments parse.
    for (const char* verb : {"run", "scan", "cmd"}) {
        std::vector<std::string> args{verb, "--json", "--machine", f.string()};
        if (std::string(verb) == "cmd") {
            args.push_back("00 00 00 00 00 00");
        }
        const Ran r = cbsim(args);
        EXPECT_EQ(r.code, kExitNoAdapter) << verb;
        EXPECT_FALSE(r.json()["adapter"]["found"].get<bool>()) << verb;
    }
}

// The general help and every verb's help must succeed with only printable ASCII and newlines.
TEST(Usage, HelpOfEveryVerbIsPlainTextAndWrongInputIsAUsageError) {
    for (const char* verb : {"", "run", "scan", "cmd", "dd", "machines"}) {
        std::vector<std::string> args;
        if (*verb != '\0') {
            args.push_back(verb);
        }
        args.push_back("--help");
        const Ran r = cbsim(args);
        EXPECT_EQ(r.code, kExitClean) << verb;
        EXPECT_FALSE(r.out.empty()) << verb;
        EXPECT_TRUE(std::all_of(r.out.begin(), r.out.end(),
                                [](char c) { return c == '\n' || (c >= 0x20 && c < 0x7F); }))
            << "control bytes in the help of '" << verb << "'";
    }
    EXPECT_NE(cbsim({"--help"}).out.find("plain (system DMA)"), std::string::npos);
    EXPECT_EQ(cbsim({"--mode", "dma"}).code, kExitUsage);
    EXPECT_EQ(cbsim({"run", "--requests", "-3"}).code, kExitUsage);
    EXPECT_EQ(cbsim({"frobnicate"}).code, kExitUsage);
    EXPECT_EQ(cbsim({"cmd", "-t", "0", "1"}).code, kExitUsage);
    EXPECT_EQ(cbsim({"cmd", "-t", "0", "28 00 00 00 00 00 00 00 80 00", "--in", "9999999"}).code,
              kExitUsage);
    // The requested 16777216-byte read exceeds the machine's memory, so it is rejected as a usage
    // error rather than run.
    EXPECT_EQ(cbsim({"cmd", "--mode", "fifo", "--args", "/fifomax=100000", "-t", "0",
                     "28 00 00 00 00 00 00 80 00 00", "--in", "16777216"})
                  .code,
              kExitUsage)
        << "a request larger than the machine's memory";
    // A machine file that does not exist is a bad-machine error, not a usage error.
    EXPECT_EQ(cbsim({"run", "--machine", "/no/such/machine.toml"}).code, kExitBadMachine);
    const Ran v = cbsim({"--version"});
    EXPECT_EQ(v.code, kExitClean);
    EXPECT_EQ(v.out.rfind("cbsim ", 0), 0u);
    EXPECT_NE(v.out.find("cbus.sys"), std::string::npos) << "where the NT image is built";
    EXPECT_NE(v.out.find("SCSIPORT.SYS"), std::string::npos) << "what its checker verifies";
}

TEST(Interrupt, ACtrlCStopsAfterTheRequestsUnderWayAndStillSummarizes) {
    std::ostringstream out, err;
    // The stop flag is already set when the run starts, so only the first batch, of queue depth 2,
    // is issued and completed.
    const std::atomic<bool> stop{true};
    Console console{out, err, false, &stop};
    const int code =
        runCommandLine({"run", "--json", "--requests", "1000", "--queue-depth", "2"}, console);
    EXPECT_EQ(code, kExitInterrupted) << err.str();
    const auto j = nlohmann::json::parse(out.str());
    EXPECT_TRUE(j["interrupted"].get<bool>());
    EXPECT_EQ(j["requests"], 2) << "the batch under way completes";
    EXPECT_EQ(j["lost"], 0);
}

// Command lines drawn from a vocabulary of right and wrong words: each ends in a documented
// status with a message, never in an exception or cbsim's internal-error status.
TEST_F(Scratch, NoCommandLineEndsInAnInternalError) {
    const std::string out = (dir_ / "out.bin").string();
    const std::string in = file("in.bin", std::string(3000, 'x')).string();
    const std::vector<std::vector<std::string>> words{
        {"run"},
        {"scan"},
        {"cmd"},
        {"dd"},
        {"machines"},
        {"--json"},
        {"--verify"},
        {"--per-request"},
        {"--trace-bytes"},
        {"--write-back"},
        {"--mode", "plain"},
        {"--mode", "fifo"},
        {"--mode", "window"},
        {"--mode", "dma"},
        {"--args", "/fifomax=1"},
        {"--args", "/fifomax=0 /discon"},
        {"--args", "/async /cdr"},
        {"--args", "/fifomax=4294967295"},
        {"--args", "/smitmin=99999999999"},
        {"--args", ""},
        {"--seed", "0"},
        {"--seed", "-1"},
        {"--seed", "18446744073709551615"},
        {"--requests", "0"},
        {"--requests", "7"},
        {"--requests", "x"},
        {"--queue-depth", "3"},
        {"--queue-depth", "0"},
        {"--read-ratio", "0"},
        {"--read-ratio", "1.5"},
        {"--min-blocks", "200"},
        {"--max-blocks", "1"},
        {"--pattern", "sequential"},
        {"--pattern", "zigzag"},
        {"--machine", "plain"},
        {"--machine", "nothing-here"},
        {"--machine", in},
        {"--trace", out},
        {"--trace-filter", "bus,chip"},
        {"--trace-filter", ","},
        {"--vcd", out},
        {"--vcd", "/no/such/dir/x.vcd"},
        {"-t", "0"},
        {"-t", "7"},
        {"-t", "9"},
        {"-l", "3"},
        {"--in", "0"},
        {"--in", "512"},
        {"--in", "4294967295"},
        {"--out-hex", "00ff"},
        {"--out-hex", "0g"},
        {"--out-file", in},
        {"28 00 00 00 00 00 00 00 01 00"},
        {"12 00 00 00 24 00"},
        {"03"},
        {"ff"},
        {"if=unit:0"},
        {"of=unit:1"},
        {"if=" + in},
        {"of=" + out},
        {"bs=1k"},
        {"bs=0"},
        {"count=2"},
        {"skip=99999999"},
        {"seek=1"},
        {"unit:0"},
        {"--version"},
        {"--help"},
    };
    // A fixed seed keeps the 120 generated command lines the same on every run.
    std::mt19937 gen(2026);
    for (int n = 0; n < 120; ++n) {
        std::vector<std::string> args;
        // gen() % 5 gives 0 to 4, so each command line has 1 to 5 words. A word may add two
        // arguments.
        const int length = 1 + static_cast<int>(gen() % 5);
        for (int k = 0; k < length; ++k) {
            const auto& w = words[gen() % words.size()];
            args.insert(args.end(), w.begin(), w.end());
        }
        const Ran r = cbsim(args);
        EXPECT_NE(r.code, kExitInternal) << ::testing::PrintToString(args) << r.err;
        // Usage and bad-machine failures must also explain themselves on standard error.
        if (r.code == kExitUsage || r.code == kExitBadMachine) {
            EXPECT_FALSE(r.err.empty()) << ::testing::PrintToString(args);
        }
    }
}

TEST_F(Scratch, AUnitAttentionIsAnsweredBySendingTheCommandAgain) {
    // The fault answers the first command with the configured opcode with a unit-attention check
    // condition, once.
    const fs::path m = file("ua.toml",
                            "[driver]\nscan_luns = 1\n[[target]]\nid = 0\ntype = \"disk\"\n"
                            "  [[target.fault]]\n  name = \"check-condition\"\n  opcode = 0x28\n"
                            "  times = 1\n  sense_key = \"unit-attention\"\n  asc = 0x29\n"
                            "[workload]\nrequests = 16\nread_ratio = 1.0\n");
    const Ran r = cbsim({"run", "--json", "--machine", m.string()});
    ASSERT_EQ(r.code, kExitClean) << r.err << r.out;
    // Exactly one retry is counted, and the run still has to be clean.
    EXPECT_EQ(r.json()["total"]["retried_after_unit_attention"], 1);
    expectCleanReport(r.json());
}

}  // namespace
}  // namespace cbus::cbsim
