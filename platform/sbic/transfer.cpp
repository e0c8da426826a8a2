// Moving bytes: programmed I/O through DATA with DBR, and blocks of handshakes on the DMA
// side, timed at the slower of the bus and the host path.
#include <algorithm>

#include "platform/sbic/sbic.h"

namespace cbus::sbic {

using scsi::Ack;
using scsi::Phase;

void Sbic::resumeSelectAndTransfer() {
    running_ = Running::SelectAndTransfer;
    const std::uint8_t cp = regs_.commandPhase;
    trace("resume", {cp});
    xfer_ = {};
    link_.wrongNexus = false;
    switch (cp) {
        case phase::IdentifySent:
        case phase::SaveDataPointer:
        case phase::IdentifyReceived:
        case phase::StatusReceived:
        case phase::CommandComplete:
            bus_.negateAck();  // implied Negate ACK
            break;
        case phase::DisconnectReceived:
            bus_.negateAck();
            wait_ = Wait::BusFree;
            return;
        case phase::CommandStarted:
            cdbSent_ = 0;
            break;
        default:
            break;
    }
    if (cp == phase::CommandComplete) {
        if (regs_.control & control::Edi) {
            wait_ = Wait::BusFree;
        } else {
            endCommand();
            interrupt(status::SelectTransferDone);
        }
        return;
    }
    wait_ = Wait::Req;
    link_.reqReported = false;
    if (bus_.req() && !bus_.ackHeld()) {
        process([this] {
            if (wait_ == Wait::Req && running_ == Running::SelectAndTransfer) {
                onRequest();
            }
        });
    }
}

void Sbic::transferRequest(Phase ph) {
    const bool ti = running_ == Running::TransferInfo || running_ == Running::TransferPad;
    if (!xfer_.started) {
        xfer_.started = true;
        xfer_.phase = ph;
        xfer_.inbound = scsi::isInbound(ph);
        xfer_.pio = !(scsi::isDataPhase(ph) && (dmaMode() || running_ == Running::TransferPad));
    } else if (ph != xfer_.phase || xfer_.done) {
        if (!ti) {
            unexpectedPhase(ph);  // a data phase again after the count was used up
            return;
        }
        if (xfer_.done) {
            endCommand();
            link_.reqReported = true;
            interrupt(status::TransferDone | static_cast<std::uint8_t>(ph));
        } else {
            terminate(status::UnexpectedPhase | static_cast<std::uint8_t>(ph));
        }
        return;
    }
    if (xfer_.pio) {
        pioRequest();
    } else {
        startBlock();
    }
}

// Here and inline, beside the block and byte starts that ask for it (and nothing else does):
// returned across a call, the setting is written in parts and read back whole, a stall at every
// start.
[[gnu::always_inline]] inline scsi::TransferSetting Sbic::transferSetting() {
    std::uint8_t value = regs_.sync;
    // The connected target's value: after a reselection that is the reselecting target, whatever
    // DESTINATION ID still says.
    const std::uint8_t target =
        link_.connected ? link_.target : regs_.destinationId & destid::IdMask;
    if (auto v = host_.syncFor(target)) {
        value = *v;
    }
    const std::uint8_t tp = (value & sync::PeriodMask) >> 4;
    const std::uint32_t cycles = tp < 2 ? 8 : tp;
    std::uint32_t tcyc = tcycNs();
    if ((value & sync::Fss) && settings_.variant == Variant::WD33C93B && mode_.divisor == 4) {
        tcyc /= 2;
    }
    const std::uint8_t offset = value & sync::OffsetMask;
    scsi::TransferSetting setting{offset, cycles * tcyc};
    if (offset > maxSyncOffset()) {
        // Undefined in the chip's documents: the transfer fails on the bus.
        contract("SYNC offset beyond the FIFO", {value, target});
        setting.defined = false;
    }
    return setting;
}

// ---- programmed I/O ----

void Sbic::pioRequest() {
    link_.reqReported = true;
    // The DATA register path meets the same synchronous agreement as DMA: a setting the
    // target did not agree to garbles what comes in and loses what goes out.
    if (scsi::isDataPhase(xfer_.phase) && bus_.burst(transferSetting(), 1).length == 0) {
        wait_ = Wait::Req;  // the target gave up the phase
        link_.reqReported = false;
        return;
    }
    if (xfer_.inbound) {
        if (!bus_.dataParityOk()) {
            aux_.pe = true;
            if (regs_.control & control::Hsp) {
                std::uint8_t b = 0;
                bus_.receive(std::span(&b, 1), Ack::Hold);
                regs_.data = b;
                regs_.count -= 1;
                terminate(bus_.atn() ? status::ParityErrorAtn : status::ParityError);
                return;
            }
        }
        if (running_ == Running::TransferPad) {
            std::uint8_t b = 0;
            bus_.receive(std::span(&b, 1), Ack::Release);
            regs_.count -= 1;
            byteMoved();
            return;
        }
        regs_.data = bus_.data();
        aux_.dbr = true;
        wait_ = Wait::HostByte;
        return;
    }
    if (running_ == Running::TransferPad) {
        xfer_.pending = 0;
        xfer_.hasPending = true;
        sendPending();
        return;
    }
    if (xfer_.hasPending) {
        sendPending();
        return;
    }
    aux_.dbr = true;
    wait_ = Wait::HostByte;
}

void Sbic::hostReadData() {
    aux_.dbr = false;
    const bool last = regs_.count <= 1;
    const bool hold = last && xfer_.phase == Phase::MessageIn && running_ == Running::TransferInfo;
    std::uint8_t b = 0;
    bus_.receive(std::span(&b, 1), hold ? Ack::Hold : Ack::Release);
    link_.reqReported = false;
    regs_.count -= 1;
    byteMoved();
}

void Sbic::hostWriteData(std::uint8_t v) {
    aux_.dbr = false;
    xfer_.pending = v;
    xfer_.hasPending = true;
    if (wait_ == Wait::HostByte && bus_.req() && bus_.phase() == xfer_.phase) {
        sendPending();
    }
}

void Sbic::sendPending() {
    const bool last = regs_.count <= 1;
    if (last && xfer_.phase == Phase::MessageOut && running_ == Running::TransferInfo) {
        bus_.setAtn(false);  // dropped just before the last message byte
    }
    const std::uint8_t b = xfer_.pending;
    xfer_.hasPending = false;
    bus_.send(std::span(&b, 1), Ack::Release);
    link_.reqReported = false;
    regs_.count -= 1;
    byteMoved();
}

void Sbic::byteMoved() {
    if (regs_.count == 0) {
        transferCompleted();
    } else {
        wait_ = Wait::Req;
    }
}

void Sbic::transferCompleted() {
    xfer_.done = true;
    aux_.dbr = false;
    if (running_ == Running::SelectAndTransfer) {
        regs_.commandPhase = phase::DataDone;
        wait_ = Wait::Req;
        return;
    }
    if (xfer_.phase == Phase::MessageIn) {
        endCommand();
        link_.reqReported = true;
        interrupt(status::MessageInPaused);  // ACK held on the last byte
        return;
    }
    wait_ = Wait::Req;  // completion is reported with the next REQ
}

// ---- blocks on the DMA side ----

void Sbic::startBlock() {
    link_.reqReported = true;
    const std::uint32_t remaining = regs_.count;
    const scsi::TransferSetting setting = transferSetting();
    const scsi::Burst burst = bus_.burst(setting, remaining);
    if (burst.length == 0) {
        wait_ = Wait::Req;  // the target gave up the phase
        link_.reqReported = false;
        return;
    }
    const bool pad = running_ == Running::TransferPad;
    const std::size_t capacity = pad ? burst.length : host_.dmaCapacity(xfer_.inbound);
    if (capacity == 0) {
        // An undefined setting records a breach at every try; a good one tries without effect
        // (a mismatch the bus saw only marks the data garbled again, or ends the phase).
        xfer_.idleRetry = setting.defined;
        wait_ = Wait::HostPath;
        return;
    }
    std::size_t n = std::min<std::size_t>(burst.length, capacity);
    holdAtBlockEnd_ = false;
    xfer_.blockParity.reset();
    if (burst.parityError && *burst.parityError < n) {
        xfer_.blockParity = burst.parityError;
        if (regs_.control & control::Hsp) {
            n = *burst.parityError + 1;
            holdAtBlockEnd_ = true;
        }
    }
    const std::uint64_t pace =
        std::max<std::uint64_t>(burst.nsPerByte, pad ? 0 : host_.dmaNsPerByte());
    xfer_.blockStart = machine_.now();
    xfer_.owedUntil = 0;
    xfer_.nsPerByte = std::max<std::uint64_t>(pace, 1);
    xfer_.blockLength = n;
    xfer_.blockDone = 0;
    wait_ = Wait::Block;
    trace("block", {static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(xfer_.nsPerByte),
                    static_cast<std::uint32_t>(xfer_.phase)});
    const auto gen = generation_;
    xfer_.blockEnd = machine_.scheduler().schedule(n * xfer_.nsPerByte, [this, gen] {
        xfer_.blockEnd = {};
        if (gen == generation_) {
            finishBlock();
        }
    });
}

void Sbic::moveBlockBytes(std::size_t n) {
    if (n == 0) {
        return;
    }
    const bool final = xfer_.blockDone + n == xfer_.blockLength;
    const Ack ack = !final ? Ack::Stream : (holdAtBlockEnd_ ? Ack::Hold : Ack::Release);
    // One buffer kept across blocks: a catch-up moves a few bytes and must not allocate.
    if (blockBytes_.size() < n) {
        blockBytes_.resize(std::max(n, blockBytes_.size() * 2));
    }
    std::span<std::uint8_t> bytes(blockBytes_.data(), n);
    const bool pad = running_ == Running::TransferPad;
    if (xfer_.inbound) {
        if (!pad) {
            if (const auto inPlace = host_.dmaToHostInPlace(n); inPlace.size() == n) {
                bytes = inPlace;
            }
        }
        bus_.receive(bytes, ack);  // writes every byte, 0 where the target drives none
        if (!pad) {
            host_.dmaToHost(bytes);
        }
    } else {
        std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});  // what the host side leaves
        if (!pad) {
            host_.dmaFromHost(bytes);
        }
        bus_.send(bytes, ack);
    }
    xfer_.blockDone += n;
    regs_.count -= static_cast<std::uint32_t>(n);
}

void Sbic::catchUp() {
    moveBlockBytes(blockBytesDueBy(machine_.now()));
}

std::size_t Sbic::catchUpLater() {
    const std::size_t due = blockBytesDueBy(machine_.now());
    if (due == 0) {
        return 0;
    }
    if (xfer_.blockDone + due == xfer_.blockLength) {
        moveBlockBytes(due);
        return 0;
    }
    xfer_.owedUntil = machine_.now();
    return due;
}

void Sbic::settleOwed() {
    moveBlockBytes(blockBytesDueBy(xfer_.owedUntil));
}

std::size_t Sbic::blockBytesDueBy(std::uint64_t timeNs) const {
    if (wait_ != Wait::Block || timeNs < xfer_.blockStart) {
        return 0;
    }
    const std::uint64_t elapsed = timeNs - xfer_.blockStart;
    const std::size_t due = std::min<std::size_t>(xfer_.blockLength, elapsed / xfer_.nsPerByte);
    return due > xfer_.blockDone ? due - xfer_.blockDone : 0;
}

void Sbic::finishBlock() {
    moveBlockBytes(xfer_.blockLength - xfer_.blockDone);
    wait_ = Wait::Nothing;
    link_.reqReported = false;
    if (xfer_.blockParity) {
        aux_.pe = true;
        if (holdAtBlockEnd_) {
            terminate(bus_.atn() ? status::ParityErrorAtn : status::ParityError);
            return;
        }
    }
    if (regs_.count == 0) {
        transferCompleted();
        return;
    }
    wait_ = Wait::Req;
    if (bus_.req() && bus_.phase() == xfer_.phase && !bus_.ackHeld()) {
        startBlock();  // the target is still asking: the host path limited the block
    }
}

void Sbic::hostPathReady() {
    if (wait_ == Wait::HostPath) {
        startBlock();
    }
}

bool Sbic::dataInbound() const {
    // While a new command is being decoded the last transfer is history: the direction is the
    // one the new command was set up with.
    if (!aux_.cip && xfer_.started && scsi::isDataPhase(xfer_.phase)) {
        return xfer_.inbound;
    }
    if (link_.connected && bus_.req() && scsi::isDataPhase(bus_.phase())) {
        return scsi::isInbound(bus_.phase());
    }
    return (regs_.destinationId & destid::Dpd) != 0;
}

}  // namespace cbus::sbic
