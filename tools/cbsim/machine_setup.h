// A machine as cbsim assembles it: the board, the controller, the costs, the port driver's
// configuration and argument string, the targets and a workload. It comes from a machine file
// (TOML) or from the built-in default; nothing is assembled from a half-read file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/board/board.h"
#include "platform/machine/machine.h"
#include "platform/port/sim_port.h"
#include "platform/scsi/bus.h"
#include "platform/scsi/cdrom.h"
#include "platform/scsi/disk.h"
#include "platform/scsi/stream.h"
#include "platform/scsi/target.h"

namespace cbus::cbsim {

enum class DeviceKind : std::uint8_t {
    Disk,
    CdRom,
    PhantomLunCdRom,
    WriteOnce,
    Printer,
    Processor,
    Scanner,
    Communications,
};

struct FaultEntry {
    scsi::Fault fault;
    scsi::FaultTrigger trigger;
};

struct TargetSetup {
    DeviceKind kind = DeviceKind::Disk;
    scsi::TargetSettings settings;  // id, LUNs, identification, sync limits, disconnects, delays
    // Block devices: the medium. With `image` the file (relative to the machine file) backs it;
    // without, `blocks` of a generated pattern numbered by `patternSeed`.
    std::uint64_t blocks = 8192;
    std::uint32_t blockSize = 512;
    std::optional<std::filesystem::path> image;
    std::optional<std::uint64_t> imageBlocks;  // the image's size in blocks, if not the file's
    bool writeBack = false;  // writes go to the file (else to an overlay in memory)
    std::uint32_t patternSeed = 0;
    scsi::DiskSettings disk;
    scsi::CdRomSettings cd;
    scsi::StreamSettings stream;  // byte-stream devices (type is taken from `kind`)
    std::vector<FaultEntry> faults;

    bool blockDevice() const;
    std::uint32_t mediumBlockSize() const;  // CD-ROMs always use 2048
};

enum class AccessPattern : std::uint8_t { Random, Sequential };

struct WorkloadSetup {
    std::uint32_t requests = 64;
    std::uint32_t queueDepth = 1;  // requests handed over before the run waits for them all
    double readRatio = 0.6;        // of requests to writable units
    std::uint32_t minBlocks = 1;
    std::uint32_t maxBlocks = 128;
    AccessPattern pattern = AccessPattern::Random;
    bool verify = false;  // read every written range back at the end and compare it
};

struct MachineSetup {
    std::string name = "default";
    std::string description;
    std::filesystem::path source;  // the file it was read from; empty for the built-in machine
    MachineSettings machine;       // seed, costs, memory
    scsi::BusTiming bus;
    BoardSettings board;
    port::SimPortSettings port;
    std::vector<TargetSetup> targets;
    WorkloadSetup workload;
};

// A machine file that cannot be used: `what()` names the file, line, key and what was expected.
class MachineFileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The built-in default: a window board at 0xCC0, two 4 MiB disks at ids 0 and 1, a CD-ROM at 4.
MachineSetup builtinMachine();
MachineSetup loadMachineFile(const std::filesystem::path& path);
// The same from text (tests, and the file reader); `path` names it in errors and anchors images.
MachineSetup parseMachine(std::string_view text, const std::filesystem::path& path);

const char* modeName(BoardKind mode);
const char* deviceKindName(DeviceKind kind);
const char* variantName(sbic::Variant variant);

}  // namespace cbus::cbsim
