/*
 * Reads a TOML machine description into a MachineSetup and provides the built-in machine that
 * every file starts from. parseMachine copies the built-in machine, clears its targets, then hands
 * each optional top-level table to a reader that writes into the setup. Each reader goes through a
 * Section, which range-checks every key, remembers which keys were asked for and ends with
 * close(), so any key nobody read fails with the list of accepted ones. Every problem is thrown as
 * a MachineFileError naming the file, the line and the dotted key. The name tables also serve
 * modeName, deviceKindName and variantName for the reverse lookup.
 */
#include "tools/cbsim/machine_setup.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <array>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "tools/cbsim/names.h"

namespace cbus::cbsim {
namespace {

// Medium sizes in blocks that a disk or CD-ROM target gets unless its blocks key says otherwise.
constexpr std::uint32_t kDefaultDiskBlocks = 8192;
constexpr std::uint32_t kDefaultCdBlocks = 4096;

// Where a key sits: the file and its line, for every message a reader of the file gets.
std::string where(const std::filesystem::path& file, const toml::source_region& region) {
    // When the region has no positive line number, the message names the file alone.
    return region.begin.line > 0 ? fmt::format("{}:{}", file.string(), region.begin.line)
                                 : file.string();
}

// Renders an offending value for an error message: strings quoted, other scalars through their
// stream output, tables and arrays by kind only, so a large table is never dumped into a message.
std::string shown(const toml::node& node) {
    std::ostringstream out;
    if (node.is_table()) {
        return "a table";
    }
    if (node.is_array()) {
        return "an array";
    }
    // visit calls the lambda with the node's concrete type, and the if constexpr branches decide
    // at compile time how that type is printed.
    node.visit([&out](const auto& v) {
        if constexpr (toml::is_string<decltype(v)>) {
            out << '"' << v.get() << '"';
        } else if constexpr (toml::is_value<decltype(v)>) {
            out << v;
        }
    });
    return out.str();
}

// One table of the file read key by key; keys nobody asked for are an error when it closes,
// so a misspelt key never passes silently.
class Section {
  public:
    // Keeps references to the path and the table, not copies, so both must outlive the Section;
    // parseMachine keeps `root` and `path` alive for all of the reading. `path` is this table's
    // dotted name, empty at the top level.
    Section(const std::filesystem::path& file, const toml::table& table, std::string path)
        : file_(file), table_(table), path_(std::move(path)) {}

    // Points at the node's own line, or at the whole table when node is null, which is how a
    // missing required key is reported; the found part appears only when there is a node.
    [[noreturn]] void fail(std::string_view key, const toml::node* node,
                           std::string_view expected) const {
        const auto region = node != nullptr ? node->source() : table_.source();
        const std::string found = node != nullptr ? fmt::format("; found {}", shown(*node)) : "";
        throw MachineFileError(fmt::format("{}: key '{}': expected {}{}", where(file_, region),
                                           qualified(key), expected, found));
    }

    // Marks the key as known even when it is absent, so close() accepts it and lists it among the
    // expected keys; every reader below goes through here for that reason.
    const toml::node* get(std::string_view key) {
        known_.insert(std::string(key));
        return table_.get(key);
    }

    // The default range is T's own, with the upper end clamped to the int64 maximum so that 64-bit
    // unsigned fields still compare: 0 to 255 for std::uint8_t, 0 to 9223372036854775807 for
    // std::uint64_t.
    template <typename T>
    void integer(std::string_view key, T& out,
                 std::int64_t min = static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                 std::int64_t max = static_cast<std::int64_t>(std::min<std::uint64_t>(
                     std::numeric_limits<T>::max(), std::numeric_limits<std::int64_t>::max()))) {
        const toml::node* n = get(key);
        if (n == nullptr) {
            return;
        }
        // value_exact refuses floats and strings, so 3.0 for an integer key fails rather than
        // being converted; the range check runs on the int64 before the cast, so the cast cannot
        // wrap.
        const auto v = n->value_exact<std::int64_t>();
        if (!v || *v < min || *v > max) {
            fail(key, n, fmt::format("an integer from {} to {}", min, max));
        }
        out = static_cast<T>(*v);
    }

    void boolean(std::string_view key, bool& out) {
        const toml::node* n = get(key);
        if (n == nullptr) {
            return;
        }
        const auto v = n->value_exact<bool>();
        if (!v) {
            fail(key, n, "true or false");
        }
        out = *v;
    }

    void string(std::string_view key, std::string& out, std::size_t maxLength = 4096) {
        const toml::node* n = get(key);
        if (n == nullptr) {
            return;
        }
        const auto v = n->value_exact<std::string>();
        if (!v || v->size() > maxLength) {
            fail(key, n, fmt::format("a string of at most {} characters", maxLength));
        }
        out = *v;
    }

    void real(std::string_view key, double& out, double min, double max) {
        const toml::node* n = get(key);
        if (n == nullptr) {
            return;
        }
        auto v = n->value<double>();  // integers are numbers too
        // The negated form also rejects NaN, for which every comparison is false, so read_ratio =
        // nan fails instead of slipping through.
        if (!v || !(*v >= min && *v <= max)) {
            fail(key, n, fmt::format("a number from {} to {}", min, max));
        }
        out = *v;
    }

    // One of `names` (spelt in any case, '_' or '-'); the index of the match.
    template <std::size_t N>
    std::optional<std::size_t> choice(std::string_view key,
                                      const std::array<const char*, N>& names) {
        const toml::node* n = get(key);
        if (n == nullptr) {
            return std::nullopt;
        }
        // A value that is not a string skips the loop and reaches the same failure as an unknown
        // name; a present key therefore either matches or throws, and nullopt means only that the
        // key is absent.
        const auto v = n->value_exact<std::string>();
        if (v) {
            for (std::size_t i = 0; i < N; ++i) {
                if (normalizedName(*v) == normalizedName(names[i])) {
                    return i;
                }
            }
        }
        fail(key, n, fmt::format("one of {}", fmt::join(names, ", ")));
    }

    // The same, stored as the enumerator at that index (the names are in the enum's order).
    template <typename E, std::size_t N>
    void choice(std::string_view key, const std::array<const char*, N>& names, E& out) {
        // The index is cast straight to E, so `names` must list E's enumerators from 0 upward with
        // no gaps; an absent key leaves `out` untouched.
        if (auto v = choice(key, names)) {
            out = static_cast<E>(*v);
        }
    }

    // An absent key and an empty array both give an empty vector, which callers treat as not
    // given. The length check runs before any element is read, so an overlong array fails as a
    // whole.
    std::vector<std::uint8_t> bytes(std::string_view key, std::size_t maxLength) {
        const toml::node* n = get(key);
        std::vector<std::uint8_t> out;
        if (n == nullptr) {
            return out;
        }
        const toml::array* a = n->as_array();
        if (a == nullptr || a->size() > maxLength) {
            fail(key, n, fmt::format("an array of at most {} byte values", maxLength));
        }
        for (const toml::node& e : *a) {
            const auto v = e.value_exact<std::int64_t>();
            if (!v || *v < 0 || *v > 255) {
                fail(key, &e, "byte values from 0 to 255");
            }
            out.push_back(static_cast<std::uint8_t>(*v));
        }
        return out;
    }

    // The new Section's path is this key qualified by our own, so [board] inside the top level
    // becomes 'board'.
    std::optional<Section> table(std::string_view key) {
        const toml::node* n = get(key);
        if (n == nullptr) {
            return std::nullopt;
        }
        if (!n->is_table()) {
            fail(key, n, "a table");
        }
        return Section(file_, *n->as_table(), qualified(key));
    }

    // An array of tables ([[target]]); each element read as a section.
    std::vector<Section> tables(std::string_view key) {
        const toml::node* n = get(key);
        std::vector<Section> out;
        if (n == nullptr) {
            return out;
        }
        const toml::array* a = n->as_array();
        if (a == nullptr) {
            fail(key, n, fmt::format("an array of tables ([[{}]])", qualified(key)));
        }
        // Each element becomes a Section whose path carries its index, so a bad key in the second
        // [[target]] is reported as 'target[1].key'.
        for (std::size_t i = 0; i < a->size(); ++i) {
            const toml::node& e = (*a)[i];
            if (!e.is_table()) {
                fail(key, &e, "a table");
            }
            out.emplace_back(file_, *e.as_table(), fmt::format("{}[{}]", qualified(key), i));
        }
        return out;
    }

    // Every key of the table must have been read.
    void close() const {
        // Only this table's direct keys are checked; nested tables are checked by their own
        // close(). The accepted list comes sorted out of the std::set.
        for (const auto& [k, v] : table_) {
            if (known_.count(std::string(k.str())) == 0) {
                throw MachineFileError(fmt::format(
                    "{}: key '{}': not a key of {}; expected one of {}", where(file_, v.source()),
                    qualified(k.str()), path_.empty() ? "the machine" : "[" + path_ + "]",
                    fmt::join(known_, ", ")));
            }
        }
    }

    const toml::source_region& region() const { return table_.source(); }
    const std::filesystem::path& file() const { return file_; }
    std::string qualified(std::string_view key) const {
        // Top-level keys stay bare; nested ones get the table's path as a prefix, so 'io_base' in
        // [board] is reported as 'board.io_base'.
        return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
    }

  private:
    const std::filesystem::path& file_;
    const toml::table& table_;
    std::string path_;
    // Every key asked for through get(), present in the file or not.
    std::set<std::string> known_;
};

// A matched name's index becomes the enumerator, and modeName, variantName and deviceKindName
// index back into these arrays, so each array must follow its enum's order.
constexpr std::array<const char*, 3> kModes{"plain", "fifo", "window"};
constexpr std::array<const char*, 3> kVariants{"WD33C93", "WD33C93A", "WD33C93B"};
// The controller's named settings for what the documents leave open, in their enums' order.
constexpr std::array<const char*, 3> kBusResetSeen{"like-reset-command", "disconnect-only",
                                                   "like-hardware-reset"};
// Matched as text like the other names, so '0x19' and '0x21' are spellings to match, not numbers
// to parse.
constexpr std::array<const char*, 3> kTransferPad{"0x19", "0x21", "absent"};
constexpr std::array<const char*, 2> kPendingEvents{"queued", "bus-held"};
constexpr std::array<const char*, 3> kLciRace{"next-command-clears", "status-read-clears",
                                              "decode-race-sets"};
constexpr std::array<const char*, 4> kStatusEnd{"linked-terminated", "linked-completes",
                                                "intermediate-is-47", "not-good-is-47"};
constexpr std::array<const char*, 2> kReselectionIdentify{"any-byte", "bit-7-only"};
constexpr std::array<const char*, 8> kKinds{"disk",       "cdrom",         "phantom-lun-cdrom",
                                            "write-once", "printer",       "processor",
                                            "scanner",    "communications"};
constexpr std::array<const char*, 2> kPatterns{"random", "sequential"};
// kPhases and kPhaseValues are parallel: a name's index picks the phase at the same position, so
// the two arrays must change together.
constexpr std::array<const char*, 6> kPhases{"data-out", "data-in",     "command",
                                             "status",   "message-out", "message-in"};
constexpr std::array<scsi::Phase, 6> kPhaseValues{scsi::Phase::DataOut,    scsi::Phase::DataIn,
                                                  scsi::Phase::Command,    scsi::Phase::Status,
                                                  scsi::Phase::MessageOut, scsi::Phase::MessageIn};
// Sixteen names stored by index, so the name at position i sets sense key value i.
constexpr std::array<const char*, 16> kSenseKeys{
    "no-sense",       "recovered-error", "not-ready",      "medium-error",
    "hardware-error", "illegal-request", "unit-attention", "data-protect",
    "blank-check",    "vendor-specific", "copy-aborted",   "aborted-command",
    "equal",          "volume-overflow", "miscompare",     "reserved"};
// Counts the Fault enumerators from 0 through LoseAgreement; readFault builds its name list over
// exactly this range.
constexpr int kFaultCount = static_cast<int>(scsi::Fault::LoseAgreement) + 1;

// The controller's named settings, one line each: a new setting of the model is one more line.
struct ControllerSetting {
    const char* key;
    // The SbicSettings member that the key writes, applied to m.board.chip with .*; every entry
    // must name a std::uint64_t field.
    std::uint64_t sbic::SbicSettings::*field;
};
constexpr std::array<ControllerSetting, 4> kControllerSettings{{
    {"cip_ns", &sbic::SbicSettings::cipNs},
    {"reset_ns", &sbic::SbicSettings::resetNs},
    {"hardware_reset_ns", &sbic::SbicSettings::hardwareResetNs},
    {"selection_abort_ns", &sbic::SbicSettings::selectionAbortNs},
}};

// Absent keys keep the built-in machine's values, because parseMachine starts from builtinMachine.
void readBoard(Section s, MachineSetup& m) {
    s.choice("mode", kModes, m.board.kind);
    s.integer("io_base", m.board.ioBase, 0x100, 0xFFF8);
    s.integer("dma_channel", m.board.dmaChannel, 0, 3);
    s.integer("interrupt_index", m.board.interruptIndex, 0, 7);
    s.integer("own_id", m.board.ownId, 0, 7);
    s.integer("window_select", m.board.windowSelect, 0, 7);
    s.boolean("firmware_initialized", m.board.firmwareInitialized);
    s.boolean("firmware_data", m.board.firmwareData);
    s.integer("firmware_block", m.board.firmwareBlock, 0xC0, 0xEF);
    // firmware_sync is absent, or an empty array, which keeps the defaults, or else exactly eight
    // values, one per id: bytes() rejects more than eight and this check rejects fewer.
    if (auto sync = s.bytes("firmware_sync", 8); !sync.empty()) {
        if (sync.size() != 8) {
            s.fail("firmware_sync", s.get("firmware_sync"), "eight synchronous values, one per id");
        }
        std::copy(sync.begin(), sync.end(), m.board.firmwareSync.begin());
    }
    s.close();
}

void readChip(Section s, MachineSetup& m) {
    s.choice("variant", kVariants, m.board.chip.variant);
    s.integer("clock_khz", m.board.chip.clockKHz, 8'000, 20'000);
    s.close();
}

void readController(Section s, MachineSetup& m) {
    s.choice("bus_reset", kBusResetSeen, m.board.chip.busReset);
    s.choice("transfer_pad", kTransferPad, m.board.chip.transferPad);
    s.choice("pending_events", kPendingEvents, m.board.chip.pendingEvents);
    s.choice("lci", kLciRace, m.board.chip.lci);
    s.choice("status_end", kStatusEnd, m.board.chip.statusEnd);
    s.choice("reselection_identify", kReselectionIdentify, m.board.chip.reselectionIdentify);
    for (const auto& setting : kControllerSettings) {
        // Each timing accepts 0 to 10'000'000'000 ns, a range that needs the 64-bit field.
        s.integer(setting.key, m.board.chip.*setting.field, 0, 10'000'000'000);
    }
    s.close();
}

// What the registry says by default: what the board is jumpered to.
void registryFromBoard(MachineSetup& m) {
    // Maps the board's interrupt jumper index to the level the registry reports, for example index
    // 0 to 3 and index 2 to 6; the `& 7` keeps any index inside the eight entries.
    static constexpr std::array<int, 8> kLevels{3, 5, 6, 9, 0, 12, 15, 0};
    m.port.registry.ioStart = m.board.ioBase;
    m.port.registry.dmaChannel = m.board.dmaChannel;
    m.port.registry.interruptLevel =
        static_cast<std::uint32_t>(kLevels[m.board.interruptIndex & 7]);
}

// Runs after registryFromBoard, so these keys override the values copied from the board; own_id
// accepts -1 as well as 0 to 7.
void readDriver(Section s, MachineSetup& m) {
    auto& r = m.port.registry;
    s.string("arguments", m.port.argumentString, 255);
    s.integer("io_start", r.ioStart, 0, 0xFFFF);
    s.integer("dma_channel", r.dmaChannel, 0, 7);
    s.integer("interrupt_level", r.interruptLevel, 0, 15);
    s.integer("own_id", r.ownId, -1, 7);
    s.boolean("block_move", m.port.blockMoveAvailable);
    s.integer("timeout_s", m.port.defaultTimeOutSeconds, 1, 3600);
    s.integer("scan_luns", m.port.scanLuns, 1, 8);
    s.close();
}

void readCosts(Section s, MachineSetup& m) {
    auto& c = m.machine.costs;
    s.integer("io_port_ns", c.ioPortNs, 0, 1'000'000);
    s.integer("window_word_ns", c.windowWordNs, 0, 1'000'000);
    s.integer("fifo_byte_ns", c.fifoByteNs, 0, 1'000'000);
    s.integer("dma_byte_ns", c.dmaByteNs, 0, 1'000'000);
    // Memory is given in whole MiB: a size of 16 MiB reads as 16, and memory_mib = 32 writes back
    // 32 << 20 = 33554432 bytes.
    std::uint32_t mib = m.machine.memorySize >> 20;
    s.integer("memory_mib", mib, 4, 256);
    m.machine.memorySize = mib << 20;
    s.close();
}

void readBus(Section s, MachineSetup& m) {
    auto& b = m.bus;
    s.integer("bus_free_delay_ns", b.busFreeDelayNs, 0, 1'000'000);
    s.integer("arbitration_delay_ns", b.arbitrationDelayNs, 0, 1'000'000);
    s.integer("selection_response_ns", b.selectionResponseNs, 0, 1'000'000);
    s.integer("async_byte_ns", b.asyncByteNs, 1, 1'000'000);
    s.integer("phase_change_ns", b.phaseChangeNs, 0, 1'000'000);
    s.integer("reselection_timeout_ns", b.reselectionTimeoutNs, 1, 10'000'000'000);
    // Unlike the other bus timings, the reset hold time has a floor of 25'000 ns.
    s.integer("reset_hold_ns", b.resetHoldNs, 25'000, 1'000'000'000);
    s.close();
}

// The fault names come from scsi::faultName for each enumerator, so adding a fault needs no edit
// here. name is required, and its index becomes the Fault value.
void readFault(Section s, TargetSetup& t) {
    std::array<const char*, kFaultCount> names{};
    for (int i = 0; i < kFaultCount; ++i) {
        names[static_cast<std::size_t>(i)] = scsi::faultName(static_cast<scsi::Fault>(i));
    }
    const auto which = s.choice("name", names);
    if (!which) {
        s.fail("name", nullptr, fmt::format("the fault's name, one of {}", fmt::join(names, ", ")));
    }
    FaultEntry f{static_cast<scsi::Fault>(*which), {}};
    auto& tr = f.trigger;
    s.integer("skip", tr.skip);
    s.integer("times", tr.times);
    // Read through a uint8_t, so the opcode must be 0 to 255, and it is stored in the trigger only
    // when the key is present.
    if (s.get("opcode") != nullptr) {
        std::uint8_t op = 0;
        s.integer("opcode", op);
        tr.opcode = op;
    }
    s.real("probability", tr.probability, 0.0, 1.0);
    if (auto p = s.choice("phase", kPhases)) {
        tr.phase = kPhaseValues[*p];
    }
    s.integer("byte", tr.byte);
    s.choice("sense_key", kSenseKeys, tr.sense.key);
    s.integer("asc", tr.sense.asc);
    s.integer("ascq", tr.sense.ascq);
    // Up to 260 bytes; an empty or absent array leaves the trigger's message as it was.
    if (auto msg = s.bytes("message", 260); !msg.empty()) {
        tr.message = std::move(msg);
    }
    s.integer("argument", tr.argument);
    s.integer("lun", tr.lun, 0, 7);
    s.integer("duration_ns", tr.durationNs, 0, 100'000'000'000);
    s.integer("sdtr_period", tr.sdtrPeriod);
    s.integer("sdtr_offset", tr.sdtrOffset);
    s.close();
    t.faults.push_back(std::move(f));
}

// id and type are required. The type's defaults, a medium size and a product string, are set
// before the optional keys are read, so an explicit key overrides them. `ids` holds the ids of all
// the targets read so far.
void readTarget(Section s, MachineSetup& m, std::set<int>& ids) {
    TargetSetup t;
    if (s.get("id") == nullptr) {
        s.fail("id", nullptr, "the target's SCSI id (0 to 7)");
    }
    s.integer("id", t.settings.id, 0, 7);
    // The adapter's own id is final by now, because [board] is read before any target.
    if (t.settings.id == m.board.ownId) {
        s.fail("id", s.get("id"),
               fmt::format("an id other than the adapter's own ({})", m.board.ownId));
    }
    // insert reports false for an id already taken, such as a second target with id 2.
    if (!ids.insert(t.settings.id).second) {
        s.fail("id", s.get("id"), "an id no other target has");
    }
    if (s.get("type") == nullptr) {
        s.fail("type", nullptr, fmt::format("the device type, one of {}", fmt::join(kKinds, ", ")));
    }
    // The dereference holds: the key is present, and choice throws rather than return nullopt for
    // a present key.
    t.kind = static_cast<DeviceKind>(*s.choice("type", kKinds));
    if (t.kind == DeviceKind::CdRom || t.kind == DeviceKind::PhantomLunCdRom) {
        t.blocks = kDefaultCdBlocks;
        t.settings.product = "VIRTUAL CD-ROM";
    } else if (t.kind == DeviceKind::Disk || t.kind == DeviceKind::WriteOnce) {
        t.blocks = kDefaultDiskBlocks;
        t.settings.product = "VIRTUAL DISK";
    }
    // Each target's fill pattern defaults to its id, unless pattern_seed gives another.
    t.patternSeed = t.settings.id;
    if (auto luns = s.bytes("luns", 8); !luns.empty()) {
        for (auto l : luns) {
            if (l > 7) {
                s.fail("luns", s.get("luns"), "LUN numbers from 0 to 7");
            }
        }
        t.settings.luns = std::move(luns);
    }
    s.string("vendor", t.settings.vendor, 8);
    s.string("product", t.settings.product, 16);
    s.string("revision", t.settings.revision, 4);
    s.integer("sync_offset", t.settings.maxSyncOffset, 0, 15);
    s.integer("sync_period_factor", t.settings.minSyncPeriodFactor, 12, 255);
    s.boolean("disconnects", t.settings.disconnects);
    s.integer("command_overhead_ns", t.settings.commandOverheadNs, 0, 10'000'000'000);
    s.integer("reselect_delay_ns", t.settings.reselectDelayNs, 0, 10'000'000'000);
    s.integer("disconnect_threshold_ns", t.settings.disconnectThresholdNs, 0, 10'000'000'000);
    s.integer("blocks", t.blocks, 1, std::int64_t{1} << 32);
    s.integer("block_size", t.blockSize, 256, 2048);
    // x & (x - 1) clears the lowest set bit, so it is zero only for a power of two: 512 & 511 is 0
    // and passes, 768 & 767 is 512 and fails.
    if ((t.blockSize & (t.blockSize - 1)) != 0) {
        s.fail("block_size", s.get("block_size"), "a power of two from 256 to 2048");
    }
    std::string image;
    s.string("image", image);
    if (!image.empty()) {
        std::filesystem::path p(image);
        // A relative path is resolved against the machine file's directory, not the working
        // directory: 'img/d0.bin' in machines/a.toml names machines/img/d0.bin.
        t.image = p.is_absolute() ? p : s.file().parent_path() / p;
        if (!std::filesystem::is_regular_file(*t.image)) {
            s.fail("image", s.get("image"), "the path of an existing image file");
        }
    }
    // imageBlocks is set only when an image and an explicit blocks key are both given.
    if (t.image && s.get("blocks") != nullptr) {
        t.imageBlocks = t.blocks;
    }
    s.boolean("write_back", t.writeBack);
    s.integer("pattern_seed", t.patternSeed);
    // One access_ns sets the disk, CD and stream models alike; when absent, each keeps its own
    // default.
    if (s.get("access_ns") != nullptr) {
        std::uint64_t ns = 0;
        s.integer("access_ns", ns, 0, 10'000'000'000);
        t.disk.accessNs = t.cd.accessNs = t.stream.accessNs = ns;
    }
    s.integer("access_per_64k_ns", t.disk.accessPer64KiBNs, 0, 10'000'000'000);
    s.boolean("legacy_host_profile", t.disk.legacyHostProfile);
    std::string source;
    // Up to 1 << 20 characters, copied byte for byte into the stream model's data.
    s.string("source", source, 1 << 20);
    t.stream.source.assign(source.begin(), source.end());
    for (auto& f : s.tables("fault")) {
        readFault(std::move(f), t);
    }
    // Checked once all keys are read: an image or blocks on a device without a medium, such as a
    // printer, is rejected and reported against type.
    if (!t.blockDevice() && (t.image || s.get("blocks") != nullptr)) {
        s.fail("type", s.get("type"), "a block device (disk, cdrom, write-once) for a medium");
    }
    if (t.kind == DeviceKind::CdRom || t.kind == DeviceKind::PhantomLunCdRom) {
        // A CD-ROM medium always uses scsi::CdRom::kBlockSize (see mediumBlockSize), so an
        // explicit block_size must equal it.
        if (s.get("block_size") != nullptr && t.blockSize != scsi::CdRom::kBlockSize) {
            s.fail("block_size", s.get("block_size"), "2048 for a CD-ROM");
        }
    }
    s.close();
    m.targets.push_back(std::move(t));
}

void readWorkload(Section s, MachineSetup& m) {
    auto& w = m.workload;
    s.integer("requests", w.requests, 0, 100'000'000);
    s.integer("queue_depth", w.queueDepth, 1, 64);
    s.real("read_ratio", w.readRatio, 0.0, 1.0);
    s.integer("min_blocks", w.minBlocks, 1, 65535);
    s.integer("max_blocks", w.maxBlocks, 1, 65535);
    // Compares the final values, whether they came from the file or from the defaults.
    if (w.minBlocks > w.maxBlocks) {
        s.fail("min_blocks", s.get("min_blocks"), "no more than max_blocks");
    }
    s.choice("pattern", kPatterns, w.pattern);
    s.boolean("verify", w.verify);
    s.close();
}

}  // namespace

bool TargetSetup::blockDevice() const {
    // Disks, both CD-ROM kinds and write-once units hold a medium; only these may take an image or
    // a block count.
    return kind == DeviceKind::Disk || kind == DeviceKind::CdRom ||
           kind == DeviceKind::PhantomLunCdRom || kind == DeviceKind::WriteOnce;
}

std::uint32_t TargetSetup::mediumBlockSize() const {
    // CD-ROM kinds always report the fixed CD block size, whatever blockSize holds.
    return kind == DeviceKind::CdRom || kind == DeviceKind::PhantomLunCdRom
               ? scsi::CdRom::kBlockSize
               : blockSize;
}

// Two disks at ids 0 and 1 and a CD-ROM at id 4, scanning one LUN, with the registry taken from
// the board as a file without [driver] would get it.
MachineSetup builtinMachine() {
    MachineSetup m;
    m.name = "default";
    m.description = "window board at 0xCC0, two 4 MiB disks (ids 0, 1) and a CD-ROM (id 4)";
    m.port.scanLuns = 1;
    for (std::uint8_t id : {std::uint8_t{0}, std::uint8_t{1}}) {
        TargetSetup t;
        t.settings.id = id;
        t.settings.product = "VIRTUAL DISK";
        t.blocks = kDefaultDiskBlocks;
        t.patternSeed = id;
        m.targets.push_back(t);
    }
    TargetSetup cd;
    cd.kind = DeviceKind::CdRom;
    cd.settings.id = 4;
    cd.settings.product = "VIRTUAL CD-ROM";
    cd.blocks = kDefaultCdBlocks;
    cd.blockSize = scsi::CdRom::kBlockSize;
    cd.patternSeed = 4;
    m.targets.push_back(cd);
    registryFromBoard(m);
    return m;
}

MachineSetup parseMachine(std::string_view text, const std::filesystem::path& path) {
    toml::table root;
    // Converts toml++'s parse error into a MachineFileError with file, line and column, so callers
    // handle one exception type for every bad file.
    try {
        root = toml::parse(text, path.string());
    } catch (const toml::parse_error& e) {
        throw MachineFileError(fmt::format("{}:{}:{}: not valid TOML: {}", path.string(),
                                           e.source().begin.line, e.source().begin.column,
                                           e.description()));
    }
    // Starts from the built-in machine for every default outside the targets, then clears what a
    // file must state for itself. scanLuns becomes 8, and the name defaults to the file's stem, so
    // machines/fifo.toml is named 'fifo'.
    MachineSetup m = builtinMachine();
    m.source = path;
    m.name = path.stem().string();
    m.description.clear();
    m.targets.clear();
    m.port.scanLuns = 8;

    Section top(path, root, "");
    top.string("name", m.name, 64);
    top.string("description", m.description, 1024);
    top.integer("seed", m.machine.seed);
    // The board first: its own id decides which target ids are free.
    if (auto s = top.table("board")) {
        readBoard(std::move(*s), m);
    }
    // After [board] and before [driver], so the registry follows the board's jumpers unless the
    // driver table sets its own values.
    registryFromBoard(m);
    if (auto s = top.table("chip")) {
        readChip(std::move(*s), m);
    }
    if (auto s = top.table("controller")) {
        readController(std::move(*s), m);
    }
    if (auto s = top.table("driver")) {
        readDriver(std::move(*s), m);
    }
    if (auto s = top.table("costs")) {
        readCosts(std::move(*s), m);
    }
    if (auto s = top.table("bus")) {
        readBus(std::move(*s), m);
    }
    // Shared by all [[target]] entries so that a duplicate id anywhere in the file is caught.
    std::set<int> ids;
    for (auto& s : top.tables("target")) {
        readTarget(std::move(s), m, ids);
    }
    if (auto s = top.table("workload")) {
        readWorkload(std::move(*s), m);
    }
    // Closed last, after every top-level key has been asked for, so an unknown top-level key, such
    // as a misspelt table name, fails here.
    top.close();
    return m;
}

MachineSetup loadMachineFile(const std::filesystem::path& path) {
    // The whole file is read in binary mode, so the parser gets the bytes as they are; a file that
    // cannot be opened is a MachineFileError like any bad content.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw MachineFileError(fmt::format("{}: cannot be read", path.string()));
    }
    std::ostringstream text;
    text << in.rdbuf();
    return parseMachine(text.str(), path);
}

const char* modeName(BoardKind mode) {
    // Indexes kModes by the enumerator's value, the inverse of choice's cast from index to enum.
    return kModes[static_cast<std::size_t>(mode)];
}

const char* deviceKindName(DeviceKind kind) {
    return kKinds[static_cast<std::size_t>(kind)];
}

const char* variantName(sbic::Variant variant) {
    return kVariants[static_cast<std::size_t>(variant)];
}

}  // namespace cbus::cbsim
