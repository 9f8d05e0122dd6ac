// The manual page and --help as a reader sees them: the man page rendered
// by groff, as man would, not its source.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "program_run.h"

namespace {

std::string rendered_manual() {
  std::string text;
  // The -P options go to groff's terminal driver and turn off colour escapes and overstruck bold
  // and underline, which would otherwise split the words that find() looks for. Warnings on stderr
  // join the text.
  FILE *pipe = popen("groff -man -Tutf8 -P-c -P-b -P-u " DIRSENTRY_MANUAL " 2>&1", "r");
  if (!pipe) return text;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  // EXPECT and not ASSERT, as a fatal assertion cannot return from a function that has a result.
  EXPECT_EQ(pclose(pipe), 0) << text;
  return text;
}

}  // namespace

TEST(Docs, ManualShowsWhatItsSourceMeans) {
  std::string manual = rendered_manual();
  ASSERT_NE(manual.find("dirsentry"), std::string::npos) << manual;
  // The page must show single backslashes, '%t\t%k\t%p'; roff takes a bare backslash in its source
  // as an escape.
  EXPECT_NE(manual.find("'%t\\t%k\\t%p'"), std::string::npos)
      << "the tab-separated example as it is typed";
  EXPECT_NE(manual.find("dirsentry " DIRSENTRY_VERSION), std::string::npos)
      << "the version in its title";
  EXPECT_EQ(manual.find("@PROJECT"), std::string::npos) << "no placeholder left in the source";
}

TEST(Docs, EveryEnvironmentVariableIsInHelpAndManual) {
  std::string manual = rendered_manual();
  std::string help, err;
  ASSERT_EQ(run_to_end({"--help"}, help, err), 0) << err;
  for (const char *name : {"DIRSENTRY_PLUGIN", "DIRSENTRY_SOCKET", "DIRSENTRY_BACKEND"}) {
    EXPECT_NE(help.find(name), std::string::npos) << name;
    EXPECT_NE(manual.find(name), std::string::npos) << name;
  }
}
