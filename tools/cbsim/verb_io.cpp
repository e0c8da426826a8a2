// The verbs that move a unit's bytes: cmd (one CDB, as sg_raw) and dd (a unit to or from a file).
#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "platform/scsi/image.h"
#include "tools/cbsim/names.h"
#include "tools/cbsim/report.h"
#include "tools/cbsim/session.h"

namespace cbus::cbsim {
namespace {

namespace fs = std::filesystem;

// Removes spaces, commas, colons and tabs first and only then pairs the remaining digits, so "12
// 00,0a" gives {0x12, 0x00, 0x0a} and "1 2" gives the single byte 0x12. An empty text gives an
// empty vector without an error, which callers check for. A non-hex character or an odd digit
// count throws a usage Failure naming the field in `what`.
std::vector<std::uint8_t> parseHex(const std::string& text, const char* what) {
    std::vector<std::uint8_t> out;
    std::string digits;
    for (char ch : text) {
        if (ch == ' ' || ch == ',' || ch == ':' || ch == '\t') {
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(ch))) {
            throw Failure{kExitUsage, fmt::format("{}: '{}' is not a hex digit", what, ch)};
        }
        digits += ch;
    }
    if (digits.size() % 2 != 0) {
        throw Failure{kExitUsage, fmt::format("{}: an odd number of hex digits", what)};
    }
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        // Each substring is exactly two checked hex digits, so stoul cannot fail here and the
        // value always fits in a byte.
        out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Formats rows of 16 as a 4-digit hex offset, the bytes with an extra gap after the eighth, and a
// text column where 0x20..0x7E print as themselves and anything else as '.'. It indexes data[i]
// for every i below length, so the caller must pass a length no larger than data.size().
std::string hexDump(const std::vector<std::uint8_t>& data, std::size_t length) {
    std::string s;
    for (std::size_t row = 0; row < length; row += 16) {
        s += fmt::format(" {:04x}  ", row);
        std::string text;
        for (std::size_t i = row; i < row + 16; ++i) {
            if (i < length) {
                s += fmt::format("{:02x} ", data[i]);
                text += data[i] >= 0x20 && data[i] < 0x7F ? static_cast<char>(data[i]) : '.';
            } else {
                // Pads the missing byte positions of a short last row with three spaces each, so
                // its text column lines up with the full rows.
                s += "   ";
            }
            if (i == row + 7) {
                s += ' ';
            }
        }
        s += " " + text + "\n";
    }
    return s;
}

// Stops at whichever of length and data.size() comes first, and puts a space only between bytes,
// so {0x12, 0x00} gives "12 00".
std::string hexString(const std::vector<std::uint8_t>& data, std::size_t length) {
    std::string s;
    for (std::size_t i = 0; i < length && i < data.size(); ++i) {
        s += fmt::format("{}{:02x}", i == 0 ? "" : " ", data[i]);
    }
    return s;
}

// Gives JSON null when there is no sense data, otherwise the key's name and numeric value, ASC,
// ASCQ and their decoded description.
nlohmann::json senseJson(const std::optional<scsi::Sense>& sense) {
    if (!sense) {
        return nullptr;
    }
    return {{"key", senseKeyName(sense->key)},
            {"key_value", sense->key},
            {"asc", sense->asc},
            {"ascq", sense->ascq},
            {"description", additionalSenseName(sense->asc, sense->ascq)}};
}

// A target ID and LUN, each 0 to 7 once parseUnit has accepted them.
struct UnitRef {
    std::uint8_t target = 0;
    std::uint8_t lun = 0;
};

// Returns nullopt when the operand lacks the "unit:" prefix, so the caller treats it as a file
// path. sscanf counts the fields it filled: 1 for "unit:3" (LUN stays 0) and 3 for "unit:3:1". A
// count of 2 means a separator with no LUN after it, as in "unit:3:", and is rejected, as are any
// separator other than ':' and values above 7.
std::optional<UnitRef> parseUnit(const std::string& operand) {
    if (operand.rfind("unit:", 0) != 0) {
        return std::nullopt;
    }
    const std::string rest = operand.substr(5);
    unsigned target = 0, lun = 0;
    char colon = 0;
    const int n = std::sscanf(rest.c_str(), "%u%c%u", &target, &colon, &lun);
    if (n < 1 || (n >= 2 && colon != ':') || n == 2 || target > 7 || lun > 7) {
        throw Failure{kExitUsage, fmt::format("{}: a unit is unit:ID or unit:ID:LUN", operand)};
    }
    return UnitRef{static_cast<std::uint8_t>(target), static_cast<std::uint8_t>(lun)};
}

// Parses a count with an optional k/K (1024) or M (1048576) suffix, so "4k" gives 4096. Any other
// suffix sets unit to 0 and is rejected.
std::uint64_t parseSize(const std::string& key, const std::string& value) {
    std::size_t used = 0;
    std::uint64_t n = 0;
    try {
        n = std::stoull(value, &used);
    } catch (const std::exception&) {
        throw Failure{kExitUsage, fmt::format("{}={}: expected a number", key, value)};
    }
    const std::string suffix = value.substr(used);
    const std::uint64_t unit = suffix.empty()                   ? 1
                               : suffix == "k" || suffix == "K" ? 1024
                               : suffix == "M"                  ? 1024 * 1024
                                                                : 0;
    // Caps the result at 2^40 by comparing n with 2^40 / unit before multiplying, so n * unit
    // cannot overflow. For example, up to 2^30 "k" is allowed.
    if (unit == 0 || n > (std::uint64_t{1} << 40) / unit) {
        throw Failure{kExitUsage,
                      fmt::format("{}={}: expected a number, optionally k or M", key, value)};
    }
    return n * unit;
}

// READ CAPACITY: the unit's block count and block length, as a host learns them.
std::pair<std::uint64_t, std::uint32_t> capacity(Simulation& sim, UnitRef u) {
    port::Request r;
    r.target = u.target;
    r.lun = u.lun;
    // A 10-byte READ CAPACITY CDB with the LUN in the top three bits of byte 1.
    r.cdb = {scsi::op::ReadCapacity, static_cast<std::uint8_t>(u.lun << 5), 0, 0, 0, 0, 0, 0, 0, 0};
    r.flags = SRB_FLAGS_DATA_IN;
    r.length = 8;
    const Outcome o = sim.run(std::move(r));
    // Needs all 8 reply bytes. A request that never returned is reported as such instead of with
    // an SRB status.
    if (!o.ok() || o.length < 8) {
        throw Failure{kExitRequestFailed,
                      fmt::format("unit {}:{}: READ CAPACITY failed ({})", u.target, u.lun,
                                  o.returned ? srbStatusName(o.srbStatus) : "not returned")};
    }
    // Reads the reply's big-endian 32-bit fields.
    const auto be32 = [&](std::size_t at) {
        return std::uint32_t{o.data[at]} << 24 | std::uint32_t{o.data[at + 1]} << 16 |
               std::uint32_t{o.data[at + 2]} << 8 | o.data[at + 3];
    };
    // The first field is the last LBA, so one is added to get the count: 0x0001FFFF gives 131072
    // blocks. The second field is the block length.
    return {std::uint64_t{be32(0)} + 1, be32(4)};
}

}  // namespace

// Joins the CDB operands before parsing, so "12 00" "00 00 24 00" and "120000002400" mean the
// same. All argument checks throw before the Session is built. The request's direction comes from
// --in (a length to read) or from the out data's presence.
int verbCmd(const Common& c, const CmdOptions& o, Console& console) {
    std::string cdbText;
    for (const auto& part : o.cdb) {
        cdbText += part;
    }
    const std::vector<std::uint8_t> cdb = parseHex(cdbText, "CDB");
    if (cdb.empty() || cdb.size() > 16) {
        throw Failure{kExitUsage, "CDB: 1 to 16 bytes in hex, e.g. \"12 00 00 00 24 00\""};
    }
    std::vector<std::uint8_t> out;
    // --out-hex is checked first, so when both are given the file is not read.
    if (!o.outHex.empty()) {
        out = parseHex(o.outHex, "--out-hex");
    } else if (!o.outFile.empty()) {
        std::ifstream f(o.outFile, std::ios::binary);
        if (!f) {
            throw Failure{kExitUsage, fmt::format("{}: cannot be read", o.outFile)};
        }
        // Reads the whole file as the data to send. An empty file leaves `out` empty, which counts
        // as no data out.
        out.assign(std::istreambuf_iterator<char>(f), {});
    }
    // Only non-empty out data conflicts with --in, because an empty buffer is treated as no data.
    if (o.in && !out.empty()) {
        throw Failure{kExitUsage, "data goes one way: --in or --out-file/--out-hex, not both"};
    }
    Session s(c, console.out);
    requireAdapter(s, console, c.json);
    checkUnit(s, o.target, o.lun);
    const std::uint32_t length = o.in ? *o.in : static_cast<std::uint32_t>(out.size());
    // Rejects the length against the simulation's largest request before anything is sent.
    if (length > s.sim.largestRequest()) {
        throw Failure{kExitUsage,
                      fmt::format("{} bytes exceed the largest request ({}: the adapter's maximum "
                                  "transfer length, within the machine's memory)",
                                  length, s.sim.largestRequest())};
    }
    port::Request req;
    req.target = static_cast<std::uint8_t>(o.target);
    req.lun = static_cast<std::uint8_t>(o.lun);
    req.cdb = cdb;
    req.length = length;
    req.flags = o.in           ? SRB_FLAGS_DATA_IN
                : !out.empty() ? SRB_FLAGS_DATA_OUT
                               : SRB_FLAGS_NO_DATA_TRANSFER;
    req.dataOut = out;
    const Outcome r = s.sim.run(std::move(req));
    // Clamps the reported length to the requested one, so residual cannot underflow. For example,
    // asking 36 and getting 20 gives moved 20 and residual 16.
    const std::uint32_t moved = std::min<std::uint32_t>(r.length, length);
    const std::uint32_t residual = length - moved;
    // A request that never came back gets its own exit code. The larger of this code and the run
    // summary's code is then kept.
    int code = r.returned ? (r.ok() ? kExitClean : kExitRequestFailed) : kExitLostOrDoubled;
    const RunSummary summary = summarize(s.sim, true, {});
    code = std::max(code, summary.exitCode());
    const bool dataIn = o.in.has_value();
    // The JSON form carries the same facts as the text form, plus the exit code. Data appears only
    // for data-in commands.
    if (c.json) {
        nlohmann::json j = {
            {"unit", {{"target", o.target}, {"lun", o.lun}}},
            {"cdb", hexString(cdb, cdb.size())},
            {"command", opcodeName(cdb[0])},
            {"returned", r.returned},
            {"srb_status", r.returned ? srbStatusName(r.srbStatus) : "NOT RETURNED"},
            {"scsi_status", scsiStatusName(r.scsiStatus)},
            {"sense", senseJson(r.sense)},
            {"length", length},
            {"moved", moved},
            {"residual", residual},
            {"data", dataIn ? hexString(r.data, moved) : ""},
            {"retried_after_unit_attention", r.retried},
            {"error_log", toJson(summary)["error_log"]},
            {"exit_code", code},
        };
        console.out << j.dump(2) << '\n';
    } else {
        fmt::print(console.out, "unit {}:{}  CDB {}  ({})\n", o.target, o.lun,
                   hexString(cdb, cdb.size()), opcodeName(cdb[0]));
        fmt::print(console.out, "status: {}, {}{}\n",
                   r.returned ? srbStatusName(r.srbStatus) : "NOT RETURNED",
                   scsiStatusName(r.scsiStatus),
                   r.retried ? " (sent again after UNIT ATTENTION)" : "");
        // Printed only when the outcome carries sense data.
        if (r.sense) {
            fmt::print(console.out, "sense: {}, {} (asc {:#04x} ascq {:#04x})\n",
                       senseKeyName(r.sense->key), additionalSenseName(r.sense->asc, r.sense->ascq),
                       r.sense->asc, r.sense->ascq);
        }
        fmt::print(console.out, "{} {} bytes, residual {}\n",
                   dataIn        ? "data in:"
                   : out.empty() ? "no data:"
                                 : "data out:",
                   moved, residual);
        // The dump covers only the bytes actually moved, not the requested length.
        if (dataIn && moved > 0) {
            console.out << hexDump(r.data, moved);
        }
        for (const auto& e : summary.errorLog) {
            fmt::print(console.out, "error log: target {} lun {}: {} (unique id {}): {}\n",
                       e.target, e.lun, e.code, e.uniqueId, e.situation);
        }
        for (const auto& b : summary.breaches) {
            fmt::print(console.out, "contract: {}\n", b);
        }
    }
    return finish(s, code);
}

// Takes dd-style key=value operands, where a repeated key keeps its last value. It copies between
// one file and one unit in records of bs bytes, splitting each record into READ(10)/WRITE(10)
// requests. Writes to the unit are verified by reading them back.
int verbDd(const Common& c, const std::vector<std::string>& operands, Console& console) {
    std::string in, out;
    std::optional<std::uint64_t> bs, count;
    std::uint64_t skip = 0, seek = 0;
    for (const auto& op : operands) {
        const auto eq = op.find('=');
        if (eq == std::string::npos) {
            throw Failure{kExitUsage,
                          fmt::format("{}: operands are if=, of=, bs=, count=, skip=, seek=", op)};
        }
        const std::string key = op.substr(0, eq), value = op.substr(eq + 1);
        if (key == "if") {
            in = value;
        } else if (key == "of") {
            out = value;
        } else if (key == "bs") {
            bs = parseSize(key, value);
        } else if (key == "count") {
            count = parseSize(key, value);
        } else if (key == "skip") {
            skip = parseSize(key, value);
        } else if (key == "seek") {
            seek = parseSize(key, value);
        } else {
            throw Failure{kExitUsage,
                          fmt::format("{}: operands are if=, of=, bs=, count=, skip=, seek=", op)};
        }
    }
    if (in.empty() || out.empty()) {
        throw Failure{kExitUsage, "dd needs if= and of=, one of them a unit (unit:ID[:LUN])"};
    }
    const auto inUnit = parseUnit(in);
    const auto outUnit = parseUnit(out);
    // Rejects both "neither is a unit" and "both are units".
    if (inUnit.has_value() == outUnit.has_value()) {
        throw Failure{
            kExitUsage,
            "dd copies between a file and a unit: exactly one of if= and of= is unit:ID[:LUN]"};
    }
    Session s(c, console.out);
    requireAdapter(s, console, c.json);
    const UnitRef unit = inUnit ? *inUnit : *outUnit;
    checkUnit(s, unit.target, unit.lun);
    // Learns the geometry the same way a host would, through READ CAPACITY sent over the simulated
    // bus.
    const auto [blocks, blockSize] = capacity(s.sim, unit);
    if (blockSize == 0 || blockSize > s.sim.largestRequest()) {
        throw Failure{kExitUsage,
                      fmt::format("unit {}:{}: block length {} cannot be moved within the "
                                  "adapter's maximum transfer length ({})",
                                  unit.target, unit.lun, blockSize, s.sim.maxTransferLength())};
    }
    // bs defaults to the unit's block length and must be a whole multiple of it, so every record
    // starts and ends on a block boundary.
    const std::uint64_t blockBytes = bs.value_or(blockSize);
    if (blockBytes == 0 || blockBytes % blockSize != 0) {
        throw Failure{kExitUsage, fmt::format("bs={}: a multiple of the unit's block length ({})",
                                              blockBytes, blockSize)};
    }
    // The 16-bit transfer-length field of READ(10)/WRITE(10) limits a request to 0xFFFF blocks.
    // For example, a 65536-byte largest request with 512-byte blocks allows 128 blocks per
    // request.
    const std::uint64_t chunkBlocks =
        std::min<std::uint64_t>(s.sim.largestRequest() / blockSize, 0xFFFF);

    // How many bs records: as asked, else what the input holds.
    std::uint64_t records = 0;
    if (inUnit) {
        // Rounds down, so a unit whose size is not a multiple of bs loses its tail. For example,
        // 2048 blocks of 512 with bs=4k gives 256 records, and skip=10 leaves 246.
        const std::uint64_t unitRecords = blocks * blockSize / blockBytes;
        records = count.value_or(unitRecords > skip ? unitRecords - skip : 0);
        if ((skip + records) * blockBytes > blocks * blockSize) {
            throw Failure{
                kExitUsage,
                fmt::format("skip={} count={}: past the end of unit {}:{} ({} blocks of {})", skip,
                            records, unit.target, unit.lun, blocks, blockSize)};
        }
    } else {
        std::error_code ec;
        const auto size = fs::file_size(in, ec);
        if (ec) {
            throw Failure{kExitUsage, fmt::format("{}: cannot be read", in)};
        }
        // Rounds up, so a 10000-byte file with bs=4096 gives 3 records, the last one short and
        // padded with zeros.
        const std::uint64_t fileRecords = (size + blockBytes - 1) / blockBytes;
        records = count.value_or(fileRecords > skip ? fileRecords - skip : 0);
        if ((seek + records) * blockBytes > blocks * blockSize) {
            throw Failure{
                kExitUsage,
                fmt::format("seek={} and {} records: past the end of unit {}:{} ({} blocks of {})",
                            seek, records, unit.target, unit.lun, blocks, blockSize)};
        }
    }

    std::ifstream inFile;
    std::fstream outFile;
    if (!inUnit) {
        inFile.open(in, std::ios::binary);
        if (!inFile) {
            throw Failure{kExitUsage, fmt::format("{}: cannot be read", in)};
        }
    } else {
        // Creates a missing output file and opens it read/write without truncating, so bytes
        // outside the written range survive until the final resize.
        if (!fs::exists(out)) {
            std::ofstream(out, std::ios::binary);
        }
        outFile.open(out, std::ios::in | std::ios::out | std::ios::binary);
        if (!outFile) {
            throw Failure{kExitUsage, fmt::format("{}: cannot be written", out)};
        }
    }
    std::uint64_t bytesCopied = 0, partial = 0, failed = 0, miscompares = 0;
    // Simulated time, not wall time, is what the throughput figure uses.
    const std::uint64_t t0 = s.sim.machine().now();
    // May be null. When present, reads are also checked against the image itself, bypassing the
    // driver.
    scsi::BlockImage* medium = s.sim.medium(unit.target);
    // Builds one READ(10) or WRITE(10) of n blocks. The LBA is narrowed to 32 bits and n to 16,
    // which the checks on chunkBlocks and the unit's size allow for.
    auto transfer = [&](bool write, std::uint64_t lba, std::uint32_t n,
                        std::vector<std::uint8_t> data) {
        port::Request r;
        r.target = unit.target;
        r.lun = unit.lun;
        r.cdb = scsi::cdb10(write ? scsi::op::Write10 : scsi::op::Read10,
                            static_cast<std::uint32_t>(lba), static_cast<std::uint16_t>(n));
        r.length = n * blockSize;
        r.flags = write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
        r.dataOut = std::move(data);
        return s.sim.run(std::move(r));
    };
    Progress progress(console, records);
    // Stops early when the simulation is stuck, when the console's stop flag is set, or after the
    // first failed record.
    for (std::uint64_t rec = 0; rec < records && !s.sim.stuck(); ++rec) {
        if (console.stop != nullptr && console.stop->load()) {
            break;
        }
        // Zero-filled, so a short read of the file's last record pads it with zeros.
        std::vector<std::uint8_t> buffer(blockBytes, 0);
        if (!inUnit) {
            // Seeks per record, so `skip` counts records in the file. clear() below resets the EOF
            // state a short read leaves, so later seeks still work.
            inFile.seekg(static_cast<std::streamoff>((skip + rec) * blockBytes));
            inFile.read(reinterpret_cast<char*>(buffer.data()),
                        static_cast<std::streamsize>(blockBytes));
            const auto got = static_cast<std::uint64_t>(inFile.gcount());
            partial += got < blockBytes;
            inFile.clear();
        }
        // skip offsets the unit when reading from it, and seek offsets it when writing. For
        // example, bs=4096 with 512-byte blocks and seek=2 makes record 0 start at LBA 16.
        const std::uint64_t firstLba = ((inUnit ? skip : seek) + rec) * (blockBytes / blockSize);
        for (std::uint64_t done = 0; done < blockBytes / blockSize;) {
            const auto n = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(chunkBlocks, blockBytes / blockSize - done));
            const std::size_t at = done * blockSize;
            // A copy of this request's slice of the record, used both as the data to write and as
            // the expected read-back.
            std::vector<std::uint8_t> chunk(
                buffer.begin() + static_cast<std::ptrdiff_t>(at),
                buffer.begin() + static_cast<std::ptrdiff_t>(at + n * blockSize));
            if (inUnit) {
                const Outcome o = transfer(false, firstLba + done, n, {});
                if (!o.ok()) {
                    ++failed;
                    break;
                }
                std::vector<std::uint8_t> truth;
                if (medium != nullptr) {
                    medium->read(firstLba + done, n, truth);
                    // A read counts as miscompared when the driver's data differs from the image's
                    // contents for the same blocks.
                    miscompares += !std::equal(truth.begin(), truth.end(), o.data.begin());
                }
                // Puts the chunk in its place in the record buffer, which is written to the file
                // once all chunks are done.
                std::copy_n(o.data.begin(), n * blockSize,
                            buffer.begin() + static_cast<std::ptrdiff_t>(at));
            } else {
                const Outcome w = transfer(true, firstLba + done, n, chunk);
                if (!w.ok()) {
                    ++failed;
                    break;
                }
                // Verified: read back through the driver and compared with what was sent.
                const Outcome back = transfer(false, firstLba + done, n, {});
                if (!back.ok()) {
                    ++failed;
                    break;
                }
                miscompares += !std::equal(chunk.begin(), chunk.end(), back.data.begin());
            }
            done += n;
            bytesCopied += n * blockSize;
        }
        // After a failed chunk the record is still written with its unfilled part zeroed. The
        // resize at the end cuts the file back to the bytes actually copied.
        if (inUnit) {
            outFile.seekp(static_cast<std::streamoff>((seek + rec) * blockBytes));
            outFile.write(reinterpret_cast<const char*>(buffer.data()),
                          static_cast<std::streamsize>(blockBytes));
        }
        progress.tick(rec + 1);
        if (failed > 0) {
            break;
        }
    }
    progress.clear();
    // Closing first flushes the stream's buffered writes before the file's size is set.
    if (inUnit) {
        outFile.close();
        std::error_code ec;
        // Sets the file to exactly seek records plus the bytes copied, so 3 full records at seek=1
        // with bs 4096 give 16384 bytes. A resize error is ignored.
        fs::resize_file(out, seek * blockBytes + bytesCopied, ec);
    }
    const std::uint64_t ns = s.sim.machine().now() - t0;
    RunSummary summary = summarize(s.sim, true, {});
    summary.writtenBack = s.sim.writeBack();
    int code = summary.exitCode();
    // A miscompare raises the code to at least the miscompare code. A failed request replaces only
    // a clean code.
    if (miscompares > 0) {
        code = std::max<int>(code, kExitMiscompare);
    }
    if (failed > 0 && code == kExitClean) {
        code = kExitRequestFailed;
    }
    // `part` is 1 only when a failure stopped a record partway through its chunks.
    const std::uint64_t full = bytesCopied / blockBytes;
    const std::uint64_t part = bytesCopied % blockBytes != 0 ? 1 : 0;
    if (c.json) {
        console.out << nlohmann::json{{"unit", {{"target", unit.target}, {"lun", unit.lun}}},
                                      {"direction", inUnit ? "unit to file" : "file to unit"},
                                      {"block_size", blockBytes},
                                      {"records", full},
                                      {"bytes", bytesCopied},
                                      {"partial_input_records", partial},
                                      {"errors", failed},
                                      {"miscompares", miscompares},
                                      {"simulated_seconds", static_cast<double>(ns) / 1e9},
                                      {"written_back", summary.writtenBack},
                                      {"error_log", toJson(summary)["error_log"]},
                                      {"exit_code", code}}
                           .dump(2)
                    << '\n';
    } else {
        // Follows dd's "whole+partial" form. Short input reads are moved from the whole count to
        // the partial count, so the 10000-byte example reads as "2+1 records in" and "3+0 records
        // out".
        fmt::print(console.out, "{}+{} records in\n{}+{} records out\n",
                   full - std::min(full, partial), std::min(full, partial) + part, full, part);
        // Bytes per nanosecond times 1000 gives decimal MB/s. For example, 1048576 bytes in 0.5
        // simulated seconds prints 2.10 MB/s. The verified note is added only when the unit was
        // the output.
        fmt::print(
            console.out,
            "{} bytes copied, {:.6f} s simulated, {:.2f} MB/s, {} errors, {} miscompares{}\n",
            bytesCopied, static_cast<double>(ns) / 1e9,
            ns > 0 ? static_cast<double>(bytesCopied) * 1e3 / static_cast<double>(ns) : 0.0, failed,
            miscompares, outUnit ? ", verified by reading back" : "");
        for (const auto& f : summary.writtenBack) {
            fmt::print(console.out, "written back: {}\n", f);
        }
        for (const auto& b : summary.breaches) {
            fmt::print(console.out, "contract: {}\n", b);
        }
    }
    return finish(s, code);
}

}  // namespace cbus::cbsim
