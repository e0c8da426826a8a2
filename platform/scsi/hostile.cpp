/*
 * Plays a SCSI target whose bus behaviour comes from a seeded generator, to exercise an initiator.
 * Armed, three selections in four go through the base target to execute(), which passes misbehave
 * a length read from the CDB; the fourth skips the command and misbehaves at once. misbehave and
 * randomAction build their runs from the base target's bus calls. lastStatus_ changes only through
 * call(), so each update keeps its place among the bus steps, and goodEndings_ counts a good-kind
 * status only when a completion message follows it in the same connection.
 */
#include "platform/scsi/hostile.h"

#include <algorithm>

namespace cbus::scsi {
namespace {

// Means no status yet in this connection; set on selection, bus free and reselection.
constexpr std::uint8_t kNoStatus = 0xFF;

// Statuses after which an initiator may report the command as done well.
bool goodKind(std::uint8_t s) {
    // Keeps bits 1 to 5 only, so stray outer bits keep the kind: 0x41 & 0x3E is 0 and counts as
    // GOOD.
    const std::uint8_t code = s & 0x3E;
    return code == status::Good || code == status::ConditionMet || code == status::Intermediate ||
           code == (status::Intermediate | status::ConditionMet);
}

// The byte count a CDB asks for, as a device of 512-byte blocks would read it.
std::uint32_t suggestedLength(const Command& cmd) {
    const auto& c = cmd.cdb;
    // Transfer length in CDB bytes 7 and 8, taken as 512-byte blocks: 0x00, 0x04 gives 2048 bytes.
    if (c.size() >= 10 && (c[0] == op::Read10 || c[0] == op::Write10)) {
        return ((std::uint32_t{c[7]} << 8) | c[8]) * 512u;
    }
    if (c.size() >= 6) {
        // Any other CDB of six or more bytes: byte 4 as a byte count, with 0 read as 256.
        return c[4] == 0 ? 256u : c[4];
    }
    // A shorter CDB suggests no data, so the plausible path in misbehave then skips its data
    // phase.
    return 0;
}

}  // namespace

HostileTarget::HostileTarget(Bus& bus, TargetSettings settings, std::uint64_t seed)
    : Target(bus, std::move(settings)), pick_(seed) {}

void HostileTarget::onSelected() {
    lastStatus_ = kNoStatus;
    ++connections_;
    // Unarmed, always the base target; armed, three times in four.
    if (!armed_ || pick_.chance(0.75)) {
        Target::onSelected();  // messages and the CDB first, then execute()
        return;
    }
    // No message or command phase here: a length of zero or a multiple of 512.
    misbehave(512u * static_cast<std::uint32_t>(pick_.below(9)));
}

void HostileTarget::execute(const Command& cmd) {
    // Unarmed, every command reaching execute() ends in CHECK CONDITION.
    if (!armed_) {
        checkCondition(kInvalidOpcode);
        return;
    }
    misbehave(suggestedLength(cmd));
}

void HostileTarget::misbehave(std::uint32_t length) {
    // Often a command that looks almost right: its data, a status and COMMAND COMPLETE, with
    // random actions before, between and after; otherwise any run of actions at all.
    const bool plausible = pick_.chance(0.5);
    // Plausible runs get fewer leading random actions than the others.
    const std::uint64_t actions = pick_.below(plausible ? 3 : 10);
    for (std::uint64_t i = 0; i < actions; ++i) {
        randomAction(length);
    }
    if (!plausible) {
        // Implausible runs end bus free seven times in ten.
        if (pick_.chance(0.7)) {
            goBusFree();
        }
        return;  // else the target holds the bus with nothing more to say
    }
    if (length > 0 && pick_.chance(0.8)) {
        // Seven times in ten the exact suggested length, otherwise one of byteCount's variants.
        const std::uint32_t n = pick_.chance(0.7) ? length : byteCount(length);
        if (pick_.chance(0.5)) {
            sendBytes(Phase::DataIn, randomBytes(n));
        } else {
            receiveBytes(Phase::DataOut, n, {});
        }
    }
    if (pick_.chance(0.3)) {
        randomAction(length);
    }
    // A random status byte may still be of a good kind and so count in goodEndings_.
    sendStatus(pick_.chance(0.7) ? status::Good : static_cast<std::uint8_t>(pick_.below(256)));
    sendMessage({pick_.chance(0.9) ? msg::CommandComplete : msg::LinkedCommandComplete});
    // What a well-behaved target never does: more phases after COMMAND COMPLETE.
    for (std::uint64_t i = 0, after = pick_.chance(0.2) ? 1 + pick_.below(3) : 0; i < after; ++i) {
        randomAction(length);
    }
    // One time in twenty the target keeps the bus after completing.
    if (pick_.chance(0.95)) {
        goBusFree();
    }
}

void HostileTarget::randomAction(std::uint32_t length) {
    // Twelve cases with uneven weights: data in and messages take several cases each.
    switch (pick_.below(12)) {
        case 0:
        case 1:
            sendBytes(Phase::DataIn, randomBytes(byteCount(length)));
            return;
        case 2:
            receiveBytes(Phase::DataOut, byteCount(length), {});
            return;
        case 3:
            sendStatus(static_cast<std::uint8_t>(pick_.chance(0.5) ? 0 : pick_.below(256)));
            return;
        case 4:
        case 5:
        case 6:
            sendMessage(randomMessage());
            return;
        case 7:
            // Makes the initiator send 1 or more bytes in a phase it doesn't expect.
            receiveBytes(pick_.chance(0.5) ? Phase::Command : Phase::MessageOut,
                         1 + pick_.below(12), {});
            return;
        case 8:
            waitFor(pick_.below(3'000'000));
            return;
        case 9:
        case 10:
            // A disconnection of sorts: bus free, then often a reselection with or without an
            // IDENTIFY, and the run goes on.
            goBusFree();
            if (pick_.chance(0.7)) {
                waitFor(50'000 + pick_.below(2'000'000));
                reselect();
                // A reselection opens a new connection, so an earlier status must not count toward
                // a later completion.
                call([this] { lastStatus_ = kNoStatus; });
                if (pick_.chance(0.8)) {
                    // LUN 0 nine times in ten, otherwise any of 0 to 7.
                    const std::uint8_t lun = pick_.chance(0.9) ? 0 : pick_.below(8);
                    sendMessage({static_cast<std::uint8_t>(msg::Identify | lun)});
                }
            }
            return;
        default:
            if (pick_.chance(0.25)) {
                // Run through call() so the reset lands at its place in the run.
                call([this] {
                    trace("hostile-reset");
                    bus_.targetReset(*this);
                });
            } else {
                sendMessage(randomMessage());
            }
            return;
    }
}

void HostileTarget::sendStatus(std::uint8_t statusByte) {
    sendBytes(Phase::Status, {statusByte});
    // The status is recorded after its byte is sent, in the same order as the bus steps.
    call([this, statusByte] { lastStatus_ = statusByte; });
}

void HostileTarget::sendMessage(std::vector<std::uint8_t> bytes) {
    const std::uint8_t first = bytes.empty() ? 0 : bytes[0];
    sendMessageIn(std::move(bytes));
    // All three completion messages end a command, so each may count a good ending.
    if (first == msg::CommandComplete || first == msg::LinkedCommandComplete ||
        first == msg::LinkedCommandCompleteWithFlag) {
        call([this] {
            if (lastStatus_ != kNoStatus && goodKind(lastStatus_)) {
                ++goodEndings_;
            }
        });
    }
}

void HostileTarget::goBusFree() {
    freeBus();
    call([this] { lastStatus_ = kNoStatus; });
}

// Around the suggested length, a few bytes, or anything up to a few KiB.
std::uint32_t HostileTarget::byteCount(std::uint32_t length) {
    switch (pick_.below(4)) {
        case 0:
            // A few bytes: 0 to 4.
            return static_cast<std::uint32_t>(pick_.below(5));
        case 1:
            // Longer than suggested, by up to 1024 bytes.
            return length + static_cast<std::uint32_t>(pick_.below(1025));
        case 2:
            // Shorter than suggested; with no suggestion, 1 byte.
            return length > 0 ? static_cast<std::uint32_t>(pick_.below(length)) : 1u;
        default:
            // Any count from 1 to 5000, whatever was suggested.
            return static_cast<std::uint32_t>(1 + pick_.below(5000));
    }
}

std::vector<std::uint8_t> HostileTarget::randomBytes(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (auto& b : bytes) {
        b = static_cast<std::uint8_t>(pick_.below(256));
    }
    return bytes;
}

std::vector<std::uint8_t> HostileTarget::randomMessage() {
    static constexpr std::uint8_t kSingle[] = {msg::CommandComplete,
                                               msg::SaveDataPointer,
                                               msg::RestorePointers,
                                               msg::Disconnect,
                                               msg::InitiatorDetectedError,
                                               msg::Abort,
                                               msg::MessageReject,
                                               msg::NoOperation,
                                               msg::MessageParityError,
                                               msg::LinkedCommandComplete,
                                               msg::LinkedCommandCompleteWithFlag,
                                               msg::BusDeviceReset,
                                               msg::InitiateRecovery};
    switch (pick_.below(5)) {
        case 0:
        case 1:
            return {kSingle[pick_.below(std::size(kSingle))]};
        case 2: {
            // An extended message: SDTR, WDTR, MODIFY DATA POINTER or anything, of any length.
            const std::uint8_t code = static_cast<std::uint8_t>(pick_.below(5));
            // Seven times in ten the length byte fits the code; otherwise any value from 0 to 255.
            const std::uint8_t len = pick_.chance(0.7)
                                         ? (code == msg::ExtSdtr   ? 3
                                            : code == msg::ExtWdtr ? 2
                                                                   : 5)
                                         : static_cast<std::uint8_t>(pick_.below(256));
            std::vector<std::uint8_t> m{msg::Extended, len};
            // At most eight bytes follow, so the declared length may disagree with what is sent.
            auto rest = randomBytes(std::min<std::size_t>(len, 8));
            if (!rest.empty()) {
                // The first following byte is the extended code; with a length of 0 nothing
                // follows, not even the code.
                rest[0] = code;
            }
            m.insert(m.end(), rest.begin(), rest.end());
            return m;
        }
        case 3:
            // IDENTIFY with any of its low seven bits set.
            return {static_cast<std::uint8_t>(msg::Identify | pick_.below(0x80))};
        default:
            return {static_cast<std::uint8_t>(pick_.below(256))};
    }
}

}  // namespace cbus::scsi
