// One scan of the device: every bound kind's scan handler talks to the
// instrument, then each channel of the kind is evaluated (bad and disabled
// channels, scaling and zero offset, significant change, warnings, alarms and
// events against the channel's limits with deadbands), its records and
// logger counts are sent, and the kind's status words and values are
// published into its value table.
//
// Kinds run in the order CI, DO, AO, DI, AI. An output kind's table is
// locked from before its handler (the handler works on the table itself); an
// input kind's only after its handler, so the exchange with the instrument
// runs without the lock.
#pragma once

#include "zorpa_sc/scanner_state.h"

// The cycle with the given hook table. force 1 evaluates channels also when
// they are unchanged or disabled (a digital channel that was and is bad
// excepted), sends the warning records of channels in warning again and
// counts their events again. 0 when the cycle ran, also when it stopped
// early because running became 0; -1 when a scan handler failed, with the
// handler's errno.
int scan_DeviceWith(const DriverHooks* hooks, int force);

// The cycle over the driver's own hooks.
inline int scan_Device(int force) { return scan_DeviceWith(&scan_driver_hooks, force); }
