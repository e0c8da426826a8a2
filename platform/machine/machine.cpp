/*
 * Builds the machine's I/O space, memory, interrupt lines, DMA controller and random source from
 * the settings, and stamps each trace record with the scheduler's current time.
 */
#include "platform/machine/machine.h"

namespace cbus {

Machine::Machine(const MachineSettings& settings)
    : settings_(settings),
      io_(scheduler_, settings.costs.ioPortNs),
      memory_(*this, settings.memorySize),
      interrupts_(trace_),
      dma_(*this),
      random_(settings.seed) {
    trace_.setClock([this] { return scheduler_.now(); });
}

}  // namespace cbus
