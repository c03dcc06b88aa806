/*
 * Builds byte images of the runtime's directories and tables in local memory and copies each into
 * a named shared-memory segment. Build keeps a copy of the description, then lays out devices,
 * processors, loggers, errors and the segments of each table, stopping at the first failure and
 * removing what it had recorded. The list of created segments is shared state: the device and
 * processor writers look there to choose between creating a segment and overwriting it.
 * AddProcessor and AddDevice rely on this, so they come after a successful Build.
 */
#include "runtime/runtime_db.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "database/db_directory.h"
#include "database/shm_segment.h"

namespace vtxrt {

namespace {

using Image = std::vector<uint8_t>;

// Copies at most width bytes and writes no terminator. Shorter text ends in NULs only because the
// images start out zeroed, and text that fills the width has none.
void put_text(Image& img, size_t off, const std::string& text, size_t width) {
  std::memcpy(img.data() + off, text.data(), std::min(text.size(), width));
}

// T fixes how many bytes are written, so callers name it explicitly. memcpy lets the offset be
// unaligned; nothing checks bounds, so the image must already be large enough.
template <typename T>
void put(Image& img, size_t off, T value) {
  std::memcpy(img.data() + off, &value, sizeof value);
}

void put_device(Image& img, size_t off, const RtDevice& d) {
  put_text(img, off + offsetof(DeviceRecord, driver_name), d.driver, 9);
  put_text(img, off + offsetof(DeviceRecord, print_name), d.print_name, 25);
  put<uint16_t>(img, off + offsetof(DeviceRecord, device_number), d.number);
  put_text(img, off + offsetof(DeviceRecord, directory_name), d.directory, 12);
  // Codes lie two bytes apart with no separator: codes[3] goes to table_codes + 6. An empty code
  // leaves its two bytes zero, so the later ones keep their positions.
  for (size_t k = 0; k < d.codes.size(); ++k)
    put_text(img, off + offsetof(DeviceRecord, table_codes) + 2 * k, d.codes[k], 2);
  if (!d.config_area.empty())
    std::memcpy(img.data() + off + offsetof(DeviceRecord, config_area), d.config_area.data(),
                std::min(d.config_area.size(), kDeviceConfigAreaSize));
  put<uint32_t>(img, off + offsetof(DeviceRecord, scanner_pid), d.scanner_pid);
}

void put_processor(Image& img, size_t off, const RtProcessor& p) {
  put_text(img, off + offsetof(ProcessorRecord, name), p.name, 9);
  put_text(img, off + offsetof(ProcessorRecord, print_name), p.print_name, 25);
  put_text(img, off + offsetof(ProcessorRecord, table_code), p.code, 2);
  put<int8_t>(img, off + offsetof(ProcessorRecord, kind), p.kind);
  put<uint8_t>(img, off + offsetof(ProcessorRecord, running), p.running);
  put<uint8_t>(img, off + offsetof(ProcessorRecord, keep_history), p.keep_history);
  put<uint32_t>(img, off + offsetof(ProcessorRecord, pid), p.pid);
}

// Why a create operation failed, for the message.
std::string reason(int code) {
  if (code == 112) return "no room left in the object directory (error 112)";
  return "error " + std::to_string(code);
}

}  // namespace

// Returns false so that a caller can record the reason and leave in one statement. It replaces any
// earlier reason.
bool RuntimeDbLayout::fail(const std::string& why) {
  error_ = why;
  return false;
}

bool RuntimeDbLayout::create(const std::string& name, uint32_t data_length, const Image& data) {
  void* seg = shm_CreateDatabase(name.c_str(), data_length);
  if (seg == nullptr) {
    return fail("cannot create " + name + ": " + reason(errno));
  }
  // An image can be empty, as the configuration of a table with no channels is; there is then
  // nothing to copy.
  if (!data.empty() &&
      shm_WriteData(seg, data.data(), static_cast<uint32_t>(data.size()), 0) != 0) {
    return fail("cannot fill " + name + ": error " + std::to_string(errno));
  }
  segments_.emplace_back(name, seg);
  return true;
}

void* RuntimeDbLayout::segment(const std::string& name) const {
  for (const auto& [n, seg] : segments_)
    if (n == name) return seg;
  return nullptr;
}

// Serves both Build and AddDevice, and writes the whole image each time. The sixth codes start
// right after the last used record, so they move when a device is added: with R-byte records, two
// devices and one spare, they start at 4 + 2R, and after the addition at 4 + 3R.
bool RuntimeDbLayout::write_devices() {
  const size_t n = desc_.devices.size();
  const bool sixth = desc_.device_sixth_codes;
  // The older directory has no room to grow: spare records would read as
  // the trailing codes.
  const size_t capacity = sixth ? n + desc_.spare_devices : n;
  const size_t per = sizeof(DeviceRecord) + (sixth ? 2 : 0);
  Image img(4 + per * capacity, 0);
  put<uint32_t>(img, 0, static_cast<uint32_t>(n));
  for (size_t i = 0; i < n; ++i) {
    put_device(img, 4 + sizeof(DeviceRecord) * i, desc_.devices[i]);
    if (sixth) put_text(img, 4 + sizeof(DeviceRecord) * n + 2 * i, desc_.devices[i].sixth_code, 2);
  }
  if (void* seg = segment(kDbDeviceSegment)) {
    // An added device uses up one spare, so the capacity, and with it the image size, stays as it
    // was at creation.
    if (img.size() > static_cast<size_t>(shm_GetDataLength(seg))) {
      return fail("no room for another device");
    }
    if (shm_WriteData(seg, img.data(), static_cast<uint32_t>(img.size()), 0) != 0)
      return fail("cannot write qv_device: error " + std::to_string(errno));
    return true;
  }
  return create(kDbDeviceSegment, static_cast<uint32_t>(img.size()), img);
}

// The count covers only the processors in use; spare records follow them as zeros. As with
// devices, an existing segment is overwritten and a missing one created.
bool RuntimeDbLayout::write_processors() {
  const size_t n = desc_.processors.size();
  Image img(4 + sizeof(ProcessorRecord) * (n + desc_.spare_processors), 0);
  put<uint32_t>(img, 0, static_cast<uint32_t>(n));
  for (size_t i = 0; i < n; ++i)
    put_processor(img, 4 + sizeof(ProcessorRecord) * i, desc_.processors[i]);
  if (void* seg = segment(kDbProcessorSegment)) {
    if (img.size() > static_cast<size_t>(shm_GetDataLength(seg))) {
      return fail("no room for another processor");
    }
    if (shm_WriteData(seg, img.data(), static_cast<uint32_t>(img.size()), 0) != 0)
      return fail("cannot write qv_datproc: error " + std::to_string(errno));
    return true;
  }
  return create(kDbProcessorSegment, static_cast<uint32_t>(img.size()), img);
}

bool RuntimeDbLayout::Build(const RuntimeDbDescription& desc) {
  desc_ = desc;
  error_.clear();
  if (build()) return true;
  // Nothing of a layout that failed half-way is left for others to find.
  size_t removed = 0;
  // Counts the successful removals so that the message can tell a full cleanup from a partial one:
  // with five made and three removed it reports 2 of the 5. The first failure's reason stays in
  // front.
  for (const auto& [name, seg] : segments_) removed += shm_RemoveDatabase(name.c_str()) == 0 ? 1 : 0;
  const size_t made = segments_.size();
  if (made != 0 && removed == made)
    error_ += "; the " + std::to_string(made) + " segments laid out before were removed";
  else if (made != 0)
    error_ += "; " + std::to_string(made - removed) + " of the " + std::to_string(made) +
              " segments laid out before could not be removed";
  segments_.clear();
  return false;
}

bool RuntimeDbLayout::build() {
  const RuntimeDbDescription& desc = desc_;
  if (!desc.without_devices && !write_devices()) return false;
  if (!desc.without_processors && !write_processors()) return false;

  // Spare loggers count here because the event bitmaps below are sized from this number too, even
  // when the logger directory itself is left out.
  const size_t loggers = desc.loggers.size() + desc.spare_loggers;
  if (!desc.without_loggers) {
    Image img(4 + sizeof(LoggerRecord) * loggers, 0);
    put<uint32_t>(img, 0, static_cast<uint32_t>(desc.loggers.size()));
    for (size_t i = 0; i < desc.loggers.size(); ++i) {
      const size_t off = 4 + sizeof(LoggerRecord) * i;
      put<uint8_t>(img, off + offsetof(LoggerRecord, enabled), desc.loggers[i].enabled);
      put<uint32_t>(img, off + offsetof(LoggerRecord, pid), desc.loggers[i].pid);
      // One byte less than the field, so a long name is cut and still ends in a NUL.
      put_text(img, off + offsetof(LoggerRecord, name), desc.loggers[i].name,
               sizeof(LoggerRecord::name) - 1);
    }
    if (!create(kDbLoggerSegment, static_cast<uint32_t>(img.size()), img)) return false;
  }

  if (!desc.without_errors) {
    const uint32_t m = desc.errors.entries;
    const uint32_t length =
        desc.errors.legacy_only
            ? static_cast<uint32_t>(kSysErrorLegacyEntrySize) * m
            : 4 + static_cast<uint32_t>(kSysErrorLegacyEntrySize + kSysErrorEntrySize) * m;
    Image img(length, 0);
    // With no entries the older form has length zero, and writing the count would run past the
    // empty image.
    if (length >= 4) put<uint32_t>(img, 0, m);
    if (!create(kDbErrorSegment, length, img)) return false;
  }

  for (const RtTable& t : desc.tables) {
    const uint32_t n = t.channels;
    if (t.code.empty() || t.code.size() > 2 || t.bytes_per_channel < 8) {
      return fail("bad table description " + t.code);
    }
    // The table header comes first, then bytes_per_channel for each channel, then the optional
    // channel records. Ten channels of 8 bytes take 80 bytes after the header, before any records.
    Image data(sizeof(ValueTable) + size_t{t.bytes_per_channel} * n +
                   (t.channel_records ? kDbChannelRecordSize * n : 0),
               0);
    put_text(data, offsetof(ValueTable, table_code), t.code, 2);
    put<uint16_t>(data, offsetof(ValueTable, bytes_per_channel), t.bytes_per_channel);
    put<uint16_t>(data, offsetof(ValueTable, channel_count), t.channels);
    if (!create(DataName(t.code), static_cast<uint32_t>(data.size()), data)) return false;

    Image conf(kDbChannelConfigSize * n, 0);
    // Configurations beyond the channel count are ignored; channels without one keep zeros.
    for (size_t i = 0; i < t.configs.size() && i < n; ++i)
      std::memcpy(conf.data() + kDbChannelConfigSize * i, t.configs[i].data(),
                  kDbChannelConfigSize);
    if (!create(ConfName(t.code), static_cast<uint32_t>(conf.size()), conf)) return false;

    // Bitmap b starts at b x (N >> 3); the last N mod 8 channels of a bitmap
    // fall into the next one's first byte, hence the extra byte.
    const size_t stride = n >> 3;
    Image event((1 + loggers) * stride + 1, 0);
    // With 12 channels and one logger, stride is 1 and the image has 3 bytes. Bitmap 1, channel 10
    // lands in byte 1 + 1 = 2, the extra one, as 0x80 >> 2 = 0x20.
    for (const auto& [bitmap, channel] : t.event_marks) {
      const size_t byte = bitmap * stride + (channel >> 3);
      if (byte >= event.size()) {
        return fail("event mark outside the bitmaps of " + t.code);
      }
      // Channel 0 is the highest bit. OR keeps marks already set in the byte, so a repeated mark
      // changes nothing.
      event[byte] = static_cast<uint8_t>(event[byte] | (0x80u >> (channel & 7)));
    }
    if (!create(EventName(t.code), static_cast<uint32_t>(event.size()), event)) return false;
  }
  return true;
}

// Moves one record from spare to used, then rewrites the directory from the description, not from
// what the segment holds. With three processors and two spare, the image stays at five records.
bool RuntimeDbLayout::AddProcessor(const RtProcessor& processor) {
  if (desc_.spare_processors == 0) {
    return fail("no spare processor room");
  }
  desc_.processors.push_back(processor);
  --desc_.spare_processors;
  void* seg = segment(kDbProcessorSegment);
  // The segment is null when the description left this directory out; testing that first keeps
  // null from shm_Lock.
  if (seg == nullptr || shm_Lock(seg) != 0) return fail("cannot lock qv_datproc");
  const bool ok = write_processors();
  shm_Unlock(seg);
  return ok;
}

// Needs the layout with sixth codes, since the older one is created without spare records. The
// lock is held over the whole rewrite because the count, the records and the trailing codes change
// together.
bool RuntimeDbLayout::AddDevice(const RtDevice& device) {
  if (desc_.spare_devices == 0 || !desc_.device_sixth_codes) {
    return fail("no spare device room");
  }
  desc_.devices.push_back(device);
  --desc_.spare_devices;
  void* seg = segment(kDbDeviceSegment);
  if (seg == nullptr || shm_Lock(seg) != 0) return fail("cannot lock qv_device");
  const bool ok = write_devices();
  shm_Unlock(seg);
  return ok;
}

}  // namespace vtxrt
