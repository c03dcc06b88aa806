#include "runtime_client/rts_listing.h"

#include "runtime_client/rts_reply.h"

void rts_ReadRange(const char* field, char* prefix, uint16_t* count) {
  prefix[0] = prefix[1] = '\0';
  *count = 0;
  if (field == nullptr || field[0] == '\0') return;
  const char* colon = std::strchr(field, ':');
  if (colon == nullptr) return;
  const size_t before = static_cast<size_t>(colon - field);
  std::memcpy(prefix, field, before < 2 ? before : 2);
  *count = static_cast<uint16_t>(rts_FieldNumber(colon + 1));
}
