#include "frontend/command_line.h"

#include "ce/windows.h"
#include "frontend/front_end.h"
#include "frontend/section_catalogue.h"
#include "src/common/failure_reason.h"
#include "src/common/lib_cmn_fn.h"

namespace {

struct CommandSupportRow {
  DWORD socId;
  DWORD mask;  // bit n allows CommandType n
};

// 0x4F has bits 0 to 3 and 6 set. For CommandType 6, 0x4F >> 6 is 1 and the command is allowed;
// for 4, 0x4F >> 4 is 4, whose lowest bit is 0, so it is refused. The row with mask 0 ends the
// search.
const CommandSupportRow kCommandSupportTable[] = {
    {kSocIdImx6, 0x4F},
    {kSocIdImx7, 0x4F},
    {kSocIdVybrid, 0x4F},
    {0, 0},
};

bool IsBlank(WCHAR c) { return c == u' ' || c == u'\t'; }
bool EndsArgument(WCHAR c) { return c == 0 || c == u'/'; }

void WarnRefused(WCHAR letter) { NKDbgPrintfW(u"WARNING: nimbrel: Unsupported Command parameter: %c\n\r", letter); }

// Copies the argument that starts at `pos` up to the next '/' or the end of
// the line, without trailing blanks. A text longer than the field would be
// cut into another name: refused.
bool CopyArgument(const WCHAR* line, size_t* pos, CommandEntry* entry, WCHAR letter) {
  size_t start = *pos;
  size_t end = start;
  while (!EndsArgument(line[end])) ++end;
  size_t length = end - start;
  while (length > 0 && IsBlank(line[start + length - 1])) --length;
  // One place is kept for the terminator: a text of kArgumentChars - 1 characters is the longest
  // that fits.
  if (length >= kArgumentChars) {
    NKDbgPrintfW(u"WARNING: nimbrel: Command argument longer than %d characters: %c\n\r",
                 static_cast<int>(kArgumentChars - 1), letter);
    return false;
  }
  for (size_t i = 0; i < length; ++i) entry->argument[i] = line[start + i];
  entry->argument[length] = 0;
  *pos = end;
  return true;
}

// The optional suffixes of f, c, w, b and s: u (unattended), then e (no error boxes).
bool TakeUnattendedSuffix(const WCHAR* line, size_t* pos, CommandEntry* entry) {
  if (line[*pos] != u'u') return false;
  entry->unattended = TRUE;
  ++*pos;
  if (line[*pos] == u'e') {
    entry->showErrors = FALSE;
    ++*pos;
  }
  return true;
}

void SkipSeparator(const WCHAR* line, size_t* pos) {
  if (line[*pos] != 0) ++*pos;
}

// The delay of '/rc': decimal digits only, at most one hour. Anything else
// would sleep for a meaningless or endless time.
bool ParseRebootDelay(const WCHAR* line, size_t* pos, DWORD* delay) {
  DWORD value = 0;
  size_t p = *pos;
  for (; line[p] != 0 && line[p] != u'/' && !IsBlank(line[p]); ++p) {
    WCHAR c = line[p];
    // The limit is tested before each multiplication, so `value` is at most 3600000 here and the
    // next step gives at most 36000009, which a DWORD holds.
    if (c < u'0' || c > u'9' || value > kMaxRebootDelayMs) return false;
    value = value * 10 + static_cast<DWORD>(c - u'0');
  }
  // The last digit can still pass the limit: 3600001 is only 360000 when the loop tests it for the
  // last time.
  if (value > kMaxRebootDelayMs) return false;
  *delay = value;
  *pos = p;
  return true;
}

struct LetterRow {
  WCHAR letter;
  CommandType type;
};
const LetterRow kLetters[] = {
    {u'u', CmdUpdate}, {u'f', CmdRegistrySave}, {u'c', CmdRegistryClear}, {u'r', CmdReboot},
    {u'b', CmdReservedB}, {u'w', CmdReservedW}, {u's', CmdBackup},
};

const LetterRow* FindLetter(WCHAR letter) {
  for (const LetterRow& row : kLetters) {
    if (row.letter == letter) return &row;
  }
  return nullptr;
}

// Parses the command whose letter is at `pos`; leaves `pos` after its own characters.
bool ParseCommand(const WCHAR* line, size_t* pos, CommandEntry* entry) {
  WCHAR letter = line[*pos];
  const LetterRow* row = FindLetter(letter);
  if (row == nullptr) {
    NKDbgPrintfW(u"WARNING: nimbrel: Unknown Command parameter: %c\n\r", letter);
    PrintSupportedFormats();
    return false;
  }
  if (!IsCommandSupported(row->type)) {
    WarnRefused(letter);
    return false;
  }
  entry->command = row->type;
  ++*pos;
  switch (row->type) {
    case CmdUpdate:
      if (line[*pos] == u'e') {
        entry->showErrors = FALSE;
        ++*pos;
      }
      SkipSeparator(line, pos);
      if (!CopyArgument(line, pos, entry, letter)) return false;
      entry->unattended = TRUE;
      return true;
    case CmdRegistrySave:
    case CmdRegistryClear:
    case CmdReservedW:
      if (TakeUnattendedSuffix(line, pos, entry)) SkipSeparator(line, pos);
      return true;
    case CmdReservedB:
    case CmdBackup:
      TakeUnattendedSuffix(line, pos, entry);
      SkipSeparator(line, pos);
      return CopyArgument(line, pos, entry, letter);
    case CmdReboot:
      entry->delay = 0;
      if (line[*pos] == u'c') {
        entry->delay = 1;
        ++*pos;
        if (line[*pos] != 0 && line[*pos] != u'/' && !IsBlank(line[*pos]) &&
            !ParseRebootDelay(line, pos, &entry->delay)) {
          NKDbgPrintfW(u"WARNING: nimbrel: Invalid reboot delay (decimal milliseconds, at most %d): %c\n\r",
                       static_cast<int>(kMaxRebootDelayMs), letter);
          return false;
        }
      }
      return true;
  }
  return false;
}

}  // namespace

BOOL IsCommandSupported(CommandType type) {
  INT socId = GetSocId();
  for (const CommandSupportRow* row = kCommandSupportTable; row->mask != 0; ++row) {
    if (static_cast<INT>(row->socId) == socId) return (row->mask >> type) & 1 ? TRUE : FALSE;
  }
  // A SoC without a row in the table supports no command.
  return FALSE;
}

BOOL ParseCommandLine(LPWSTR line) {
  g_CommandList.count = 0;
  if (line == nullptr) return TRUE;
  // kLetters holds lower-case letters only, so this makes /U and /u alike. Section, format and
  // file name are lowered along with them.
  _wcslwr(line);
  size_t pos = 0;
  for (;;) {
    // A line that does not start with '/' gives an empty list and TRUE, which RunCommands answers
    // with the main dialog. A full list ends the parse with TRUE as well.
    if (line[pos] != u'/' || g_CommandList.count >= kMaxCommands) return TRUE;
    ++pos;
    CommandEntry* entry = &g_CommandList.entries[g_CommandList.count];
    entry->command = CmdUpdate;
    entry->argument[0] = 0;
    entry->unattended = FALSE;
    entry->showErrors = TRUE;
    if (!ParseCommand(line, &pos, entry)) return FALSE;
    ++g_CommandList.count;
    while (line[pos] != 0 && line[pos] != u'/') ++pos;
  }
}

BOOL SplitCommandArgument(DWORD index) {
  g_ToolState.SelectedSections[0] = 0;
  g_ToolState.SelectedFormat[0] = 0;
  g_ToolState.SelectedFileName[0] = 0;
  if (index >= g_CommandList.count) return FALSE;

  WCHAR* context = nullptr;
  WCHAR* tokens[3] = {};
  WCHAR* argument = g_CommandList.entries[index].argument;
  // An argument that ends in a comma lost its file to a '/' (or never had one).
  const size_t length = wcslen(argument);
  LPCWSTR hint = length > 0 && argument[length - 1] == u','
                     ? u": nothing follows its last comma (a / starts a new command, so module paths use "
                       u"backslashes: \\USB HD\\IMAGES\\nk.bin)"
                     : u"";
  for (int i = 0; i < 3; ++i) {
    tokens[i] = wcstok(i == 0 ? argument : nullptr, u",", &context);
    if (tokens[i] == nullptr) {
      return SetFailureReason(ERROR_INVALID_PARAMETER, u"the argument is not SECTION,FORMAT,FILE%s", hint);
    }
  }
  WCHAR* targets[3] = {g_ToolState.SelectedSections, g_ToolState.SelectedFormat, g_ToolState.SelectedFileName};
  for (int i = 0; i < 3; ++i) {
    wcsncpy(targets[i], tokens[i], kSelectionChars);
    targets[i][kSelectionChars - 1] = 0;
  }
  FailureReason_SetSubject(g_ToolState.SelectedSections, g_ToolState.SelectedFormat, g_ToolState.SelectedFileName);
  return TRUE;
}

void PrintSupportedFormats() {
  NKDbgPrintfW(u"Supported formats:\r\n");
  DWORD socBit = SocBit(GetSocId());
  for (const CatalogueEntry* row = SectionCatalogue; !CatalogueRowEnds(*row); ++row) {
    if (row->socMask == socBit) {
      NKDbgPrintfW(u"%s: section: %s, fileformat: %s\r\n", row->description, row->section, row->format);
    }
  }
}
