/*
 * Builds trace events stamped with the clock's time, hands each to the sink and appends it to the
 * recorded list when recording is on, and answers queries over that list. record() and contract()
 * both go through make() and then keep(). contract() also copies every breach into a separate list
 * that nothing here clears.
 */
#include "platform/trace/trace.h"

#include <fmt/format.h>

namespace cbus {

std::string TraceEvent::format() const {
    // Time is nanoseconds shown as microseconds, so 1234567 ns prints as "1234.567 us".
    std::string out = fmt::format("{:>14.3f} us  {:<8} {:<14}", static_cast<double>(time) / 1000.0,
                                  source, event);
    for (auto v : values) {
        // The width of 4 counts the "0x" prefix, so 5 prints as 0x05 and 300 prints as 0x12c.
        out += fmt::format(" {:#04x}", v);
    }
    if (!text.empty()) {
        out += "  ";
        out += text;
    }
    return out;
}

TraceEvent Trace::make(std::string_view source, std::string_view event,
                       std::initializer_list<std::uint32_t> values, std::string_view text) const {
    // With no clock set, every event is stamped 0.
    return TraceEvent{clock_ ? clock_() : 0, std::string(source), std::string(event),
                      std::vector<std::uint32_t>(values), std::string(text)};
}

void Trace::keep(TraceEvent e) {
    if (sink_) {
        // The sink must see the event before it is moved into events_ below.
        sink_(e);
    }
    if (recording_) {
        events_.push_back(std::move(e));
    }
}

void Trace::record(std::string_view source, std::string_view event,
                   std::initializer_list<std::uint32_t> values, std::string_view text) {
    // This checks only that some category is live, so callers filter by category with on() first.
    if (active_ != 0) {
        keep(make(source, event, values, text));
    }
}

void Trace::contract(TraceCategory category, std::string_view source,
                     std::initializer_list<std::uint32_t> values, std::string_view what) {
    TraceEvent e = make(source, "contract", values, what);
    // Copied here before the move below, so the breach is kept even when nobody listens.
    contracts_.push_back(e);
    if (on(category)) {
        keep(std::move(e));
    }
}

bool Trace::matches(const TraceEvent& e, std::string_view source, std::string_view event) {
    return e.source == source && (event.empty() || e.event == event);
}

std::vector<TraceEvent> Trace::select(std::string_view source, std::string_view event) const {
    return since(0, source, event);
}

std::vector<TraceEvent> Trace::since(std::size_t mark, std::string_view source,
                                     std::string_view event) const {
    std::vector<TraceEvent> out;
    // A mark at or past the end yields an empty result.
    for (std::size_t i = mark; i < events_.size(); ++i) {
        if (matches(events_[i], source, event)) {
            out.push_back(events_[i]);
        }
    }
    return out;
}

std::size_t Trace::count(std::string_view source, std::string_view event) const {
    std::size_t n = 0;
    for (const auto& e : events_) {
        n += matches(e, source, event) ? 1 : 0;
    }
    return n;
}

const TraceEvent* Trace::last(std::string_view source, std::string_view event) const {
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
        if (matches(*it, source, event)) {
            // The pointer is invalidated by a later push_back or clear().
            return &*it;
        }
    }
    return nullptr;
}

}  // namespace cbus
