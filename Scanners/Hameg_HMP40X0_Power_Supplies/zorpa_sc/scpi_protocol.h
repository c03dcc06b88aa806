// The power supply's side of the scanner: the hooks that open, configure,
// scan and close a Hameg HMP4030 or HMP4040 through the instrument link.
//
// Analogue channels carry an output's measured voltage and current, its
// over-voltage protection level and its fuse delay; digital channels its
// output state, fuse state and fuse trip state. A channel is served when it
// is enabled and names an output the connected instrument has (its model is
// read from its identification at every opening of the link; an
// identification not understood counts as four outputs); each handler call
// selects the output of its first such channel afresh and again whenever
// the output changes from one channel to the next, and again whenever the
// link may have lost what the instrument was told (a new connection, a
// synchronisation): a query's second attempt selects its output first. An
// enabled channel that is not served, or whose Type names no quantity, is
// marked bad: it is never published with a value that was not read.
//
// Output handlers send only what changed since the kind's previous scan,
// unless the kind's configuration hook ran since: then every assigned
// output of the kind is written again. After each setting the instrument's
// error queue is read, and the setting counts as taken only when it and
// that reading went through in step, one after the other, with nothing lost
// between them (the link's generation). A setting the instrument refused
// leaves its channel bad, the kind's table carries the instrument's error
// number, and the same value is not sent again until it changes (or every
// output is written again). A setting not confirmed (its reading failed,
// and is never repeated, as it takes the entry it reads; or the link lost
// step before it) leaves its channel bad and fails the handler, so the
// device is initialised again and every output written anew. So does a
// line the instrument did not understand (an error from -100 to -199), and
// it leaves every channel of the kind bad: the setting, or the selection
// before it, may have gone to another output.
//
// Readings cannot be confirmed so without a line more for each query: a
// selection damaged on its way in before a query goes unnoticed.
//
// Failures return -1 with errno: the link's code, 13 for a reply that does
// not parse (or an error queue that could not be read in step),
// the instrument's error number (100 to 199) for a line it did not
// understand, 50 for counter inputs, which cannot be configured.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zorpa_sc/scanner_state.h"

// The lines sent to the instrument besides its quantities' queries and
// settings, which are the rows of kAnalogQuantities and kDigitalQuantities
// (zorpa_ex/hw_quantities.h). Every text ends with its line feed.
struct ScpiCommandTable {
  const char* mixed_mode;     // after connecting; no reply
  const char* identify;       // the identification, after mixed_mode
  const char* clear_status;   // empties the error queue, after identify
  const char* next_error;     // the oldest entry of the error queue
  const char* select_output;  // prefix of "INST OUT<n>\n"
};

extern const ScpiCommandTable scpi_commands;

// The instruments served, and how many outputs each has.
struct ScpiModel {
  const char* name;
  int outputs;
};

inline constexpr ScpiModel kScpiModels[] = {{"HMP4030", 3}, {"HMP4040", 4}};

// The highest output number any of them has: what an instrument whose
// identification is not understood is taken to have.
constexpr int scpi_MaxOutput() {
  int most = 0;
  for (const ScpiModel& m : kScpiModels) most = m.outputs > most ? m.outputs : most;
  return most;
}

// The outputs of the instrument an identification reply names: its second
// comma-separated field is the model; scpi_MaxOutput() when that is none
// of kScpiModels (or the reply is null).
int scpi_OutputsOf(const char* identification);

// The outputs of the instrument the link was last opened to.
int scpi_Outputs();

// true for a line that answers the identification query: the form
// "<maker>,<model>,<serial>,<firmware>", which no reading has.
bool scpi_IsIdentification(const char* line);

// Size of a query's reply buffer.
inline constexpr int kScpiReplySize = 100;

// A query's reply as the input handlers read it: its leading number, read
// as scanf's %f or %d reads it (leading white space, a sign), in the C
// locale. A float beyond the range of a float reads as infinite (a value
// the scan then marks bad), one too small as 0. 0, or -1 with errno 13
// when the reply holds no number (87 for a null argument).
int scpi_ParseFloatReply(const char* reply, float* value);
int scpi_ParseIntReply(const char* reply, int* value);

// Scan handlers (ScanHandler). The output handlers compare with the
// remembered arrays of scan_bindings[kKindAO] and [kKindDO].
int scpi_ReadAnalogInputs(const DeviceConfigArea* config, uint16_t count,
                          const ChannelConfig* channels, uint32_t* status, float* values);
int scpi_ReadDigitalInputs(const DeviceConfigArea* config, uint16_t count,
                           const ChannelConfig* channels, uint32_t* status, float* values);
int scpi_WriteAnalogOutputs(const DeviceConfigArea* config, uint16_t count,
                            const ChannelConfig* channels, uint32_t* status, float* values);
int scpi_WriteDigitalOutputs(const DeviceConfigArea* config, uint16_t count,
                             const ChannelConfig* channels, uint32_t* status, float* values);

// Does nothing and returns 0, as a scan handler or a configuration hook.
int scpi_NoAction(const DeviceConfigArea* config, uint16_t count, const ChannelConfig* channels,
                  uint32_t* status, float* values);
int scpi_NoAction(const DeviceConfigArea* config, uint16_t count, const ChannelConfig* channels);

// Configuration hooks (ConfigHandler): the next scan of the kind writes
// every assigned output; 0.
int scpi_ForceAnalogWrites(const DeviceConfigArea* config, uint16_t count,
                           const ChannelConfig* channels);
int scpi_ForceDigitalWrites(const DeviceConfigArea* config, uint16_t count,
                            const ChannelConfig* channels);
// Counter inputs: -1 with errno 50, always.
int scpi_NotSupported(const DeviceConfigArea* config, uint16_t count,
                      const ChannelConfig* channels);

// Starts one use of the socket library; 0, or -1 with errno.
int scpi_StartSockets(DeviceRecord* device);
// Opens the link with the device's connection settings, puts the
// instrument into mixed remote and front-panel operation, reads its
// identification, which names its model and brings the link into step, and
// empties its error queue; 0, or -1 with errno (the link is then closed).
int scpi_OpenDevice(DeviceRecord* device);
// 1.
int scpi_AfterInitialise();
// Closes the link and ends the use of the socket library; 0.
int scpi_CloseDevice();
