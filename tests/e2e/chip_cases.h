#pragma once

// Every value of the controller's named settings where the documents leave the chip open, each
// as one case (the others at their defaults): the driver runs its scenarios under each.

#include <ostream>
#include <string>
#include <vector>

#include "platform/sbic/sbic.h"

namespace cbus::e2e {

struct ChipCase {
    std::string name;
    sbic::SbicSettings chip;
    // Named in a failed expectation (and by the test registry, once per case and process).
    friend void PrintTo(const ChipCase& c, std::ostream* os) { *os << c.name; }
};

inline std::vector<ChipCase> openSettingCases() {
    std::vector<ChipCase> cases;
    auto add = [&cases](std::string name, auto apply) {
        sbic::SbicSettings chip;
        apply(chip);
        cases.push_back({std::move(name), chip});
    };
    for (auto v : {sbic::PendingEvents::Queued, sbic::PendingEvents::BusHeld}) {
        add(std::string("Pending") + sbic::pendingEventsName(v),
            [v](sbic::SbicSettings& c) { c.pendingEvents = v; });
    }
    for (auto v : {sbic::LciRace::StatusReadClears, sbic::LciRace::DecodeRaceSets}) {
        add(std::string("Lci") + sbic::lciRaceName(v), [v](sbic::SbicSettings& c) { c.lci = v; });
    }
    for (auto v : {sbic::StatusEnd::LinkedCompletes, sbic::StatusEnd::IntermediateIs47,
                   sbic::StatusEnd::NotGoodIs47}) {
        add(std::string("Status") + sbic::statusEndName(v),
            [v](sbic::SbicSettings& c) { c.statusEnd = v; });
    }
    add(std::string("Identify") +
            sbic::reselectionIdentifyName(sbic::ReselectionIdentify::Bit7Only),
        [](sbic::SbicSettings& c) { c.reselectionIdentify = sbic::ReselectionIdentify::Bit7Only; });
    return cases;
}

}  // namespace cbus::e2e
