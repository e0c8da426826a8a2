#pragma once

#include <cstdint>

#include "platform/machine/random.h"
#include "platform/scsi/target.h"

namespace cbus::scsi {

// A target whose every bus decision comes from its own seeded generator: which phase it asks
// for next and how many bytes, what it sends in them (data, status, any message, an IDENTIFY or
// none after a reselection), when it goes bus free, reselects, waits or asserts RST, and whether
// it takes the command first at all. Only the SCSI-2 answers to what the initiator sends in
// MESSAGE OUT stay the base target's. Quiet (a plain processor device) until armed, so a bus
// scan finds it.
class HostileTarget : public Target {
  public:
    HostileTarget(Bus& bus, TargetSettings settings, std::uint64_t seed);

    void arm(bool on) { armed_ = on; }
    // Status bytes of a good kind (GOOD, CONDITION MET, INTERMEDIATE ...) this target sent and
    // followed, in the same connection, with a COMMAND COMPLETE or a LINKED COMMAND COMPLETE:
    // a request to it may honestly end in success at most this often.
    std::uint64_t goodEndings() const { return goodEndings_; }
    std::uint64_t connections() const { return connections_; }

  protected:
    void onSelected() override;
    void execute(const Command& cmd) override;
    DeviceType deviceType() const override { return DeviceType::Processor; }

  private:
    // Queues a random run of bus actions; `length` is a byte count the command would suggest.
    void misbehave(std::uint32_t length);
    void randomAction(std::uint32_t length);
    void sendStatus(std::uint8_t statusByte);
    void sendMessage(std::vector<std::uint8_t> bytes);
    void goBusFree();
    std::uint32_t byteCount(std::uint32_t length);
    std::vector<std::uint8_t> randomBytes(std::size_t n);
    std::vector<std::uint8_t> randomMessage();

    Random pick_;
    bool armed_ = false;
    std::uint8_t lastStatus_ = 0xFF;  // in this connection; 0xFF: none
    std::uint64_t goodEndings_ = 0;
    std::uint64_t connections_ = 0;
};

}  // namespace cbus::scsi
