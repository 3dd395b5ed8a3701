#pragma once

// What tests of the Modem reach inside it: single turns of the loop and the
// parts a turn reads and writes.

#include "modem/modem.h"

namespace modem {

struct ModemTestAccess {
    static bool turn(Modem& modem) { return modem.turn(); }

    static StationSettings& settings(Modem& modem) { return modem.settings_; }
    static AudioDevices& devices(Modem& modem) { return modem.devices_; }
    static ChannelCounters& counters(Modem& modem) { return modem.counters_; }
    static LevelReports& levels(Modem& modem) { return modem.levels_; }
    static TxWorker& tx(Modem& modem) { return modem.tx_; }
};

}  // namespace modem
