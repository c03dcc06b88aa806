/*
 * Forwards each build step to the layout object and turns a false result into a non-fatal test
 * failure that carries the layout's error text.
 */
#include "support/runtime_db_builder.h"

#include <gtest/gtest.h>

namespace vtxtest {

bool RuntimeDb::check(bool ok) const {
  if (!ok) ADD_FAILURE() << layout_.error();
  return ok;
}

bool RuntimeDb::Build(const RuntimeDbDescription& desc) { return check(layout_.Build(desc)); }

bool RuntimeDb::AddProcessor(const RtProcessor& processor) {
  return check(layout_.AddProcessor(processor));
}

bool RuntimeDb::AddDevice(const RtDevice& device) { return check(layout_.AddDevice(device)); }

}  // namespace vtxtest
