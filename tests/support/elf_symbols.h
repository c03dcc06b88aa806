// What a shared object exports, read from its file.
#pragma once

#include <set>
#include <string>

namespace vtxtest {

// The defined symbols a shared object exports (.dynsym, default
// visibility, global or weak binding). Empty when the file is not ELF.
std::set<std::string> ExportedSymbols(const std::string& path);

}  // namespace vtxtest
