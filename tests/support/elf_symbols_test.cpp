// The ELF reader on real objects and on damaged copies of them: a damaged
// file fails the test that reads it, and nothing outside its bytes is read
// (run under AddressSanitizer).
#include "elf_symbols.h"

#include <elf.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "temp_dir.h"

namespace {

std::vector<char> bytes_of(const std::string &file) {
  std::ifstream in(file, std::ios::binary);
  return std::vector<char>((std::istreambuf_iterator<char>(in)), {});
}

// Writes the image into the test's own folder. The temporary stream is closed at the end of the
// statement, so the bytes are in the file before its path is returned.
std::string written(const TempDir &dir, const std::vector<char> &bytes) {
  const std::string file = dir.path() + "/object.so";
  std::ofstream(file, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return file;
}

// Unlike the reader under test, these helpers do not check bounds. They are meant for the intact
// library, so offsets have to be taken before an image is cut or its headers are changed.
template <typename T>
T read_at(const std::vector<char> &image, std::size_t at) {
  T value;
  std::memcpy(&value, image.data() + at, sizeof value);
  return value;
}

template <typename T>
void write_at(std::vector<char> &image, std::size_t at, const T &value) {
  std::memcpy(image.data() + at, &value, sizeof value);
}

Elf64_Ehdr header_of(const std::vector<char> &image) {
  Elf64_Ehdr eh;
  std::memcpy(&eh, image.data(), sizeof eh);
  return eh;
}

// The section header of the first section of `type`.
std::size_t section_header(const std::vector<char> &image, std::uint32_t type) {
  const Elf64_Ehdr eh = header_of(image);
  for (std::size_t i = 0; i < eh.e_shnum; ++i) {
    const std::size_t at = eh.e_shoff + i * sizeof(Elf64_Shdr);
    // The result is the header's offset in the file, not its index, so that it can be passed on to
    // read_at and patch_header.
    if (read_at<Elf64_Shdr>(image, at).sh_type == type) return at;
  }
  ADD_FAILURE() << "no section of type " << type;
  return 0;
}

// The header of the string table that the dynamic symbols name.
std::size_t dynamic_strings_header(const std::vector<char> &image) {
  const auto dynsym = read_at<Elf64_Shdr>(image, section_header(image, SHT_DYNSYM));
  return header_of(image).e_shoff + dynsym.sh_link * sizeof(Elf64_Shdr);
}

void patch_header(std::vector<char> &image, std::size_t at,
                  const std::function<void(Elf64_Shdr &)> &change) {
  // Changes a copy and writes it back, since the header's bytes in the vector may not be aligned
  // for direct access.
  auto s = read_at<Elf64_Shdr>(image, at);
  change(s);
  write_at(image, at, s);
}

TEST(ElfSymbols, ReadsWhatTheRuntimeOffersAndNeeds) {
  const DynamicSymbols runtime = read_dynamic_symbols(DSHOST_LIBRARY);
  EXPECT_TRUE(runtime.defined.count("gensym"));
  EXPECT_FALSE(runtime.undefined.count("gensym"));
  EXPECT_TRUE(runtime.undefined.count("_Znwm"));  // operator new
  bool libc = false;
  // A match at position 0 makes this a prefix test: "libc.so.6" passes, "libcrypto.so" does not.
  for (const std::string &library : runtime.needed) libc |= library.rfind("libc.so", 0) == 0;
  EXPECT_TRUE(libc);
}

struct Damage {
  const char *name;
  std::function<void(std::vector<char> &)> apply;
};
// Found by gtest when it prints a parameter, which would otherwise show as raw bytes.
void PrintTo(const Damage &d, std::ostream *os) { *os << d.name; }

class DamagedObject : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedObject, FailsTheTestWithoutReadingOutsideTheFile) {
  TempDir dir;
  std::vector<char> image = bytes_of(DSHOST_LIBRARY);
  // The damages read the ELF header from the image, so it must be there in full.
  ASSERT_GT(image.size(), sizeof(Elf64_Ehdr));
  GetParam().apply(image);
  const std::string file = written(dir, image);
  // Expects exactly one non-fatal failure, with the file's path in its message. A reader that went
  // on after the first damage and reported a second one would fail here.
  EXPECT_NONFATAL_FAILURE(read_dynamic_symbols(file), file);
}

// One entry for each kind of damage, applied to a fresh copy of the library. They follow the order
// of the reader's checks: the header, the section table, the sections, and then the names.
const Damage kDamages[] = {
    {"Empty", [](std::vector<char> &image) { image.clear(); }},
    {"CutInsideTheHeader", [](std::vector<char> &image) { image.resize(sizeof(Elf64_Ehdr) / 2); }},
    {"NotElf", [](std::vector<char> &image) { image[1] = 'X'; }},
    {"CutBeforeTheSectionHeaders",
     [](std::vector<char> &image) { image.resize(header_of(image).e_shoff + 10); }},
    {"SectionHeadersPastTheEnd",
     [](std::vector<char> &image) {
       Elf64_Ehdr eh = header_of(image);
       eh.e_shoff = ~0ULL - 8;  // offset plus size wraps around
       std::memcpy(image.data(), &eh, sizeof eh);
     }},
    {"SymbolTablePastTheEnd",
     [](std::vector<char> &image) {
       const std::size_t size = image.size();
       // The section doesn't start at offset 0, so giving it the size of the whole file makes it
       // end past the file.
       patch_header(image, section_header(image, SHT_DYNSYM),
                    [size](Elf64_Shdr &s) { s.sh_size = size; });
     }},
    {"StringTableLinkOutOfRange",
     [](std::vector<char> &image) {
       // Larger than the index of any section in the library, so the check of the link must refuse
       // it before the section list is indexed.
       patch_header(image, section_header(image, SHT_DYNSYM),
                    [](Elf64_Shdr &s) { s.sh_link = 0xffff; });
     }},
    {"NamesRunPastTheirTable",
     [](std::vector<char> &image) {
       // With one byte left in the table, a symbol whose name starts at offset 1 or later points
       // outside it.
       patch_header(image, dynamic_strings_header(image), [](Elf64_Shdr &s) { s.sh_size = 1; });
     }},
    {"UnterminatedLastName",
     [](std::vector<char> &image) {
       // The first symbol is named by the table's last byte, which is no
       // terminator any more.
       const auto strings = read_at<Elf64_Shdr>(image, dynamic_strings_header(image));
       image[strings.sh_offset + strings.sh_size - 1] = 'x';
       const auto dynsym = read_at<Elf64_Shdr>(image, section_header(image, SHT_DYNSYM));
       auto first = read_at<Elf64_Sym>(image, dynsym.sh_offset + sizeof(Elf64_Sym));
       // The name starts at the last byte, so the room is 1. That byte is now 'x', the length
       // found is 1 as well, and a length equal to the room is refused as unterminated.
       first.st_name = static_cast<Elf64_Word>(strings.sh_size - 1);
       write_at(image, dynsym.sh_offset + sizeof(Elf64_Sym), first);
     }},
};
// The damage's name becomes part of the test's name, so names must be unique and made of letters
// and digits.
INSTANTIATE_TEST_SUITE_P(Cases, DamagedObject, ::testing::ValuesIn(kDamages),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
