/*
 * Loads a whole file into memory and collects its dynamic symbols and needed libraries by way of
 * the section headers. The ELF header and the extent of the section table are checked first; then
 * each dynamic section is walked together with the string table it links to. Reads go through a
 * bounds-checked image, and the first damage found records one test failure and ends the walk,
 * returning what was gathered so far.
 */
#include "elf_symbols.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace {

// An ELF image with every read checked against its size.
class Image {
 public:
  explicit Image(std::vector<char> bytes) : bytes_(std::move(bytes)) {}

  bool holds(std::uint64_t offset, std::uint64_t size) const {
    // Subtracting avoids the overflow that offset + size could have. With 100 bytes, offset 90 and
    // size 20, the test is 20 <= 10, which fails; the first comparison keeps the subtraction from
    // wrapping.
    return offset <= bytes_.size() && size <= bytes_.size() - offset;
  }
  template <typename T>
  bool read(std::uint64_t offset, T &out) const {
    if (!holds(offset, sizeof out)) return false;
    // Copied rather than cast, because an offset taken from the file may not be aligned for T.
    std::memcpy(&out, bytes_.data() + offset, sizeof out);
    return true;
  }
  // The text at `offset` in a string table, which must end inside it.
  bool text(const Elf64_Shdr &table, std::uint64_t offset, std::string &out) const {
    if (!holds(table.sh_offset, table.sh_size) || offset >= table.sh_size) return false;
    const char *start = bytes_.data() + table.sh_offset + offset;
    const std::size_t room = table.sh_size - offset;
    const std::size_t length = strnlen(start, room);
    // No terminator was found within the table, so the name would run on into whatever follows.
    if (length == room) return false;
    out.assign(start, length);
    return true;
  }

 private:
  std::vector<char> bytes_;
};

// Each reader fails the test at the first damage and says so with false.
bool read_symbols(const Image &image, const Elf64_Shdr &s, const Elf64_Shdr &strtab,
                  DynamicSymbols &out, const std::string &file) {
  // Entry 0 is the null symbol.
  for (std::uint64_t off = sizeof(Elf64_Sym); off + sizeof(Elf64_Sym) <= s.sh_size;
       off += sizeof(Elf64_Sym)) {
    Elf64_Sym sym;
    std::string name;
    if (!image.read(s.sh_offset + off, sym) || !image.text(strtab, sym.st_name, name)) {
      ADD_FAILURE() << file << ": symbol " << off / sizeof(Elf64_Sym) << " lies outside the file";
      return false;
    }
    // Undefined symbols are taken whatever their binding; the visibility and binding tests apply
    // to definitions.
    if (sym.st_shndx == SHN_UNDEF) {
      out.undefined.insert(name);
    } else if (ELF64_ST_VISIBILITY(sym.st_other) == STV_DEFAULT &&
               ELF64_ST_BIND(sym.st_info) != STB_LOCAL) {
      out.defined.insert(name);
    }
  }
  return true;
}

bool read_needed(const Image &image, const Elf64_Shdr &s, const Elf64_Shdr &strtab,
                 DynamicSymbols &out, const std::string &file) {
  for (std::uint64_t off = 0; off + sizeof(Elf64_Dyn) <= s.sh_size; off += sizeof(Elf64_Dyn)) {
    Elf64_Dyn dyn;
    if (!image.read(s.sh_offset + off, dyn)) {
      ADD_FAILURE() << file << ": dynamic entry outside the file";
      return false;
    }
    // Other entries are passed over, including the null entries that end the table.
    if (dyn.d_tag != DT_NEEDED) continue;
    std::string name;
    if (!image.text(strtab, dyn.d_un.d_val, name)) {
      ADD_FAILURE() << file << ": needed library name outside its string table";
      return false;
    }
    out.needed.push_back(name);
  }
  return true;
}

}  // namespace

DynamicSymbols read_dynamic_symbols(const std::string &file) {
  std::ifstream in(file, std::ios::binary);
  const Image image(std::vector<char>((std::istreambuf_iterator<char>(in)), {}));
  DynamicSymbols out;
  Elf64_Ehdr eh;
  if (!image.read(0, eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      !image.holds(eh.e_shoff, std::uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr))) {
    ADD_FAILURE() << file << " is no 64-bit ELF file";
    return out;
  }
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  // The results can be ignored: the whole section table was checked to lie inside the file above.
  for (std::size_t i = 0; i < sections.size(); ++i)
    image.read(eh.e_shoff + i * sizeof(Elf64_Shdr), sections[i]);
  for (const Elf64_Shdr &s : sections) {
    if (s.sh_type != SHT_DYNSYM && s.sh_type != SHT_DYNAMIC) continue;
    if (!image.holds(s.sh_offset, s.sh_size) || s.sh_link >= sections.size()) {
      ADD_FAILURE() << file << ": a dynamic section lies outside the file";
      return out;
    }
    // For both section types, sh_link is the index of the string table that holds their names; it
    // was checked against the section count just before.
    const Elf64_Shdr &strtab = sections[s.sh_link];
    const bool whole = s.sh_type == SHT_DYNSYM ? read_symbols(image, s, strtab, out, file)
                                               : read_needed(image, s, strtab, out, file);
    if (!whole) return out;
  }
  return out;
}
