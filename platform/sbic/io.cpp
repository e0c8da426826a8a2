// What the host sees: the address register, the register file with its auto-increment,
// the auxiliary status, the interrupt latch and the resets.
#include <fmt/format.h>

#include "platform/sbic/sbic.h"

namespace cbus::sbic {

Sbic::Sbic(Machine& machine, scsi::Bus& bus, SbicHost& host, SbicSettings settings)
    : machine_(machine), bus_(bus), host_(host), settings_(settings) {
    // Tcyc = divisor / (2 x Fclk), for each divisor the OWN ID register can select: every
    // block start asks, and the clock never changes.
    for (std::uint32_t d = 2; d < tcycByDivisor_.size(); ++d) {
        // Example: clockKHz 10000 with divisor 2 gives 2 × 1e6 / 20000 = 100 ns. Entries below
        // index 2 stay unused.
        tcycByDivisor_[d] =
            static_cast<std::uint32_t>(std::uint64_t{d} * 1'000'000 / (2 * settings_.clockKHz));
    }
    hardwareResetState();
}

void Sbic::contract(const char* what, std::initializer_list<std::uint32_t> values) {
    machine_.trace().contract(TraceCategory::Sbic, "sbic", values, what);
}

std::uint8_t Sbic::readAuxStatus() {
    // While the reset pin is held, ASR reads 0. Otherwise catchUp() runs first so the bits show
    // events due up to now.
    if (mode_.resetHeld) {
        return 0;
    }
    catchUp();
    return static_cast<std::uint8_t>((aux_.intr ? aux::Int : 0) | (aux_.lci ? aux::Lci : 0) |
                                     (aux_.bsy ? aux::Bsy : 0) | (aux_.cip ? aux::Cip : 0) |
                                     (aux_.pe ? aux::Pe : 0) | (aux_.dbr ? aux::Dbr : 0));
}

void Sbic::writeAddress(std::uint8_t address) {
    // Only five address bits exist, so register numbers wrap within 0x00–0x1F.
    address_ = address & 0x1F;
}

std::uint8_t Sbic::readRegister() {
    const std::uint8_t r = address_;
    const std::uint8_t v = readReg(r);
    // Auto-increment skips COMMAND, DATA and ASR, so the host can poll them. Repeated reads
    // starting at CountHigh, by contrast, step through CountMid and CountLow, and 0x1F wraps to 0.
    if (r != reg::Command && r != reg::Data && r != reg::AuxStatus) {
        address_ = (address_ + 1) & 0x1F;
    }
    return v;
}

void Sbic::writeRegister(std::uint8_t value) {
    const std::uint8_t r = address_;
    hostSettingsChanged();
    writeReg(r, value);
    if (r != reg::Command && r != reg::Data && r != reg::AuxStatus) {
        address_ = (address_ + 1) & 0x1F;
    }
}

std::uint8_t Sbic::peek(std::uint8_t r) const {
    switch (r) {
        case reg::OwnId:
            return regs_.ownId;
        case reg::Control:
            return regs_.control;
        case reg::Timeout:
            return regs_.timeout;
        case reg::TargetLun:
            return regs_.targetLun;
        case reg::CommandPhase:
            return regs_.commandPhase;
        case reg::Sync:
            return regs_.sync;
        case reg::CountHigh:
            return static_cast<std::uint8_t>(regs_.count >> 16);
        case reg::CountMid:
            return static_cast<std::uint8_t>(regs_.count >> 8);
        case reg::CountLow:
            return static_cast<std::uint8_t>(regs_.count);
        case reg::DestinationId:
            return regs_.destinationId;
        case reg::SourceId:
            return regs_.sourceId;
        case reg::ScsiStatus:
            return regs_.scsiStatus;
        case reg::Command:
            return regs_.command;
        case reg::Data:
            return regs_.data;
        case reg::QueueTag:
            // A part without a queue tag reads 0xFF here, as undefined registers do.
            return hasQueueTag() ? regs_.queueTag : 0xFF;
        default:
            if (r >= reg::Cdb1 && r <= reg::Cdb12) {
                return regs_.cdb[r - reg::Cdb1];
            }
            return 0xFF;
    }
}

std::uint8_t Sbic::readReg(std::uint8_t r) {
    if (mode_.resetHeld) {
        return 0xFF;
    }
    catchUp();
    switch (r) {
        case reg::ScsiStatus: {
            const std::uint8_t v = regs_.scsiStatus;
            // Reading a pending Disconnected status clears the flag that commandWritten() uses to
            // excuse a late selection.
            if (aux_.intr && v == status::Disconnected) {
                unheardDisconnect_ = false;
            }
            if (settings_.lci == LciRace::StatusReadClears) {
                aux_.lci = false;
            }
            // Reading STATUS with INT set clears INT and drops INTRQ, then latches the next queued
            // event. Held bus events resume only when nothing was latched.
            if (aux_.intr) {
                aux_.intr = false;
                host_.sbicIntrq(false);
                latchNext();
                if (!aux_.intr) {
                    takeHeldEvents();
                }
            }
            return v;
        }
        case reg::Data:
            // In PIO inbound with DBR, the read consumes the byte. Any other read returns the
            // register, and it is reported unless the last command left data valid without DBR.
            if (xfer_.pio && aux_.dbr && xfer_.inbound) {
                const std::uint8_t v = regs_.data;
                hostReadData();
                return v;
            }
            if (!dataValidWithoutDbr_) {
                contract("DATA read without DBR", {regs_.data});
            }
            return regs_.data;
        case reg::AuxStatus:
            return readAuxStatus();
        default:
            return peek(r);
    }
}

void Sbic::writeReg(std::uint8_t r, std::uint8_t v) {
    if (mode_.resetHeld) {
        return;
    }
    catchUp();
    if (aux_.bsy && r != reg::Command && r != reg::Data && r != reg::AuxStatus) {
        // While a Level II command runs only COMMAND, DATA and ASR may be touched: the
        // register still takes the value, and whatever the command does with it is undefined.
        contract("register written while BSY", {r, v});
    }
    switch (r) {
        case reg::OwnId:
            regs_.ownId = v;
            break;
        case reg::Control:
            regs_.control = v;
            break;
        case reg::Timeout:
            regs_.timeout = v;
            break;
        case reg::TargetLun:
            regs_.targetLun = v;
            break;
        case reg::CommandPhase:
            // Bit 7 of COMMAND PHASE cannot be written.
            regs_.commandPhase = v & 0x7F;
            break;
        case reg::Sync:
            regs_.sync = v;
            break;
        case reg::CountHigh:
            // COUNT is 24 bits, assembled one byte at a time. Each write keeps the other two
            // bytes.
            regs_.count = (regs_.count & 0x00FFFF) | (std::uint32_t{v} << 16);
            break;
        case reg::CountMid:
            regs_.count = (regs_.count & 0xFF00FF) | (std::uint32_t{v} << 8);
            break;
        case reg::CountLow:
            regs_.count = (regs_.count & 0xFFFF00) | v;
            break;
        case reg::DestinationId:
            regs_.destinationId = v;
            break;
        case reg::SourceId:
            // Only the high nibble of SOURCE ID takes host writes.
            regs_.sourceId = (regs_.sourceId & 0x0F) | (v & 0xF0);
            break;
        case reg::ScsiStatus:
            break;  // read-only
        case reg::Command:
            commandWritten(v);
            break;
        case reg::Data:
            // Outside outbound PIO with DBR, the byte is still stored but reported.
            if (xfer_.pio && aux_.dbr && !xfer_.inbound) {
                hostWriteData(v);
            } else {
                contract("DATA written without DBR", {v});
                regs_.data = v;
            }
            break;
        case reg::QueueTag:
            if (hasQueueTag()) {
                regs_.queueTag = v;
            }
            break;
        default:
            if (r >= reg::Cdb1 && r <= reg::Cdb12) {
                regs_.cdb[r - reg::Cdb1] = v;
            }
            break;  // undefined registers ignore writes
    }
}

// ---- interrupt latch ----

void Sbic::interrupt(std::uint8_t code) {
    // Codes raised while INT is pending queue up in order. readReg() latches them one per STATUS
    // read.
    if (aux_.intr) {
        // SCSI STATUS does not change until it is read: the event waits its turn.
        queued_.push_back(code);
        return;
    }
    regs_.scsiStatus = code;
    aux_.intr = true;
    trace("interrupt", {code, regs_.commandPhase});
    host_.sbicIntrq(true);
}

void Sbic::latchNext() {
    if (!queued_.empty()) {
        const std::uint8_t code = queued_.front();
        queued_.pop_front();
        interrupt(code);
    }
}

void Sbic::takeHeldEvents() {
    // Events are held back only under the BusHeld setting.
    if (settings_.pendingEvents != PendingEvents::BusHeld) {
        return;
    }
    // Taken a moment after the read, as the chip's sequencer would, not inside the host's access.
    process([this] {
        if (aux_.intr) {
            return;
        }
        if (auto held = heldReselection_) {
            heldReselection_.reset();
            // A held reselection is replayed only if the target is still reselecting on the bus.
            // Otherwise the pending REQ is handled instead.
            if (bus_.reselecting()) {
                busReselected(held->target, held->idValid);
                return;
            }
        }
        onRequest();
    });
}

// ---- resets ----

// ASR becomes 0 on either reset, and INTRQ follows INT: an interrupt the host had not yet read
// is gone with the reset.
void Sbic::clearAuxStatus() {
    const bool wasAsserted = aux_.intr;
    aux_ = {};
    if (wasAsserted) {
        host_.sbicIntrq(false);
    }
}

void Sbic::hardwareResetState() {
    // Bumping generation_ voids every callback already scheduled, since each one compares the
    // generation it captured.
    ++generation_;
    machine_.scheduler().cancel(timer_);
    machine_.scheduler().cancel(decodeEvent_);
    machine_.scheduler().cancel(xfer_.blockEnd);
    clearAuxStatus();
    queued_.clear();
    heldReselection_.reset();
    unheardDisconnect_ = false;
    regs_.ownId = 0;
    regs_.sourceId &= 0x1F & ~srcid::Dsp;  // ES, ER and DSP cleared
    mode_.advanced = false;
    mode_.divisor = 2;
    mode_.busId = 0;
    xfer_ = {};
    link_ = {};
    wait_ = Wait::Nothing;
    running_ = Running::None;
    dataValidWithoutDbr_ = false;
}

void Sbic::setResetPin(bool asserted) {
    // Only a change of level acts, so repeated calls with the same level do nothing.
    if (asserted == mode_.resetHeld) {
        return;
    }
    if (asserted) {
        trace("reset-pin", {1});
        if (link_.connected || running_ != Running::None) {
            bus_.releaseAll();
        }
        hardwareResetState();
        // While the pin is held, register writes are dropped, reads return 0xFF and ASR returns 0.
        mode_.resetHeld = true;
        host_.sbicIntrq(false);
        return;
    }
    trace("reset-pin", {0});
    mode_.resetHeld = false;
    // Release ends with a plain Reset status after hardwareResetNs, never ResetAdvanced, because
    // advanced mode was cleared above.
    wait_ = Wait::ResetComplete;
    const auto gen = generation_;
    timer_ = machine_.scheduler().schedule(settings_.hardwareResetNs, [this, gen] {
        timer_ = {};
        if (gen != generation_) {
            return;
        }
        wait_ = Wait::Nothing;
        interrupt(status::Reset);
    });
}

void Sbic::softwareReset(bool takeOwnId) {
    if (link_.connected || running_ != Running::None) {
        bus_.releaseAll();
        bus_.cancelArbitration();
    }
    ++generation_;
    ++resets_;
    machine_.scheduler().cancel(timer_);
    machine_.scheduler().cancel(xfer_.blockEnd);
    queued_.clear();
    heldReselection_.reset();
    unheardDisconnect_ = false;
    clearAuxStatus();
    xfer_ = {};
    link_ = {};
    running_ = Running::None;
    dataValidWithoutDbr_ = false;
    bool raf = false;
    if (takeOwnId) {
        // OWN ID takes effect now: clock divisor, host parity, advanced features.
        switch (regs_.ownId & ownid::FsMask) {
            case ownid::Fs3:
                mode_.divisor = 3;
                break;
            case ownid::Fs4:
                mode_.divisor = 4;
                break;
            default:
                mode_.divisor = 2;
                break;
        }
        // Advanced features need a part other than the WD33C93 and EAF set. RAF counts only on the
        // WD33C93B.
        mode_.advanced = settings_.variant != Variant::WD33C93 && (regs_.ownId & ownid::Eaf) != 0;
        raf = settings_.variant == Variant::WD33C93B && (regs_.ownId & ownid::Raf) != 0;
        mode_.busId = regs_.ownId & ownid::IdMask;
    }
    const std::uint8_t ownId = regs_.ownId;
    // OWN ID survives the reset, and every other register is cleared.
    regs_ = {};
    regs_.ownId = ownId;
    if (raf) {
        regs_.cdb[0] = 0x0D;  // microcode revision of the 93B
    }
    // The chip rejoins the bus under the bus ID just taken from OWN ID.
    bus_.attachInitiator(*this, mode_.busId);
    wait_ = Wait::ResetComplete;
    const auto gen = generation_;
    // The interrupt code is chosen now, from the mode that OWN ID selected, and it is reported
    // after resetNs.
    const std::uint8_t code = mode_.advanced ? status::ResetAdvanced : status::Reset;
    timer_ = machine_.scheduler().schedule(settings_.resetNs, [this, gen, code] {
        timer_ = {};
        if (gen != generation_) {
            return;
        }
        wait_ = Wait::Nothing;
        interrupt(code);
    });
}

std::uint32_t Sbic::tcycNs() const {
    // mode_.divisor is set only to 2, 3 or 4, all of them entries filled by the constructor.
    return tcycByDivisor_[mode_.divisor];
}

std::uint8_t Sbic::maxSyncOffset() const {
    // The offset is bounded by the FIFO: 5 bytes on the original part, 12 on the A and B parts.
    return settings_.variant == Variant::WD33C93 ? 5 : 12;
}

}  // namespace cbus::sbic
