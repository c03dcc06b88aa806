// The structure descriptions of the channel configuration record's two
// views, through which the record converts to and from text and XML, and
// the channel group titles. The record's layout is the database layer's
// (database/channel_config_layout.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "database/channel_config_layout.h"
#include "structs/structs.h"

// The structure descriptions of the two views (216 bytes, 41 and 19
// fields). Their field names and order are the element names and order of
// the channel XML files and schemas; the last field (Analogue, Digital) is
// the hardware area as fixed data.
extern const structs_type ChannelConfigAnalog;
extern const structs_type ChannelConfigDigital;

// The description for a Type byte.
const structs_type* chan_ViewType(uint8_t type);

// A view description whose hardware field has the description library's
// description for one record. Build one per conversion: it refers to the
// library's description, valid only while the library stays loaded.
struct ChannelViewType {
  structs_type type;
  structs_field fields[42];
};

// Fills `out` with the view of the Type byte whose hardware field has the
// description hw (NULL: the default fixed data) and returns &out->type.
const structs_type* chan_MakeViewType(ChannelViewType* out, uint8_t type, const structs_type* hw);

// The group title of a channel kind (0 "ANALOG INPUTS" ... 5 and 6
// "DIAGNOSTICS"); "" for a kind outside 0 to 6.
const char* chan_GetGroupName(int kind);
