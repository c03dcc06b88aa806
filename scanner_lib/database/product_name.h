// The installed product (edition) of the runtime.
#pragma once

// The product name, never empty; computed at the first call.
const char* prod_GetProductName();
// The replication product name; computed at the first call.
const char* prod_GetReplicationProductName();
// 1 when SOFTWARE\Quenvald\<name> can be opened or created with query access.
int prod_KeyExists(const char* name);
