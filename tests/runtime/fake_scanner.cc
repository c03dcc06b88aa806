// A scanner stand-in for vtx-runtime's tests: finds its device record by the
// number it is given, enters its process id, running and ready flags, and
// then, by RT_FAKE_MODE, serves wake-up codes until the stop code ("serve",
// counting scan requests into its device record's last-scan field) or dies
// at once ("crash"). It writes what it saw of its environment into
// RT_FAKE_REPORT when that is set.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "database/db_directory.h"
#include "database/wake_mailslot.h"
#include "platform/os_process.h"

namespace {

std::atomic<int> g_scans{0};
std::atomic<bool> g_stop{false};

int OnWake(int32_t code) {
  if (code == kWakeScan) ++g_scans;
  if (code == kWakeStop) g_stop = true;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 3;
  const long number = std::strtol(argv[1], nullptr, 10);
  if (db_OpenDevices() != 0) return 4;
  DeviceRecord* rec = nullptr;
  for (uint32_t i = 0; i < db_DeviceCount(); ++i)
    if (db_GetDevice(i)->device_number == number) rec = db_GetDevice(i);
  if (rec == nullptr) return 5;
  if (const char* report = std::getenv("RT_FAKE_REPORT"); report != nullptr) {
    if (FILE* f = std::fopen(report, "w")) {
      for (const char* name : {"VTX_CURRENT_CONFIG", "VTXOS_OBJECT_DIR", "VTX_SAVED_VALUES"}) {
        const char* value = std::getenv(name);
        std::fprintf(f, "%s\n", value != nullptr ? value : "");
      }
      std::fclose(f);
    }
  }
  if (wake_Install(OnWake) == nullptr && errno != 0) return 6;
  rec->scanner_pid = os_GetCurrentProcessId();
  rec->running = 1;
  rec->ready = 1;
  const char* mode = std::getenv("RT_FAKE_MODE");
  if (mode != nullptr && std::strcmp(mode, "crash") == 0) std::abort();
  while (!g_stop) {
    wake_WaitTicks(0);
    rec->scan_duration_ms = g_scans;
  }
  rec->running = 0;
  wake_Uninstall();
  return 0;
}
