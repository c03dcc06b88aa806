// The demo device of scripts/run-demo: a site file and a configuration root
// with one HMP4040 reached by TCP, written as the configuration tool would
// write them.
#pragma once

#include <cstdint>
#include <string>

// Writes <dir>/demo.site and <dir>/config/ZORPA_1/ (config, saveconfig and
// the channel files ai, di, ao, do) for an instrument at host:port. The
// device has the AI channels OUT1_V (alarm from 10 V, held to 9.5 V), OUT1_I, OUT2_V and
// OUT1_OVP, the DI channels OUT1_ON, OUT1_FUSE and OUT1_TRIP, the AO
// channels OUT1_VSET, OUT1_ISET and OUT2_VSET, the DO channels OUT1_SW and
// OUT2_SW, ten statistics channels and a SYSER channel. 0, or -1 with
// *error.
int rt_MakeDemo(const std::string& dir, const std::string& host, uint16_t port, std::string* error);
