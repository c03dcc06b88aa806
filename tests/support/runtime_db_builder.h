// Lays out the runtime database as the runtime server does, from a small
// description, in the current object directory (a test's own, under
// IsolatedTest): qv_device, qv_datproc, qv_loggers, qv_errors and, per table
// code, qv_<code>, qv_<code>_conf and qv_<code>_event, each with its mutex,
// through the library's create operations. The views stay mapped in this
// process; other processes open them by name.
//
// A test's face of vtx-runtime's layout (tools/runtime/runtime_db.h): a
// failure adds a test failure with its reason.
#pragma once

#include <string>

#include "runtime/runtime_db.h"

namespace vtxtest {

using RtDevice = vtxrt::RtDevice;
using RtProcessor = vtxrt::RtProcessor;
using RtLogger = vtxrt::RtLogger;
using RtTable = vtxrt::RtTable;
using RtErrors = vtxrt::RtErrors;
using RuntimeDbDescription = vtxrt::RuntimeDbDescription;

class RuntimeDb {
 public:
  // Creates every segment; false, with a test failure added, on error.
  bool Build(const RuntimeDbDescription& desc);

  // The runtime adding records into the spare room after the start.
  bool AddProcessor(const RtProcessor& processor);
  bool AddDevice(const RtDevice& device);

  // The view of a segment this builder created, or null.
  void* segment(const std::string& name) const { return layout_.segment(name); }
  const RuntimeDbDescription& description() const { return layout_.description(); }

  static std::string DataName(const std::string& code) { return "qv_" + code; }
  static std::string ConfName(const std::string& code) { return "qv_" + code + "_conf"; }
  static std::string EventName(const std::string& code) { return "qv_" + code + "_event"; }

 private:
  bool check(bool ok) const;

  vtxrt::RuntimeDbLayout layout_;
};

}  // namespace vtxtest
