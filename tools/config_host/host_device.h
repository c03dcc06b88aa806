// A device directory as the configuration tool holds it while an entry
// point of the dialog plug-in runs: the tool's device record built from the
// "config" file, the channel records of each kind from its channel file,
// and afterwards what the entry point changed, shown field by field and
// written back in place.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/channel_config.h"
#include "zorpa_cf/zorpa_cf.h"

class HostDevice {
 public:
  HostDevice();
  ~HostDevice();
  HostDevice(const HostDevice&) = delete;
  HostDevice& operator=(const HostDevice&) = delete;

  // Reads dir's "config" (the AutoEnable byte and the configuration area,
  // perhaps shorter) and the channel files that are there. The device text
  // is the directory's name. false with *error.
  bool Load(const std::string& dir, std::string* error);

  HostDeviceRecord* record() { return record_.get(); }
  // The kind's records (empty when the directory has no file of it).
  std::vector<ChannelConfig>& channels(int kind) { return kinds_[kind].records; }

  // What differs from the files, one line per field: "config ComPort:
  // "COM1" -> "COM3"", "ai 2 (OUT1_I) Analogue.Channel: "1" -> "3"". Field
  // names come from the directory's description library; without it, or
  // for bytes no field shows, the bytes in hexadecimal.
  std::vector<std::string> Changes() const;

  // Writes the changed bytes, and only those, back where they were read
  // from; a line per file written. false with *error.
  bool WriteBack(std::vector<std::string>* written, std::string* error);

 private:
  struct Kind {
    std::string file;  // "" when the directory has none
    std::vector<ChannelConfig> records;
    std::vector<ChannelConfig> stored;
  };

  std::string dir_;
  std::unique_ptr<HostDeviceRecord> record_;
  DeviceConfigArea stored_area_{};
  std::array<Kind, kHostKinds> kinds_;
};

// The channel kind of a short name ("ai" ... "dc"), or -1.
int host_KindOfName(const std::string& name);
