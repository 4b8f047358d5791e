/*
 * Checks how a command line becomes the global command list, how a command's argument is split
 * into section, format and file, and which formats and commands each SoC offers. The parser
 * lower-cases the line in place, appends entries to g_CommandList and prints a warning when it
 * refuses something, so the tests compare the result, the entries and the exact debug text.
 * SplitCommandArgument then works on an entry of that list and writes its parts to g_ToolState. A
 * simulated module is started before the calls that depend on the running SoC.
 */
#include "frontend/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ce/wide_string.h"
#include "frontend/section_catalogue.h"
#include "module_fixture.h"
#include "sim/module_config.h"

namespace nimbrel {
namespace {

using testing::ModuleFixture;

// What one entry of g_CommandList should hold after parsing.
struct Expected {
  CommandType command;
  std::u16string argument;  // for CmdReboot: unused
  DWORD delay;
  BOOL unattended;
  BOOL showErrors;
};

// The defaults are those of a command without suffix letters: "u" turns unattended on and "e"
// turns showErrors off.
Expected Cmd(CommandType command, std::u16string argument = u"", BOOL unattended = FALSE, BOOL showErrors = TRUE) {
  return {command, std::move(argument), 0, unattended, showErrors};
}
// The delay is 0 for a plain "/r", 1 for "/rc" without digits, and otherwise the number given.
Expected Reboot(DWORD delay) { return {CmdReboot, u"", delay, FALSE, TRUE}; }

struct ParseCase {
  // Becomes part of the GoogleTest test name, so it must be unique and hold only letters, digits
  // and underscores.
  const char* name;
  std::u16string line;
  BOOL result;
  // On a refused line these are the commands that came before the refusal; they stay in the list.
  std::vector<Expected> commands;
  std::u16string debug;  // exact debug output
};

// The full list, in catalogue order. It follows the warning for an unknown letter, but not the one
// for a reserved letter, a bad delay or an argument that is too long.
const std::u16string kImx6Formats =
    u"Supported formats:\r\n"
    u"i.MX6 compressed os image: section: os, fileformat: compressed\r\n"
    u"i.MX6 os image: section: os, fileformat: bin\r\n"
    u"i.MX6 bootloader image: section: bootloader, fileformat: raw\r\n"
    u"i.MX6 SPL bootloader image: section: bootloader, fileformat: spl\r\n"
    u"i.MX6 Registry: section: registry, fileformat: raw\r\n"
    u"i.MX6 config block: section: configblock, fileformat: raw\r\n"
    u"i.MX6 splash screen: section: splashscreen, fileformat: raw\r\n"
    u"i.MX6 filesystem image: section: filesystem, fileformat: raw\r\n"
    u"i.MX6 SPL: section: spl, fileformat: raw\r\n";

std::u16string Repeat(const std::u16string& part, int times) {
  std::u16string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

// 259 characters is the longest argument accepted. The two strings sit on either side of that
// limit.
const std::u16string kLong259(259, u'a');
const std::u16string kLong260(260, u'a');

// The rows run from lines without commands, through suffixes, arguments and reboot delays, to
// refusals and limits. Parsing stops at the first refusal: "/f /x /c" keeps the save, returns
// FALSE and does not reach the clear. A list that is full is no refusal: of 21 saves the first 20
// are kept and the result is still TRUE.
std::vector<ParseCase> Cases() {
  // The parser's warnings end in "\n\r", while the format list uses "\r\n"; the comparison is
  // exact, so the two must not be evened out.
  const std::u16string refusedDelay =
      u"WARNING: nimbrel: Invalid reboot delay (decimal milliseconds, at most 3600000): r\n\r";
  // A suffix runs up to the next blank, so in "/fu/c" the second slash belongs to it and no clear
  // command results. An update is unattended even without a "u" suffix. Its argument starts after
  // one separator of whatever kind, as "/u#os,bin,f" shows. Blanks inside an argument are kept and
  // those at its end dropped, before the length is judged. A delay has to follow "/rc" directly:
  // in "/rc 3000" the number is ignored and the delay stays 1.
  return {
      {"empty", u"", TRUE, {}, u""},
      {"leading_blank", u" /f", TRUE, {}, u""},
      {"no_slash", u"f /c", TRUE, {}, u""},
      {"save", u"/f", TRUE, {Cmd(CmdRegistrySave)}, u""},
      {"suffix_then_blank", u"/fu /c", TRUE, {Cmd(CmdRegistrySave, u"", TRUE), Cmd(CmdRegistryClear)}, u""},
      {"suffix_eats_slash", u"/fu/c", TRUE, {Cmd(CmdRegistrySave, u"", TRUE)}, u""},
      {"suffix_ue", u"/cue /f", TRUE, {Cmd(CmdRegistryClear, u"", TRUE, FALSE), Cmd(CmdRegistrySave)}, u""},
      {"text_between_commands", u"/f now /c", TRUE, {Cmd(CmdRegistrySave), Cmd(CmdRegistryClear)}, u""},
      {"update_lower_cased", u"/U OS,BIN,\\Hard Disk\\NK.BIN", TRUE,
       {Cmd(CmdUpdate, u"os,bin,\\hard disk\\nk.bin", TRUE)}, u""},
      {"update_no_errors", u"/ue os,bin,\\f.bin", TRUE, {Cmd(CmdUpdate, u"os,bin,\\f.bin", TRUE, FALSE)}, u""},
      {"update_any_separator", u"/u#os,bin,f", TRUE, {Cmd(CmdUpdate, u"os,bin,f", TRUE)}, u""},
      {"update_without_argument", u"/u", TRUE, {Cmd(CmdUpdate, u"", TRUE)}, u""},
      {"backup_trailing_blanks", u"/s os,bin,\\f.bin   /r", TRUE, {Cmd(CmdBackup, u"os,bin,\\f.bin"), Reboot(0)},
       u""},
      {"backup_unattended", u"/sue registry,raw,\\r.i6r", TRUE,
       {Cmd(CmdBackup, u"registry,raw,\\r.i6r", TRUE, FALSE)}, u""},
      {"argument_blanks_inside_kept", u"/s a b,c ,d \t", TRUE, {Cmd(CmdBackup, u"a b,c ,d")}, u""},
      {"reboot_warm", u"/r", TRUE, {Reboot(0)}, u""},
      {"reboot_cold_default", u"/rc", TRUE, {Reboot(1)}, u""},
      {"reboot_cold_delay", u"/rc3000 /f", TRUE, {Reboot(3000), Cmd(CmdRegistrySave)}, u""},
      {"reboot_delay_after_blank_ignored", u"/rc 3000", TRUE, {Reboot(1)}, u""},
      {"reboot_delay_one_hour", u"/rc3600000", TRUE, {Reboot(3600000)}, u""},
      {"reboot_delay_zero", u"/rc0", TRUE, {Reboot(0)}, u""},
      {"reboot_delay_over_an_hour", u"/f /rc3600001", FALSE, {Cmd(CmdRegistrySave)}, refusedDelay},
      {"reboot_delay_huge", u"/rc99999999999999999999", FALSE, {}, refusedDelay},
      {"reboot_delay_negative", u"/rc-1", FALSE, {}, refusedDelay},
      {"reboot_delay_letters", u"/rcx", FALSE, {}, refusedDelay},
      {"unknown_letter", u"/x", FALSE, {}, u"WARNING: nimbrel: Unknown Command parameter: x\n\r" + kImx6Formats},
      // The NUL that ends the line is the letter; as on the target it ends the warning's text.
      {"slash_alone", u"/", FALSE, {}, u"WARNING: nimbrel: Unknown Command parameter: " + kImx6Formats},
      {"unknown_after_save", u"/f /x /c", FALSE, {Cmd(CmdRegistrySave)},
       u"WARNING: nimbrel: Unknown Command parameter: x\n\r" + kImx6Formats},
      {"reserved_b", u"/b text", FALSE, {}, u"WARNING: nimbrel: Unsupported Command parameter: b\n\r"},
      {"reserved_w", u"/f /w", FALSE, {Cmd(CmdRegistrySave)},
       u"WARNING: nimbrel: Unsupported Command parameter: w\n\r"},
      {"twenty_one_commands", Repeat(u"/f ", 21), TRUE, std::vector<Expected>(20, Cmd(CmdRegistrySave)), u""},
      {"argument_259", u"/s " + kLong259, TRUE, {Cmd(CmdBackup, kLong259)}, u""},
      {"argument_259_then_blanks", u"/s " + kLong259 + u"   ", TRUE, {Cmd(CmdBackup, kLong259)}, u""},
      {"argument_260", u"/f /u " + kLong260, FALSE, {Cmd(CmdRegistrySave)},
       u"WARNING: nimbrel: Command argument longer than 259 characters: u\n\r"},
  };
}

class ParseCommandLineTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseCommandLineTest, FillsTheCommandList) {
  ModuleFixture module(sim::PresetConfig(sim::SocKind::kImx6));
  const ParseCase& c = GetParam();
  // The parser writes into the line it is given, and the test parameter is const, so it gets a
  // copy.
  std::u16string line = c.line;
  EXPECT_EQ(ParseCommandLine(line.data()), c.result);
  // Stops the test when the counts differ, because the loop below indexes the list by the expected
  // number of entries.
  ASSERT_EQ(g_CommandList.count, c.commands.size());
  for (size_t i = 0; i < c.commands.size(); ++i) {
    const CommandEntry& entry = g_CommandList.entries[i];
    const Expected& want = c.commands[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(entry.command, want.command);
    // A reboot entry carries its delay, so its argument is left uncompared; for other commands it
    // is the other way round.
    if (want.command == CmdReboot) {
      EXPECT_EQ(entry.delay, want.delay);
    } else {
      EXPECT_EQ(std::u16string(entry.argument), want.argument);
    }
    EXPECT_EQ(entry.unattended, want.unattended);
    EXPECT_EQ(entry.showErrors, want.showErrors);
  }
  // For accepted lines the expected text is empty, so this also checks that they print nothing.
  EXPECT_EQ(module.Debug(), c.debug);
}

INSTANTIATE_TEST_SUITE_P(Lines, ParseCommandLineTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The whole line changes, file path included, so the caller needs a writable buffer and cannot
// recover the original spelling from it afterwards.
TEST(ParseCommandLine, LowerCasesTheLineInPlace) {
  ModuleFixture module(sim::PresetConfig(sim::SocKind::kImx6));
  std::u16string line = u"/FU /S Registry,RAW,\\USB HD\\X.I6R";
  ParseCommandLine(line.data());
  EXPECT_EQ(line, u"/fu /s registry,raw,\\usb hd\\x.i6r");
}

// "/f" is a known letter, so the answer is "Unsupported" without the list of formats. On i.MX6 the
// same line gives one save command.
TEST(ParseCommandLine, EveryLetterIsRefusedOnAnUnrecognisedModule) {
  ModuleFixture module(sim::PresetConfig(sim::SocKind::kUnknown));
  std::u16string line = u"/f";
  EXPECT_FALSE(ParseCommandLine(line.data()));
  EXPECT_EQ(g_CommandList.count, 0u);
  EXPECT_EQ(module.Debug(), u"WARNING: nimbrel: Unsupported Command parameter: f\n\r");
}

TEST(IsCommandSupported, FollowsTheSupportTable) {
  for (sim::SocKind soc : {sim::SocKind::kImx6, sim::SocKind::kImx7, sim::SocKind::kVybrid}) {
    ModuleFixture module(sim::PresetConfig(soc));
    SCOPED_TRACE(sim::SocKindName(soc));
    // Runs through the command types by number. The upper bound is a literal, so a type numbered
    // above 6 would go untested.
    for (int type = 0; type <= 6; ++type) {
      bool allowed = type != CmdReservedB && type != CmdReservedW;
      EXPECT_EQ(IsCommandSupported(static_cast<CommandType>(type)), allowed ? TRUE : FALSE) << type;
    }
  }
}

struct SplitCase {
  const char* name;
  std::u16string argument;
  BOOL result;
  std::u16string sections, format, file;
};

class SplitCommandArgumentTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitCommandArgumentTest, SplitsAtCommas) {
  ModuleFixture module(sim::PresetConfig(sim::SocKind::kImx6));
  const SplitCase& c = GetParam();
  // What an earlier backup of the same batch left behind must not survive a failed split.
  wcscpy(g_ToolState.SelectedSections, u"registry");
  wcscpy(g_ToolState.SelectedFormat, u"raw");
  wcscpy(g_ToolState.SelectedFileName, u"\\r.i6r");
  // Puts the entry into the list by hand, so the splitter is tested without the parser. The
  // argument has to fit the entry's buffer, since wcscpy does not check its size.
  g_CommandList.count = 1;
  wcscpy(g_CommandList.entries[0].argument, c.argument.c_str());
  EXPECT_EQ(SplitCommandArgument(0), c.result);
  // After a failed split all three fields are expected to be empty, not to keep the values set
  // above.
  EXPECT_EQ(std::u16string(g_ToolState.SelectedSections), c.sections);
  EXPECT_EQ(std::u16string(g_ToolState.SelectedFormat), c.format);
  EXPECT_EQ(std::u16string(g_ToolState.SelectedFileName), c.file);
}

// Commas in a row count as one and those at either end are ignored, so ",,os,,bin,,f,," still
// gives three parts. Blanks stay in the parts, a fourth part is dropped, and fewer than three fail
// the split.
INSTANTIATE_TEST_SUITE_P(
    Arguments, SplitCommandArgumentTest,
    ::testing::Values(SplitCase{"three", u"os,bin,\\hard disk\\nk.bin", TRUE, u"os", u"bin", u"\\hard disk\\nk.bin"},
                      SplitCase{"comma_runs", u",,os,,bin,,f,,", TRUE, u"os", u"bin", u"f"},
                      SplitCase{"blanks_stay", u"os , bin,f", TRUE, u"os ", u" bin", u"f"},
                      SplitCase{"extra_tokens", u"a,b,c,d", TRUE, u"a", u"b", u"c"},
                      SplitCase{"two_tokens", u"os,bin", FALSE, u"", u"", u""},
                      SplitCase{"empty", u"", FALSE, u"", u"", u""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PrintSupportedFormats, ListsTheRowsOfTheRunningSoc) {
  struct Want {
    sim::SocKind soc;
    size_t lines;
    std::u16string first;
  };
  for (const Want& want : {Want{sim::SocKind::kImx6, 9, u"i.MX6 compressed os image: section: os, fileformat: compressed"},
                           Want{sim::SocKind::kImx7, 6, u"i.MX7 os image: section: os, fileformat: bin"},
                           Want{sim::SocKind::kVybrid, 6, u"Vybrid os image: section: os, fileformat: bin"},
                           Want{sim::SocKind::kUnknown, 0, u""}}) {
    ModuleFixture module(sim::PresetConfig(want.soc));
    SCOPED_TRACE(sim::SocKindName(want.soc));
    PrintSupportedFormats();
    std::u16string text = module.Debug();
    ASSERT_EQ(text.rfind(u"Supported formats:\r\n", 0), 0u);
    // Skips the heading: 18 characters and the "\r\n" make 20.
    std::u16string rows = text.substr(20);
    size_t lines = 0;
    // Each row ends in "\r\n", so counting those counts the rows. The search resumes 2 characters
    // on, past the pair just found.
    for (size_t at = rows.find(u"\r\n"); at != std::u16string::npos; at = rows.find(u"\r\n", at + 2)) ++lines;
    EXPECT_EQ(lines, want.lines);
    EXPECT_EQ(rows.substr(0, want.first.size()), want.first);
  }
  // The exact text is compared once, for i.MX6; the loop above checks only the number of rows and
  // the start of the first.
  ModuleFixture imx6(sim::PresetConfig(sim::SocKind::kImx6));
  PrintSupportedFormats();
  EXPECT_EQ(imx6.Debug(), kImx6Formats);
}

TEST(SectionCatalogue, BackupRowsAreConfigblockRegistryFilesystemOnEverySoc) {
  for (DWORD socBit : {0x10u, 0x20u, 0x08u}) {
    std::vector<std::u16string> backups;
    // The table has no stored length: the walk ends at the row CatalogueRowEnds recognises. The
    // SoC is passed as a bit, so no module has to run.
    for (const CatalogueEntry* row = SectionCatalogue; !CatalogueRowEnds(*row); ++row) {
      if (CatalogueRowIsFor(*row, socBit) && row->backupAllowed) backups.emplace_back(row->section);
    }
    // The rows come out in table order, and for 0x10 the registry stands before the config block,
    // so the expected list depends on the bit.
    std::vector<std::u16string> want =
        socBit == 0x10 ? std::vector<std::u16string>{u"registry", u"configblock", u"filesystem"}
                       : std::vector<std::u16string>{u"configblock", u"registry", u"filesystem"};
    EXPECT_EQ(backups, want) << socBit;
  }
}

}  // namespace
}  // namespace nimbrel
