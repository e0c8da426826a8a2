// A machine assembled from its description: the machine, the bus with its targets, the board,
// and the simulated port driver with the driver loaded. Every request a verb sends goes through
// here, so the rules of a real host live in one place: a unit is brought ready after the scan,
// and a command answered with UNIT ATTENTION is sent once more.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/board/board.h"
#include "platform/machine/machine.h"
#include "platform/port/sim_port.h"
#include "platform/scsi/bus.h"
#include "platform/scsi/image.h"
#include "platform/scsi/target.h"
#include "tools/cbsim/machine_setup.h"

namespace cbus::cbsim {

// One request as it came back, with what the host learnt about it.
struct Outcome {
    bool returned = false;  // the driver handed it back (else: lost)
    std::uint8_t srbStatus = SRB_STATUS_PENDING;
    std::uint8_t scsiStatus = 0;
    std::uint32_t length = 0;  // bytes moved, as the driver reported
    std::vector<std::uint8_t> data;
    std::optional<scsi::Sense> sense;  // REQUEST SENSE after CHECK CONDITION
    bool retried = false;              // sent again after a UNIT ATTENTION
    std::uint64_t simulatedNs = 0;
    std::uint64_t interrupts = 0;
    std::uint64_t portAccesses = 0;
    std::uint64_t stallNs = 0;

    bool ok() const { return returned && (srbStatus & 0x3F) == SRB_STATUS_SUCCESS; }
};

// What a unit is, for the reports: scan data and the agreed transfer.
struct UnitInfo {
    std::uint8_t target = 0;
    std::uint8_t lun = 0;
    std::uint8_t deviceType = 0;
    std::string vendor, product, revision;
};

class Simulation {
  public:
    using Sink = std::function<void(const TraceEvent&)>;

    // Builds the machine; images are opened here (a missing file throws MachineFileError).
    explicit Simulation(const MachineSetup& setup, Sink sink = {});
    ~Simulation();
    Simulation(const Simulation&) = delete;
    Simulation& operator=(const Simulation&) = delete;

    // Loads the driver; true when it found the adapter.
    bool load();
    // The port driver's bus scan, then TEST UNIT READY to each unit as a class driver would.
    const std::vector<UnitInfo>& scan();
    const std::vector<UnitInfo>& units() const { return units_; }

    // Runs requests handed over together (up to a queue depth) and returns each outcome in
    // order. A UNIT ATTENTION is answered by sending that request once more, alone, after the
    // others: units run their requests in order, so later requests already saw its effect.
    std::vector<Outcome> run(std::vector<port::Request> requests);
    Outcome run(port::Request request);

    // A run reached its bound with requests outstanding: the machine is stuck, nothing more
    // would run.
    bool stuck() const { return stuck_; }

    std::uint32_t maxTransferLength() const;
    // The largest request of which `together` fit in the machine's memory at once, within the
    // adapter's maximum transfer length.
    std::uint32_t largestRequest(std::uint32_t together = 1) const;
    const MachineSetup& setup() const { return setup_; }
    Machine& machine() { return *machine_; }
    scsi::Bus& bus() { return *bus_; }
    Board& board() { return *board_; }
    port::SimPort& port() { return *port_; }
    const TargetSetup* targetSetup(std::uint8_t id) const;
    scsi::Target* target(std::uint8_t id) const;
    // The medium of a block device at `id`; null for other devices.
    scsi::BlockImage* medium(std::uint8_t id) const;
    // "synchronous 5.0 MB/s offset 8" or "asynchronous": what the target agreed to.
    std::string agreedTransfer(std::uint8_t id) const;

    // Writes the media marked write-back to their files. Returns the files written.
    std::vector<std::string> writeBack();

    // The driver's and the hardware's contract checks that fired, lost and doubled requests.
    std::vector<std::string> breaches() const;
    std::uint64_t lost() const { return lost_; }
    std::uint64_t doubled() const;
    std::vector<std::string> portErrors() const;

  private:
    std::vector<Outcome> run(std::vector<port::Request> requests, bool retry);
    Outcome collect(port::SimPort::RequestId id);
    std::optional<scsi::Sense> requestSense(std::uint8_t target, std::uint8_t lun);

    MachineSetup setup_;
    Sink sink_;
    std::unique_ptr<Machine> machine_;
    std::unique_ptr<scsi::Bus> bus_;
    std::unique_ptr<Board> board_;
    std::map<std::uint8_t, std::shared_ptr<scsi::BlockImage>> media_;
    std::vector<std::unique_ptr<scsi::Target>> targets_;
    std::unique_ptr<port::SimPort> port_;
    std::vector<UnitInfo> units_;
    std::uint64_t lost_ = 0;
    bool stuck_ = false;
};

// The bytes of INQUIRY data from `at` for `n`, printable.
std::string inquiryText(const std::vector<std::uint8_t>& inquiry, std::size_t at, std::size_t n);

}  // namespace cbus::cbsim
