/*
 * Carries one reply across mailslots as a run of pieces, with the writer stopping after each piece
 * until the reader has answered it. The first piece opens with the total length, and both sides
 * count up to that total, so no end marker is sent. A reply of 10000 bytes travels as 4089, 4093
 * and 1818 data bytes and costs three acknowledgements.
 */
#include "runtime_client/rts_chunked.h"

#include <cstring>

#include "platform/os_error.h"
#include "platform/os_event.h"
#include "platform/os_mailslot.h"
#include "platform/os_process.h"

namespace {

constexpr uint32_t kPollMs = 10;
constexpr char kAck = ' ';

// Closes its handles when the read ends, keeping the failure's code.
struct Handles {
  int reply = -1;
  int ack = -1;
  ~Handles() {
    OsErrorKeeper keep;
    if (reply >= 0) os_CloseHandle(reply);
    if (ack >= 0) os_CloseHandle(ack);
  }
};

bool acknowledge(int ack) {
  const int n = os_WriteMailslot(ack, &kAck, 1);
  if (n == 1) return true;
  // A write that reports no failure but took no byte leaves no code behind, so one is set here; a
  // negative result keeps the code of the write itself.
  if (n >= 0) os_SetError(oserr::kIoDevice);
  return false;
}

uint32_t load_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool read_ack(int ack) {
  char byte = 0;
  uint32_t n = 0;
  if (os_ReadMailslot(ack, &byte, 1, &n, -1) != 0) return false;
  // Only the number of bytes counts as the acknowledgement; the byte's value is not compared with
  // kAck.
  if (n != 1) {
    os_SetError(oserr::kIoDevice);
    return false;
  }
  return true;
}

}  // namespace

std::string rts_MailslotName(const char* name) {
  return std::string("\\\\.\\mailslot\\") + (name != nullptr ? name : "");
}

int rts_ReadChunkedReply(int mailslot, void* reply, uint32_t size, uint32_t* reply_length) {
  Handles h;
  // The handle is taken over before anything can fail, so each return below closes it.
  h.reply = mailslot;
  if (reply_length != nullptr) *reply_length = 0;
  h.ack = os_OpenMailslot(rts_MailslotName(kRtsAckMailslot).c_str());
  if (h.ack < 0) return 0;

  uint8_t first[kRtsChunkSize];
  uint32_t got = 0;
  if (os_ReadMailslot(h.reply, first, sizeof first, &got, -1) != 0) return 0;
  if (got < 4) return os_Fail(oserr::kIoDevice, 0);
  if (!acknowledge(h.ack)) return 0;
  const uint32_t total = load_le32(first);
  // The reply must fit the caller's buffer, and no piece may pass the total.
  if (total > size || got - 4 > total) return os_Fail(oserr::kMoreData, 0);
  auto* out = static_cast<uint8_t*>(reply);
  // The two tests above give got - 4 <= total <= size, so this copy stays inside the caller's
  // buffer.
  if (got > 4) std::memcpy(out, first + 4, got - 4);
  uint32_t length = got - 4;
  while (length < total) {
    uint32_t next = kOsMailslotNoMessage;
    for (;;) {
      if (os_GetMailslotInfo(h.reply, nullptr, &next, nullptr, nullptr) != 0) return 0;
      if (next != kOsMailslotNoMessage) break;
      // A plain sleep: the process's wake-up wait belongs to its main loop.
      os_Sleep(kPollMs);
    }
    // The loop condition keeps total above length, so the subtraction cannot wrap. With 8182 of
    // 10000 bytes read, a waiting message of more than 1818 is refused before it is read.
    if (next > total - length) return os_Fail(oserr::kMoreData, 0);
    if (os_ReadMailslot(h.reply, out + length, next, &got, -1) != 0) return 0;
    if (!acknowledge(h.ack)) return 0;
    length += got;
  }
  if (reply_length != nullptr) *reply_length = length;
  return 1;
}

int rts_WriteChunkedReply(int out, int ack, const void* data, uint32_t length, uint32_t* sent) {
  if (sent != nullptr) *sent = 0;
  if (data == nullptr && length != 0) return os_Fail(oserr::kInvalidParameter, 0);
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint8_t first[kRtsChunkSize];
  // Lowest byte first, matching load_le32: 10000 is 0x2710 and goes out as 10 27 00 00.
  for (int i = 0; i < 4; ++i) first[i] = static_cast<uint8_t>(length >> (8 * i));
  const uint32_t head = length < kRtsFirstChunkData ? length : kRtsFirstChunkData;
  if (head != 0) std::memcpy(first + 4, bytes, head);
  if (os_WriteMailslot(out, first, head + 4) != static_cast<int>(head + 4)) return 0;
  if (!read_ack(ack)) return 0;
  uint32_t done = head;
  // Counted only after the acknowledgement, so after a failure *sent leaves out the piece that was
  // written but not answered.
  if (sent != nullptr) *sent = done;
  while (done < length) {
    const uint32_t piece = length - done < kRtsChunkSize ? length - done : kRtsChunkSize;
    if (os_WriteMailslot(out, bytes + done, piece) != static_cast<int>(piece)) return 0;
    if (!read_ack(ack)) return 0;
    done += piece;
    if (sent != nullptr) *sent = done;
  }
  os_CloseHandle(out);
  return 1;
}
