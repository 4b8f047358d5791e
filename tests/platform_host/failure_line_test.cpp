/*
 * Checks the one-line messages built from the command line and the recorded failure. Each case
 * begins a command, may add a subject and a reason or a result, and then formats the current
 * record, so the order of these calls matters. Beginning a new command drops the subject and
 * reason of the one before.
 */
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
  // Indexes count from 0. A blank inside a file name stays, as in "\USB HD\nk.bin", while the
  // blanks before the next command are cut; an index past the last command gives an empty text.
  for (const Case& c : cases) EXPECT_EQ(CommandAt(c.line, c.index), c.command) << c.line << " #" << c.index;
}

TEST(FailureLine, NamesTheSubjectWhenThereIsOne) {
  // Index 1 picks the second command of the line, the /u one.
  FailureReason_Begin(1);
  FailureReason_SetSubject(u"splashscreen", u"raw", u"\\usb hd\\logo.bmp");
  SetFailureReason(ERROR_BAD_FORMAT, u"bitmap pixel offset %u where %u is wanted", 54u, 138u);
  // The command appears as typed, with "USB HD", but the file appears as it was set in the
  // subject, with "usb hd".
  EXPECT_EQ(FailureLine("/f /u splashscreen,raw,\\USB HD\\logo.bmp", *GetFailureRecord()),
            "nimbrel: /u splashscreen,raw,\\USB HD\\logo.bmp failed: section splashscreen, format raw, file "
            "\\usb hd\\logo.bmp: bitmap pixel offset 54 where 138 is wanted\n");

  FailureReason_Begin(0);
  EXPECT_EQ(FailureLine("/cu", *GetFailureRecord()), "nimbrel: /cu failed: no reason was recorded\n");
  // The line has no command at index 5, so the message falls back to a number counted from 1: 6.
  FailureReason_Begin(5);
  EXPECT_EQ(FailureLine("/cu", *GetFailureRecord()), "nimbrel: command 6 failed: no reason was recorded\n");
}

// Commands from a dialog are named by their control, the library's open by
// what it is; a result is a line of its own.
TEST(FailureLine, DialogCommandsTheOpenAndResults) {
  FailureReason_BeginDialogCommand(u"Update");
  FailureReason_SetSubject(u"os", u"bin", u"\\usb hd\\nk.bin");
  SetFailureReason(ERROR_FILE_NOT_FOUND, u"the file does not exist");
  EXPECT_EQ(FailureLine("", *GetFailureRecord()),
            "nimbrel: Update in the dialog failed: section os, format bin, file \\usb hd\\nk.bin: the file does not "
            "exist\n");
  FailureReason_BeginDialogCommand(u"Clear");
  // "/x" does not appear in the message: a dialog command is named by its control, whatever the
  // command line holds.
  EXPECT_EQ(FailureLine("/x", *GetFailureRecord()), "nimbrel: Clear in the dialog failed: no reason was recorded\n");
  // No result was set for this command, so there is no line to print.
  EXPECT_EQ(ResultLine(*GetFailureRecord()), "");

  FailureReason_BeginOpen();
  SetFailureReason(ERROR_NOT_SUPPORTED, u"the processor is not recognised");
  // The open has its own wording and does not name "/f".
  EXPECT_EQ(FailureLine("/f", *GetFailureRecord()),
            "nimbrel: the update library did not open: the processor is not recognised\n");

  FailureReason_Begin(0);
  SetCommandResult(u"registry saved to the persistent store");
  EXPECT_EQ(ResultLine(*GetFailureRecord()), "nimbrel: registry saved to the persistent store\n");
}

}  // namespace
}  // namespace nimbrel::host
