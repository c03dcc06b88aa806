/*
 * Reads the whole file into memory and walks the section headers of a 64-bit ELF image to its
 * dynamic symbols. Names go into a set, so a symbol present in several versions counts once. A
 * file that is too short or of another class gives an empty set.
 */
#include "support/elf_symbols.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace vtxtest {

std::set<std::string> ExportedSymbols(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> file((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
  std::set<std::string> names;
  Elf64_Ehdr eh;
  if (file.size() < sizeof eh) return names;
  std::memcpy(&eh, file.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64)
    return names;
  auto section = [&](size_t i, Elf64_Shdr* out) {
    const size_t at = eh.e_shoff + i * sizeof(Elf64_Shdr);
    if (i >= eh.e_shnum || at + sizeof(Elf64_Shdr) > file.size()) return false;
    std::memcpy(out, file.data() + at, sizeof *out);
    return out->sh_offset + out->sh_size <= file.size();
  };
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh, strtab;
    // A symbol table's sh_link is the index of its string table, into which st_name is an offset.
    if (!section(i, &sh) || sh.sh_type != SHT_DYNSYM || !section(sh.sh_link, &strtab)) continue;
    for (size_t off = 0; off + sizeof(Elf64_Sym) <= sh.sh_size; off += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      std::memcpy(&sym, file.data() + sh.sh_offset + off, sizeof sym);
      const int bind = ELF64_ST_BIND(sym.st_info);
      if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK) ||
          ELF64_ST_VISIBILITY(sym.st_other) != STV_DEFAULT || sym.st_name >= strtab.sh_size)
        continue;
      const char* name = file.data() + strtab.sh_offset + sym.st_name;
      // strnlen ends the name at the end of the string table if no NUL comes first.
      names.insert(std::string(name, strnlen(name, strtab.sh_size - sym.st_name)));
    }
  }
  return names;
}

}  // namespace vtxtest
