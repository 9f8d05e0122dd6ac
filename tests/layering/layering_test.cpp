// Floors only point down: no source file includes from a room above its own
// or beside it, nor from another room's own sources.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "include_layers.h"
#include "temp_dir.h"

namespace layering {
namespace {

std::string listed(const std::vector<Finding> &findings) {
  std::string text;
  for (const Finding &f : findings)
    text += f.file + ":" + std::to_string(f.line) + ": " + f.text + "\n";
  return text;
}

TEST(Layering, NoIncludeReachesUpOrIntoAnotherRoomsSources) {
  const std::vector<Finding> findings = check_includes(DIRSENTRY_SOURCE_DIR, rooms(), exceptions());
  EXPECT_TRUE(findings.empty()) << listed(findings);
}

// The check itself, on a small tree with one fault of each kind: a quoted
// include found nowhere, floors that include one above, a floor inside the
// platform layer that does, and a room reaching into another's sources.
TEST(Layering, ReportsEachKindOfReachBack) {
  TempDir tree;
  tree.make_file("platform/include/platform/FSEvents.h", "");
  tree.make_file("platform/src/fsevents/linux/decoder.h", "");
  tree.make_file("platform/src/fsevents/stream.cpp",
                 "#include <platform/FSEvents.h>\n#include \"linux/decoder.h\"\n");
  tree.make_file("journal_wire/src/wire.cpp",
                 "#include <string>\n#include <platform/FSEvents.h>\n");
  tree.make_file("kernel_records/src/handles.cpp", "#include <platform/FSEvents.h>\n");
  tree.make_file("service/src/recorder.cpp",
                 "// reads records\n#include \"fsevents/linux/decoder.h\"\n");
  tree.make_file("cli/main.cpp", "#include \"gone.h\"\n#include <platform/FSEvents.h>\n");
  tree.make_file("tests/platform/decoder_test.cpp", "#include \"fsevents/linux/decoder.h\"\n");
  tree.make_file("platform/src/runloop/loop.h", "#include \"cf/object.h\"\n");
  tree.make_file("platform/src/cf/object.h", "#include <platform/FSEvents.h>\n");
  tree.make_file("platform/src/cf/object.cpp",
                 "#include \"object.h\"\n#include \"runloop/loop.h\"\n");

  const std::vector<Finding> findings = check_includes(tree.path(), rooms(), {});
  ASSERT_EQ(findings.size(), 5u) << listed(findings);
  EXPECT_EQ(findings[0].file, "cli/main.cpp");
  EXPECT_EQ(findings[0].line, 1);
  EXPECT_NE(findings[0].text.find("in no include folder"), std::string::npos);
  EXPECT_EQ(findings[1].file, "journal_wire/src/wire.cpp");
  EXPECT_EQ(findings[1].line, 2);
  EXPECT_NE(findings[1].text.find("not below journal_wire"), std::string::npos);
  EXPECT_EQ(findings[2].file, "kernel_records/src/handles.cpp");
  EXPECT_EQ(findings[2].line, 1);
  EXPECT_NE(findings[2].text.find("not below kernel_records"), std::string::npos);
  EXPECT_EQ(findings[3].file, "platform/src/cf/object.cpp");
  EXPECT_EQ(findings[3].line, 2);
  EXPECT_NE(findings[3].text.find("not below platform/src/cf/ inside platform"), std::string::npos);
  EXPECT_EQ(findings[4].file, "service/src/recorder.cpp");
  EXPECT_EQ(findings[4].line, 2);
  EXPECT_NE(findings[4].text.find("platform's own sources"), std::string::npos);

  // An exception lets its include through, and one left without an include
  // is reported, so that the list only ever shrinks to what is true.
  const std::vector<Exception> excepted = {
      {"service/src/recorder.cpp", "platform/src/fsevents/linux/"},
      {"service/src/store.cpp", "platform/src/"},
  };
  const std::vector<Finding> left = check_includes(tree.path(), rooms(), excepted);
  ASSERT_EQ(left.size(), 5u) << listed(left);
  EXPECT_EQ(left[4].file, "service/src/store.cpp");
  EXPECT_NE(left[4].text.find("remove it"), std::string::npos);
}

}  // namespace
}  // namespace layering
