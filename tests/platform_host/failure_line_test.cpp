#include "host/failure_line.h"

#include <gtest/gtest.h>

#include <string>

#include "ce/windows.h"
#include "src/common/failure_reason.h"

namespace nimbrel::host {
namespace {

TEST(FailureLine, CommandsAreFoundAsTyped) {
  struct Case {
    std::string line;
    size_t index;
    std::string command;
  } cases[] = {
      {"/fu /U OS,BIN,\\USB HD\\nk.bin  /r", 0, "/fu"},
      {"/fu /U OS,BIN,\\USB HD\\nk.bin  /r", 1, "/U OS,BIN,\\USB HD\\nk.bin"},
      {"/fu /U OS,BIN,\\USB HD\\nk.bin  /r", 2, "/r"},
      {"/fu /U OS,BIN,\\USB HD\\nk.bin  /r", 3, ""},
      {"x /u os,bin,f", 0, ""},  // the tool takes no command from such a line
      {"", 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CommandAt(c.line, c.index), c.command) << c.line << " #" << c.index;
}

TEST(FailureLine, NamesTheSubjectWhenThereIsOne) {
  FailureReason_Begin(1);
  FailureReason_SetSubject(u"splashscreen", u"raw", u"\\usb hd\\logo.bmp");
  SetFailureReason(ERROR_BAD_FORMAT, u"bitmap pixel offset %u where %u is wanted", 54u, 138u);
  EXPECT_EQ(FailureLine("/f /u splashscreen,raw,\\USB HD\\logo.bmp", *GetFailureRecord()),
            "nimbrel: /u splashscreen,raw,\\USB HD\\logo.bmp failed: section splashscreen, format raw, file "
            "\\usb hd\\logo.bmp: bitmap pixel offset 54 where 138 is wanted\n");

  FailureReason_Begin(0);
  EXPECT_EQ(FailureLine("/cu", *GetFailureRecord()), "nimbrel: /cu failed: no reason was recorded\n");
  FailureReason_Begin(5);
  EXPECT_EQ(FailureLine("/cu", *GetFailureRecord()), "nimbrel: command 6 failed: no reason was recorded\n");
}

}  // namespace
}  // namespace nimbrel::host
