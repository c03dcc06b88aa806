// Writing output values into a value table of the runtime database, with
// the evaluation the table's write mode asks for, and raw reads of its
// value words.
//
// A table of write mode 1 is evaluated here, by the writer: limits,
// warnings, alarms, events and significant changes, with the records and
// counts sent through one alarm batch per write. For any other mode the
// owner evaluates: the value store stores and wakes the owner with 305.
// Not the scanner's scan-cycle rules (zorpa_sc/scan_cycle.cpp), on purpose:
// a write has only the value stored before it, a scan the scan before.
//
// Channels are 1-based, first to last inclusive. A table is written only
// when it is well formed: 8 bytes per channel, its data holding the header's
// channel count, and a configuration record for every channel. All return 0,
// or -1 with nothing written (range refusals leave errno as it was).
#pragma once

#include <cstdint>

// Digital outputs: bit 0 of each word is the new state. Force evaluates and
// writes channels even when unchanged or bad; lock takes the table's lock
// around the write.
int val_WriteDigitalOutputs(int force, int lock, const char* code, int first, int last,
                            const uint32_t* values, const char* computer, const char* user);
int val_WriteDigital(const char* code, int first, int last, const uint32_t* values);
int val_WriteDigitalAs(const char* code, int first, int last, const uint32_t* values,
                       const char* computer, const char* user);
int val_ForceDigital(const char* code, int first, int last, const uint32_t* values);
int val_WriteDigitalNoLock(const char* code, int first, int last, const uint32_t* values);

// Analogue outputs: one float per channel.
int val_WriteAnalogOutputs(int force, int lock, const char* code, int first, int last,
                           const float* values, const char* computer, const char* user);
int val_WriteAnalog(const char* code, int first, int last, const float* values);
int val_WriteAnalogAs(const char* code, int first, int last, const float* values,
                      const char* computer, const char* user);
int val_ForceAnalog(const char* code, int first, int last, const float* values);
int val_WriteAnalogNoLock(const char* code, int first, int last, const float* values);

// The older analogue write: always locked, never forced, no unchanged test;
// the owner of a table it does not evaluate is not woken.
int val_PutAnalogValues(const char* code, int first, int last, const float* values);

// Copies the value words of channels first to last, unchanged, into out.
int val_GetRawValues(const char* code, int first, int last, uint32_t* out);

// When set, the signal that ends an evaluated write passes over this
// process's own slots and subscriptions.
void val_SetDigitalNotifyOthers(int flag);
void val_SetAnalogNotifyOthers(int flag);
