#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace cbus {

// One thing that happened in the simulated machine, stamped with simulated time.
struct TraceEvent {
    std::uint64_t time = 0;  // simulated nanoseconds
    std::string source;      // "machine", "dma", "board", "sbic", "bus", "target3", ...
    std::string event;       // short name: "command", "interrupt", "phase", "contract", ...
    std::vector<std::uint32_t> values;  // event-specific numbers (register values, counts, ids)
    std::string text;                   // optional words for a reader

    std::uint32_t value(std::size_t i) const { return i < values.size() ? values[i] : 0; }
    std::string format() const;
};

// Who reports an event; each can be switched off on its own.
enum class TraceCategory : std::uint8_t { Machine, Dma, Board, Sbic, Bus, Target, Port };

// The one trace every layer reports to. Tests query it; tools print it.
//
// Reporting costs nothing when nobody listens (recording off and no sink): every reporter asks
// on() before it builds an event, and on() is one load and a bit test. Breaches of the
// hardware's contract are the exception: contract() keeps them whether anybody listens or not,
// so that a long run can be checked without a sink.
class Trace {
  public:
    using Clock = std::function<std::uint64_t()>;
    using Sink = std::function<void(const TraceEvent&)>;

    void setClock(Clock clock) { clock_ = std::move(clock); }
    // Every event is also handed to the sink as it is recorded (for printing while running).
    void setSink(Sink sink) {
        sink_ = std::move(sink);
        update();
    }
    // With recording off only the sink sees events (long runs that must not grow memory).
    void setRecording(bool on) {
        recording_ = on;
        update();
    }
    // Every category starts enabled.
    void setEnabled(TraceCategory category, bool on) {
        const auto bit = static_cast<std::uint32_t>(1u << static_cast<unsigned>(category));
        enabled_ = on ? (enabled_ | bit) : (enabled_ & ~bit);
        update();
    }
    // Whether an event of `category` would reach anybody: ask before building one.
    bool on(TraceCategory category) const {
        return (active_ >> static_cast<unsigned>(category)) & 1u;
    }

    // Callers ask on() first; an event recorded with nobody listening is dropped here.
    void record(std::string_view source, std::string_view event,
                std::initializer_list<std::uint32_t> values = {}, std::string_view text = {});
    // A breach of the hardware's contract, `what` in words: kept in contracts() always, and
    // recorded as a "contract" event of `source` when `category` is on.
    void contract(TraceCategory category, std::string_view source,
                  std::initializer_list<std::uint32_t> values, std::string_view what);
    const std::vector<TraceEvent>& contracts() const { return contracts_; }

    const std::vector<TraceEvent>& events() const { return events_; }
    // Events from `source` (exact match) named `event`; an empty event name matches any.
    std::vector<TraceEvent> select(std::string_view source, std::string_view event = {}) const;
    std::size_t count(std::string_view source, std::string_view event = {}) const;
    // The most recent matching event, or nullptr.
    const TraceEvent* last(std::string_view source, std::string_view event = {}) const;
    // Index one past the last event: lets a test look only at what happened after a point.
    std::size_t mark() const { return events_.size(); }
    std::vector<TraceEvent> since(std::size_t mark, std::string_view source,
                                  std::string_view event = {}) const;
    void clear() { events_.clear(); }

  private:
    static bool matches(const TraceEvent& e, std::string_view source, std::string_view event);
    void update() { active_ = (recording_ || sink_) ? enabled_ : 0; }
    TraceEvent make(std::string_view source, std::string_view event,
                    std::initializer_list<std::uint32_t> values, std::string_view text) const;
    void keep(TraceEvent e);

    Clock clock_;
    Sink sink_;
    bool recording_ = true;
    std::uint32_t enabled_ = ~0u;
    std::uint32_t active_ = ~0u;  // enabled_ while somebody listens, else nothing
    std::vector<TraceEvent> events_;
    std::vector<TraceEvent> contracts_;
};

}  // namespace cbus
