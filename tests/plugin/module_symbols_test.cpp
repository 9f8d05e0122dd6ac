// The module binds to the host by name: it leaves every host function
// undefined, names no host library, and exports its own functions only.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "plugin_module.h"

namespace {

struct DynamicSymbols {
  std::set<std::string> defined;  // global or weak, default visibility
  std::set<std::string> undefined;
  std::vector<std::string> needed;  // DT_NEEDED libraries
};

DynamicSymbols read_dynamic_symbols(const char *file) {
  std::ifstream in(file, std::ios::binary);
  const std::vector<char> image((std::istreambuf_iterator<char>(in)), {});
  DynamicSymbols out;
  if (image.size() < sizeof(Elf64_Ehdr)) {
    ADD_FAILURE() << file << " is no ELF file";
    return out;
  }
  Elf64_Ehdr eh;
  std::memcpy(&eh, image.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_shoff + eh.e_shnum * sizeof(Elf64_Shdr) > image.size()) {
    ADD_FAILURE() << file << " is no 64-bit ELF file";
    return out;
  }
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  std::memcpy(sections.data(), image.data() + eh.e_shoff, eh.e_shnum * sizeof(Elf64_Shdr));
  auto text_at = [&](const Elf64_Shdr &strtab, size_t offset) {
    return std::string(image.data() + strtab.sh_offset + offset);
  };
  for (const Elf64_Shdr &s : sections) {
    if (s.sh_offset + s.sh_size > image.size() || s.sh_link >= sections.size()) continue;
    const Elf64_Shdr &strtab = sections[s.sh_link];
    if (s.sh_type == SHT_DYNSYM) {
      for (size_t off = sizeof(Elf64_Sym); off + sizeof(Elf64_Sym) <= s.sh_size;
           off += sizeof(Elf64_Sym)) {
        Elf64_Sym sym;
        std::memcpy(&sym, image.data() + s.sh_offset + off, sizeof sym);
        const std::string name = text_at(strtab, sym.st_name);
        if (sym.st_shndx == SHN_UNDEF) {
          out.undefined.insert(name);
        } else if (ELF64_ST_VISIBILITY(sym.st_other) == STV_DEFAULT &&
                   ELF64_ST_BIND(sym.st_info) != STB_LOCAL) {
          out.defined.insert(name);
        }
      }
    } else if (s.sh_type == SHT_DYNAMIC) {
      for (size_t off = 0; off + sizeof(Elf64_Dyn) <= s.sh_size; off += sizeof(Elf64_Dyn)) {
        Elf64_Dyn dyn;
        std::memcpy(&dyn, image.data() + s.sh_offset + off, sizeof dyn);
        if (dyn.d_tag == DT_NEEDED) out.needed.push_back(text_at(strtab, dyn.d_un.d_val));
      }
    }
  }
  return out;
}

const std::set<std::string> &module_functions() {
  static const std::set<std::string> names = {
#define DIRSENTRY_NAME(name) #name,
      DIRSENTRY_FUNCTIONS(DIRSENTRY_NAME)
#undef DIRSENTRY_NAME
  };
  return names;
}

TEST(ModuleSymbols, LeavesEveryHostFunctionUndefined) {
  const DynamicSymbols symbols = read_dynamic_symbols(plugin_module_path());
  for (const char *host_fn : {"class_new",
                              "class_addmethod",
                              "class_register",
                              "gensym",
                              "object_alloc",
                              "object_free",
                              "hashtab_new",
                              "hashtab_flags",
                              "hashtab_store",
                              "hashtab_lookup",
                              "hashtab_chuckkey",
                              "hashtab_getsize",
                              "hashtab_funall",
                              "hashtab_chuck",
                              "linklist_new",
                              "linklist_append",
                              "linklist_chuckobject",
                              "linklist_getsize",
                              "linklist_funall",
                              "path_topathname",
                              "path_nameconform",
                              "path_frompathname",
                              "path_getpath",
                              "path_inpath",
                              "strncat_zero",
                              "cpost"}) {
    EXPECT_TRUE(symbols.undefined.count(host_fn)) << host_fn;
    EXPECT_FALSE(symbols.defined.count(host_fn)) << host_fn;
  }
  for (const std::string &library : symbols.needed)
    EXPECT_EQ(library.find("dshost"), std::string::npos) << library;
}

TEST(ModuleSymbols, LinksThePlatformLayer) {
  const DynamicSymbols symbols = read_dynamic_symbols(plugin_module_path());
  bool platform = false;
  for (const std::string &library : symbols.needed) platform |= library == "libdsplatform.so";
  EXPECT_TRUE(platform);
  EXPECT_TRUE(symbols.undefined.count("FSEventStreamCreate"));
}

TEST(ModuleSymbols, ExportsItsFunctionsAndNothingElse) {
  const DynamicSymbols symbols = read_dynamic_symbols(plugin_module_path());
  for (const std::string &name : module_functions())
    EXPECT_TRUE(symbols.defined.count(name)) << name;
  for (const std::string &name : symbols.defined) {
    if (name == "_init" || name == "_fini") continue;
    EXPECT_TRUE(module_functions().count(name)) << "exported by mistake: " << name;
  }
}

}  // namespace
