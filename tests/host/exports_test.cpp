// The runtime's dynamic symbol table holds the interface and nothing more.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>

namespace {

std::set<std::string> exported_symbols(const std::string &library) {
  const std::string command = "nm -D --defined-only '" + library + "'";
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
  std::set<std::string> names;
  if (!pipe) return names;
  char address[64], kind[8], name[512];
  while (std::fscanf(pipe.get(), "%63s %7s %511s", address, kind, name) == 3) names.insert(name);
  return names;
}

TEST(Exports, ExactlyTheDeclaredFunctions) {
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
  EXPECT_EQ(exported_symbols(DSHOST_LIBRARY), declared);
}

}  // namespace
