/*
 * Turns the numeric codes a run produces into the words a reader of its report knows, and folds
 * names into the spelling they are looked up in. Each namer searches a small constant table of
 * value and name pairs through one shared linear lookup, and a value the table lacks falls back to
 * a hex or numbered form, so every call returns a printable string and none fails. Sense keys and
 * device types index a plain array instead, because their values form a dense range starting at
 * zero.
 */
#include "tools/cbsim/names.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <utility>

#include "platform/port/sim_port.h"
#include "platform/scsi/scsi.h"

namespace cbus::cbsim {
namespace {

// Scans the pairs in order and returns the first name whose key equals `key`, so a duplicated key
// keeps its earlier name; returns nullptr when nothing matches, which every caller turns into a
// fallback string.
template <typename T, std::size_t N>
const char* lookup(const std::array<std::pair<T, const char*>, N>& table, T key) {
    for (const auto& [k, name] : table) {
        if (k == key) {
            return name;
        }
    }
    return nullptr;
}

// The fallback is zero-padded to at least two hex digits after "0x", e.g. 5 gives "0x05" and 0x3f
// gives "0x3f".
std::string orHex(const char* name, unsigned value) {
    return name != nullptr ? std::string(name) : fmt::format("{:#04x}", value);
}

}  // namespace

std::string srbStatusName(std::uint8_t status) {
    static constexpr std::array<std::pair<std::uint8_t, const char*>, 26> kNames{{
        {SRB_STATUS_PENDING, "PENDING"},
        {SRB_STATUS_SUCCESS, "SUCCESS"},
        {SRB_STATUS_ABORTED, "ABORTED"},
        {SRB_STATUS_ABORT_FAILED, "ABORT_FAILED"},
        {SRB_STATUS_ERROR, "ERROR"},
        {SRB_STATUS_BUSY, "BUSY"},
        {SRB_STATUS_INVALID_REQUEST, "INVALID_REQUEST"},
        {SRB_STATUS_INVALID_PATH_ID, "INVALID_PATH_ID"},
        {SRB_STATUS_NO_DEVICE, "NO_DEVICE"},
        {SRB_STATUS_TIMEOUT, "TIMEOUT"},
        {SRB_STATUS_SELECTION_TIMEOUT, "SELECTION_TIMEOUT"},
        {SRB_STATUS_COMMAND_TIMEOUT, "COMMAND_TIMEOUT"},
        {SRB_STATUS_MESSAGE_REJECTED, "MESSAGE_REJECTED"},
        {SRB_STATUS_BUS_RESET, "BUS_RESET"},
        {SRB_STATUS_PARITY_ERROR, "PARITY_ERROR"},
        {SRB_STATUS_REQUEST_SENSE_FAILED, "REQUEST_SENSE_FAILED"},
        {SRB_STATUS_NO_HBA, "NO_HBA"},
        {SRB_STATUS_DATA_OVERRUN, "DATA_OVERRUN"},
        {SRB_STATUS_UNEXPECTED_BUS_FREE, "UNEXPECTED_BUS_FREE"},
        {SRB_STATUS_PHASE_SEQUENCE_FAILURE, "PHASE_SEQUENCE_FAILURE"},
        {SRB_STATUS_BAD_SRB_BLOCK_LENGTH, "BAD_SRB_BLOCK_LENGTH"},
        {SRB_STATUS_REQUEST_FLUSHED, "REQUEST_FLUSHED"},
        {SRB_STATUS_INVALID_LUN, "INVALID_LUN"},
        {SRB_STATUS_INVALID_TARGET_ID, "INVALID_TARGET_ID"},
        {SRB_STATUS_BAD_FUNCTION, "BAD_FUNCTION"},
        {SRB_STATUS_ERROR_RECOVERY, "ERROR_RECOVERY"},
    }};
    // Only the low six bits are looked up, so a status with either or both of the top two bits set
    // gets the same name as its low six bits, e.g. 0xC4 and 0x04.
    const std::uint8_t s = status & 0x3F;
    // An unknown value is shown as the masked value, not the value passed in.
    return orHex(lookup(kNames, s), s);
}

std::string scsiStatusName(std::uint8_t status) {
    static constexpr std::array<std::pair<std::uint8_t, const char*>, 8> kNames{{
        {scsi::status::Good, "GOOD"},
        {scsi::status::CheckCondition, "CHECK CONDITION"},
        {scsi::status::ConditionMet, "CONDITION MET"},
        {scsi::status::Busy, "BUSY"},
        {scsi::status::Intermediate, "INTERMEDIATE"},
        {scsi::status::ReservationConflict, "RESERVATION CONFLICT"},
        {scsi::status::CommandTerminated, "COMMAND TERMINATED"},
        {scsi::status::QueueFull, "QUEUE FULL"},
    }};
    return orHex(lookup(kNames, status), status);
}

std::string senseKeyName(std::uint8_t key) {
    static constexpr std::array<const char*, 16> kNames{
        "NO SENSE",       "RECOVERED ERROR", "NOT READY",      "MEDIUM ERROR",
        "HARDWARE ERROR", "ILLEGAL REQUEST", "UNIT ATTENTION", "DATA PROTECT",
        "BLANK CHECK",    "VENDOR SPECIFIC", "COPY ABORTED",   "ABORTED COMMAND",
        "EQUAL",          "VOLUME OVERFLOW", "MISCOMPARE",     "RESERVED"};
    // Only the low four bits index the table, so every byte maps to one of its 16 entries and the
    // index can never fall outside it.
    return kNames[key & 0x0F];
}

std::string additionalSenseName(std::uint8_t asc, std::uint8_t ascq) {
    static constexpr std::array<std::pair<std::uint16_t, const char*>, 16> kNames{{
        {0x0000, "no additional sense information"},
        {0x0400, "logical unit not ready"},
        {0x1100, "unrecovered read error"},
        {0x1A00, "parameter list length error"},
        {0x2000, "invalid command operation code"},
        {0x2100, "logical block address out of range"},
        {0x2400, "invalid field in CDB"},
        {0x2500, "logical unit not supported"},
        {0x2600, "invalid field in parameter list"},
        {0x2700, "write protected"},
        {0x2800, "not ready to ready transition, medium may have changed"},
        {0x2900, "power on, reset, or bus device reset occurred"},
        {0x3A00, "medium not present"},
        {0x4400, "internal target failure"},
        {0x4700, "SCSI parity error"},
        {0x4800, "initiator detected error message received"},
    }};
    // The two bytes are packed into one key with the code high and the qualifier low, e.g. asc
    // 0x24 with ascq 0x00 gives 0x2400, "invalid field in CDB"; the shift works on int, so no bits
    // are lost before the cast.
    const char* name = lookup(kNames, static_cast<std::uint16_t>(asc << 8 | ascq));
    // An unlisted pair names both bytes, e.g. asc 0x24 with ascq 0x01 gives "additional sense
    // 0x24/0x01".
    return name != nullptr ? std::string(name)
                           : fmt::format("additional sense {:#04x}/{:#04x}", asc, ascq);
}

std::string opcodeName(std::uint8_t opcode) {
    static constexpr std::array<std::pair<std::uint8_t, const char*>, 27> kNames{{
        {scsi::op::TestUnitReady, "TEST UNIT READY"},
        {scsi::op::RezeroUnit, "REZERO UNIT"},
        {scsi::op::RequestSense, "REQUEST SENSE"},
        {scsi::op::FormatUnit, "FORMAT UNIT"},
        {scsi::op::Read6, "READ(6)"},
        {scsi::op::Write6, "WRITE(6)"},
        {scsi::op::Seek6, "SEEK(6)"},
        {scsi::op::Inquiry, "INQUIRY"},
        {scsi::op::ModeSelect6, "MODE SELECT(6)"},
        {scsi::op::Reserve, "RESERVE"},
        {scsi::op::Release, "RELEASE"},
        {scsi::op::ModeSense6, "MODE SENSE(6)"},
        {scsi::op::StartStopUnit, "START STOP UNIT"},
        {scsi::op::ReceiveDiagnostic, "RECEIVE DIAGNOSTIC RESULTS"},
        {scsi::op::SendDiagnostic, "SEND DIAGNOSTIC"},
        {scsi::op::PreventAllowRemoval, "PREVENT ALLOW MEDIUM REMOVAL"},
        {scsi::op::SetWindow, "SET WINDOW"},
        {scsi::op::ReadCapacity, "READ CAPACITY"},
        {scsi::op::Read10, "READ(10)"},
        {scsi::op::Write10, "WRITE(10)"},
        {scsi::op::Seek10, "SEEK(10)"},
        {scsi::op::WriteAndVerify10, "WRITE AND VERIFY(10)"},
        {scsi::op::Verify10, "VERIFY(10)"},
        {scsi::op::SynchronizeCache, "SYNCHRONIZE CACHE"},
        {scsi::op::ReadToc, "READ TOC"},
        {scsi::op::ModeSense10, "MODE SENSE(10)"},
        {scsi::op::Read12, "READ(12)"},
    }};
    // WRITE(12) is matched here before the table is searched, so it is named even though the table
    // does not list it.
    if (opcode == scsi::op::Write12) {
        return "WRITE(12)";
    }
    return orHex(lookup(kNames, opcode), opcode);
}

std::string messageName(std::uint8_t message) {
    // Any byte with the Identify bit set is an IDENTIFY and never reaches the table; its low three
    // bits give the LUN, and the disconnect-privilege bit adds " disconnect", e.g. "IDENTIFY lun 2
    // disconnect".
    if ((message & scsi::msg::Identify) != 0) {
        return fmt::format("IDENTIFY lun {}{}", message & 0x07,
                           (message & scsi::msg::IdentifyDiscPriv) != 0 ? " disconnect" : "");
    }
    static constexpr std::array<std::pair<std::uint8_t, const char*>, 14> kNames{{
        {scsi::msg::CommandComplete, "COMMAND COMPLETE"},
        {scsi::msg::Extended, "EXTENDED MESSAGE"},
        {scsi::msg::SaveDataPointer, "SAVE DATA POINTER"},
        {scsi::msg::RestorePointers, "RESTORE POINTERS"},
        {scsi::msg::Disconnect, "DISCONNECT"},
        {scsi::msg::InitiatorDetectedError, "INITIATOR DETECTED ERROR"},
        {scsi::msg::Abort, "ABORT"},
        {scsi::msg::MessageReject, "MESSAGE REJECT"},
        {scsi::msg::NoOperation, "NO OPERATION"},
        {scsi::msg::MessageParityError, "MESSAGE PARITY ERROR"},
        {scsi::msg::LinkedCommandComplete, "LINKED COMMAND COMPLETE"},
        {scsi::msg::LinkedCommandCompleteWithFlag, "LINKED COMMAND COMPLETE (WITH FLAG)"},
        {scsi::msg::BusDeviceReset, "BUS DEVICE RESET"},
        {scsi::msg::InitiateRecovery, "INITIATE RECOVERY"},
    }};
    // Unlisted messages fall back to their hex value.
    return orHex(lookup(kNames, message), message);
}

std::string deviceTypeName(std::uint8_t type) {
    static constexpr std::array<const char*, 10> kNames{
        "disk",   "tape",    "printer", "processor",      "write-once",
        "cd-rom", "scanner", "optical", "medium-changer", "communications"};
    // Only the low five bits are used as the type, so the bits above them never change the name;
    // types 0 to 9 are named from the array, and the rest are numbered, e.g. 0x1F gives
    // "type-0x1f".
    const unsigned t = type & 0x1F;
    return t < kNames.size() ? kNames[t] : fmt::format("type-{:#04x}", t);
}

std::string errorCodeName(std::uint32_t code) {
    static constexpr std::array<std::pair<std::uint32_t, const char*>, 10> kNames{{
        {SP_BUS_PARITY_ERROR, "SP_BUS_PARITY_ERROR"},
        {SP_UNEXPECTED_DISCONNECT, "SP_UNEXPECTED_DISCONNECT"},
        {SP_INVALID_RESELECTION, "SP_INVALID_RESELECTION"},
        {SP_BUS_TIME_OUT, "SP_BUS_TIME_OUT"},
        {SP_PROTOCOL_ERROR, "SP_PROTOCOL_ERROR"},
        {SP_INTERNAL_ADAPTER_ERROR, "SP_INTERNAL_ADAPTER_ERROR"},
        {SP_REQUEST_TIMEOUT, "SP_REQUEST_TIMEOUT"},
        {SP_IRQ_NOT_RESPONDING, "SP_IRQ_NOT_RESPONDING"},
        {SP_BAD_FW_WARNING, "SP_BAD_FW_WARNING"},
        {SP_BAD_FW_ERROR, "SP_BAD_FW_ERROR"},
    }};
    // An unknown code is shown in hex without padding, e.g. "0x1234".
    const char* name = lookup(kNames, code);
    return name != nullptr ? std::string(name) : fmt::format("{:#x}", code);
}

std::string errorSituation(std::uint32_t uniqueId) {
    static constexpr std::array<std::pair<std::uint32_t, const char*>, 21> kSituations{{
        {1, "more than 64 interrupts in one connection"},
        {3, "controller status 0x10, 0x12-0x15 or 0x17 (completed group)"},
        {4,
         "after a message, a phase other than the message phases while only they were "
         "expected"},
        {5, "transfer-complete status while no transfer was running"},
        {6, "controller status 0x23, 0x24 or 0x26 (paused group)"},
        {7, "bus free not announced by the target"},
        {8, "controller status 0x82-0x84, 0x86 or 0x87 (service-required group)"},
        {9, "controller status 0x40: invalid command"},
        {10, "controller status 0x41: unexpected disconnect"},
        {11, "parity error"},
        {12, "controller status 0x45"},
        {13, "reset-group controller status 0x02-0x07"},
        {14, "a phase other than the message phases while only they were expected"},
        {15, "MESSAGE OUT phase with nothing to send"},
        {16, "data phase against the request's direction, or with no data left"},
        {17, "bus phase 4 or 5 (reserved)"},
        {18, "reselection by a unit that holds no request"},
        {20, "request ended without a status byte"},
        {21, "a Transfer Info byte not ready within 3000 us"},
        {22, "a data engine that never reported the end of its transfer"},
        {0, "no situation recorded"},
    }};
    // Ids the table does not list, such as 2 or 19, fall back to a numbered line instead of a
    // description; id 0 is listed and reads as no situation recorded.
    const char* s = lookup(kSituations, uniqueId);
    return s != nullptr ? std::string(s)
                        : fmt::format("unique id {} (not known to cbsim)", uniqueId);
}

std::string normalizedName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    // Each character is checked for '_' before it is lowered, so "Foo_Bar" becomes "foo-bar"; the
    // cast to unsigned char keeps a byte with its high bit set a valid argument to std::tolower.
    for (char c : name) {
        out += c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

}  // namespace cbus::cbsim
