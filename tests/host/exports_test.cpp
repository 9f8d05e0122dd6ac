// The runtime's dynamic symbol table holds the interface and nothing more.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "elf_symbols.h"

namespace {

// Compares the names as whole sets, so it fails in both directions: when a declared function is
// missing from the library, and when an internal helper or another library's symbol leaks out of
// it. Adding, renaming or removing an exported function therefore means changing this list in the
// same step.
TEST(Exports, ExactlyTheDeclaredFunctions) {
  // Order does not matter in a set, so the entries can stay grouped by prefix. The names are plain
  // C names; a function that lost its C linkage would be exported under a mangled name and so fail
  // twice, as one missing name and one unexpected name.
  const std::set<std::string> declared = {"class_new",
                                          "class_addmethod",
                                          "class_register",
                                          "class_findbyname",
                                          "class_findmethod",
                                          "class_getname",
                                          "gensym",
                                          "object_alloc",
                                          "object_free",
                                          "object_new",
                                          "object_method",
                                          "object_class",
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
                                          "path_release",
                                          "strncat_zero",
                                          "cpost",
                                          "host_set_post_handler",
                                          "host_get_stats"};
  // Only the defined symbols are compared.
  EXPECT_EQ(read_dynamic_symbols(DSHOST_LIBRARY).defined, declared);
}

}  // namespace
