// The demo device of scripts/run-demo: a site file and a configuration root
// with one HMP4040 reached by TCP or on a serial port, written as the
// configuration tool would write them.
#pragma once

#include <cstdint>
#include <string>

// Where the demo's instrument is.
struct RtDemoInstrument {
  bool serial = false;
  std::string host;  // TCP: a dotted IPv4 address
  uint16_t port = 0;
  std::string device;  // serial: the device, such as /dev/ttyUSB0
  uint32_t baud = 9600;
};

// Reads HOST:PORT as the scanner takes it: a dotted IPv4 address (it looks
// no names up) and a port from 1 to 65535. 0, or -1 with the wrong part
// named in *error.
int rt_ParseInstrument(const std::string& text, std::string* host, uint16_t* port,
                       std::string* error);

// Writes <dir>/demo.site and <dir>/config/ZORPA_1/ (config, saveconfig and
// the channel files ai, di, ao, do). `dir` must be new or empty; with
// `force` the demo's own files in it are replaced and nothing else is
// touched. A serial device gets a COM name in the registry's SERIALCOMM key
// (the one that maps it already, else the first COMn no value uses);
// *com_name tells which. The device has the AI channels OUT1_V (alarm from
// 10 V, held to 9.5 V), OUT1_I, OUT2_V and OUT1_OVP, the DI channels
// OUT1_ON, OUT1_FUSE and OUT1_TRIP, the AO channels OUT1_VSET, OUT1_ISET
// and OUT2_VSET, the DO channels OUT1_SW and OUT2_SW, ten statistics
// channels and a SYSER channel; its outputs are retained (saved and
// restored by tag). 0, or -1 with *error; on an error nothing this call
// wrote is left.
int rt_MakeDemo(const std::string& dir, const RtDemoInstrument& instrument, bool force,
                std::string* com_name, std::string* error);
