// Lays out the runtime database as the runtime server does, from a small
// description, in the current object directory: qv_device, qv_datproc,
// qv_loggers, qv_errors and, per table code, qv_<code>, qv_<code>_conf and
// qv_<code>_event, each with its mutex, through the library's create
// operations. The views stay mapped in this process; other processes open
// them by name.
//
// Used by vtx-runtime and, through tests/support/runtime_db_builder.h, by
// the tests that play the runtime.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vtxrt {

struct RtDevice {
  std::string driver = "ZORPA";  // 9 bytes, NUL-padded
  std::string print_name;        // 25
  uint16_t number = 1;
  std::string directory;               // 12
  std::array<std::string, 5> codes{};  // AI, DI, AO, DO, CI; "" for none
  std::string sixth_code;              // the trailing diagnostics code; "" for none
  uint32_t scanner_pid = 0;
  std::vector<uint8_t> config_area;  // up to 704 bytes
};

struct RtProcessor {
  std::string name;  // 9 bytes
  std::string print_name;
  std::string code;
  int8_t kind = 0;
  uint8_t running = 1;
  uint8_t keep_history = 0;
  uint32_t pid = 0;
};

struct RtLogger {
  std::string name;
  uint8_t enabled = 1;
  uint32_t pid = 0;
};

struct RtTable {
  std::string code;
  uint16_t channels = 0;
  uint16_t bytes_per_channel = 8;
  bool channel_records = false;  // the runtime's 264-byte records per channel
  // Marked bits of the event bitmaps: (bitmap, channel); bitmap 0 feeds
  // DERIVED, bitmap 1 + i logger i.
  std::vector<std::pair<uint32_t, uint32_t>> event_marks;
  // Channel configuration records to start with (the rest stay zero).
  std::vector<std::array<uint8_t, 216>> configs;
};

struct RtErrors {
  uint32_t entries = 0;
  bool legacy_only = false;  // the older table: data length 57 x entries
};

struct RuntimeDbDescription {
  std::vector<RtDevice> devices;
  bool device_sixth_codes = true;  // false: the older qv_device without them
  std::vector<RtProcessor> processors;
  std::vector<RtLogger> loggers;
  RtErrors errors;
  std::vector<RtTable> tables;
  // Room in the directories for records the runtime adds later.
  uint32_t spare_devices = 0;
  uint32_t spare_processors = 0;
  uint32_t spare_loggers = 0;
  // Directories to leave out entirely.
  bool without_devices = false;
  bool without_processors = false;
  bool without_loggers = false;
  bool without_errors = false;
};

class RuntimeDbLayout {
 public:
  // Creates every segment; false, with the reason in error(), on failure,
  // and then the segments created before it are removed again.
  bool Build(const RuntimeDbDescription& desc);

  // The runtime adding records into the spare room after the start.
  bool AddProcessor(const RtProcessor& processor);
  bool AddDevice(const RtDevice& device);

  // The view of a segment this layout created, or null.
  void* segment(const std::string& name) const;
  // Every segment created, in the order of creation.
  const std::vector<std::pair<std::string, void*>>& segments() const { return segments_; }
  const RuntimeDbDescription& description() const { return desc_; }
  const std::string& error() const { return error_; }

  static std::string DataName(const std::string& code) { return "qv_" + code; }
  static std::string ConfName(const std::string& code) { return "qv_" + code + "_conf"; }
  static std::string EventName(const std::string& code) { return "qv_" + code + "_event"; }

 private:
  bool build();
  bool fail(const std::string& why);
  bool create(const std::string& name, uint32_t data_length, const std::vector<uint8_t>& data);
  bool write_devices();
  bool write_processors();

  RuntimeDbDescription desc_;
  std::vector<std::pair<std::string, void*>> segments_;
  std::string error_;
};

}  // namespace vtxrt
