#include "ce/windows.h"
#include "frontend/front_end.h"
#include "frontend/section_catalogue.h"
#include "frontend/tool_state.h"
#include "frontend/workers.h"
#include "src/common/failure_reason.h"
#include "src/common/lib_cmn_fn.h"

namespace {

constexpr DWORD kSaveFilterChars = 128;
// Names tried for the temporary file beside a backup's target.
constexpr int kTemporaryNameAttempts = 10;

void ShowError(HWND owner, LPCWSTR text) {
  if (g_ToolState.ShowErrors) MessageBoxW(owner, text, u"ERROR", MB_OK | MB_ICONERROR);
}

bool IsBackupRowFor(const CatalogueEntry& row, DWORD socBit) {
  return CatalogueRowIsFor(row, socBit) && row.backupAllowed;
}

// The backup row of the selected section and format; null when there is
// none, with the reason: the section has no backup, or takes another format.
const CatalogueEntry* FindSelectedBackupRow() {
  DWORD socBit = SocBit(GetSocId());
  const CatalogueEntry* sameSection = nullptr;
  for (const CatalogueEntry* row = SectionCatalogue; !CatalogueRowEnds(*row); ++row) {
    if (!IsBackupRowFor(*row, socBit) || _wcsicmp(row->section, g_ToolState.SelectedSections) != 0) continue;
    if (_wcsicmp(row->format, g_ToolState.SelectedFormat) == 0) return row;
    sameSection = row;
  }
  if (sameSection == nullptr) {
    SetFailureReason(ERROR_NOT_SUPPORTED, u"the section %s has no backup", g_ToolState.SelectedSections);
  } else {
    SetFailureReason(ERROR_NOT_SUPPORTED, u"the backup of %s takes format %s, not %s", sameSection->section,
                     sameSection->format, g_ToolState.SelectedFormat);
  }
  return nullptr;
}

// Asks where to save the backup of `row`; `target` holds "Backup" on entry.
BOOL AskForBackupFile(HWND owner, const CatalogueEntry& row, WCHAR* target) {
  WCHAR defaultExtension[kSelectionChars];
  if (row.pattern[0] == u'*') {
    // "*.cfg": name "Backup.cfg", extension "cfg".
    wcsncpy(target + wcslen(target), row.pattern + 1, kSelectionChars - wcslen(target) - 1);
    wcsncpy(defaultExtension, wcslen(row.pattern) >= 2 ? row.pattern + 2 : u"", kSelectionChars - 1);
  } else {
    wcsncpy(target, row.pattern, kSelectionChars - 1);
    wcsncpy(defaultExtension, row.pattern, kSelectionChars - 1);
  }
  target[kSelectionChars - 1] = 0;
  defaultExtension[kSelectionChars - 1] = 0;

  WCHAR filter[kSaveFilterChars] = {};
  size_t description = wcslen(row.description);
  size_t pattern = wcslen(row.pattern);
  if (description + pattern + 3 > kSaveFilterChars) return FALSE;
  wcscpy(filter, row.description);
  wcscpy(filter + description + 1, row.pattern);

  OPENFILENAMEW ofn = {};
  ofn.lStructSize = kOpenFileNameTargetSize;
  ofn.hwndOwner = owner;
  ofn.lpstrFilter = filter;
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = target;
  ofn.nMaxFile = kSelectionChars;
  ofn.lpstrTitle = u"Save Section As";
  ofn.lpstrDefExt = defaultExtension;
  ofn.Flags = OFN_PATHMUSTEXIST | OFN_HIDEREADONLY;
  if (!GetSaveFileNameW(&ofn)) return FALSE;
  RememberFolder(target);
  FailureReason_SetSubject(row.section, row.format, target);
  return TRUE;
}

// Makes a new, empty file beside `target` for the back end to write into:
// "<target>.new", else "<target>.new1" ... An existing file is never taken.
BOOL CreateTemporaryFile(LPCWSTR target, WCHAR* temporary) {
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    const int length = attempt == 0 ? _snwprintf(temporary, kSelectionChars, u"%s.new", target)
                                    : _snwprintf(temporary, kSelectionChars, u"%s.new%d", target, attempt);
    if (length < 0) break;
    HANDLE file = CreateFileW(temporary, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      CloseHandle(file);
      return TRUE;
    }
    if (GetLastError() != ERROR_FILE_EXISTS) break;
  }
  temporary[0] = 0;
  const DWORD error = GetLastError();
  NKDbgPrintfW(u"ERROR: nimbrel: no temporary file can be made beside %s\r\n", target);
  if (error == ERROR_PATH_NOT_FOUND) {
    // The folder of the target, for the user to make or correct.
    wcsncpy(temporary, target, kSelectionChars - 1);
    temporary[kSelectionChars - 1] = 0;
    WCHAR* lastSeparator = wcsrchr(temporary, u'\\');
    if (lastSeparator != nullptr) lastSeparator[lastSeparator == temporary ? 1 : 0] = 0;
    SetFailureReason(error, u"no temporary file can be made beside the file (error %u): the folder %s does not exist",
                     error, temporary);
    temporary[0] = 0;
    return FALSE;
  }
  return SetFailureReason(error, u"no temporary file can be made beside the file (error %u)", error);
}

// Puts the finished backup in the target's place in one step.
BOOL ReplaceTarget(LPCWSTR temporary, LPCWSTR target) {
  if (MoveFileW(temporary, target)) return TRUE;
  if (GetLastError() == ERROR_ALREADY_EXISTS && DeleteAndRenameFile(target, temporary)) return TRUE;
  NKDbgPrintfW(u"ERROR: nimbrel: the backup cannot replace %s (error %u)\r\n", target, GetLastError());
  return SetFailureReason(GetLastError(), u"the backup cannot replace the file (error %u)", GetLastError());
}

}  // namespace

INT_PTR BackupDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM) {
  switch (message) {
    case WM_INITDIALOG: {
      DWORD socBit = SocBit(GetSocId());
      for (const CatalogueEntry* row = SectionCatalogue; !CatalogueRowEnds(*row); ++row) {
        if (!IsBackupRowFor(*row, socBit)) continue;
        WCHAR text[64];
        _snwprintf(text, 64, u"%s(%s)", row->section, row->format);
        LRESULT item = SendDlgItemMessageW(window, kIdSectionList, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
        SendDlgItemMessageW(window, kIdSectionList, LB_SETITEMDATA, static_cast<WPARAM>(item),
                            static_cast<LPARAM>(row - SectionCatalogue));
      }
      return TRUE;
    }
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case IDCANCEL:
          EndDialog(window, 0);
          break;
        case kIdSectionList:
          EnableWindow(GetDlgItem(window, kIdBackupStart),
                       SendDlgItemMessageW(window, kIdSectionList, LB_GETCURSEL, 0, 0) != LB_ERR);
          break;
        case kIdBackupStart: {
          // A second click while a backup starts must not change its selection.
          if (IsWorkerRunning()) break;
          LRESULT item = SendDlgItemMessageW(window, kIdSectionList, LB_GETCURSEL, 0, 0);
          if (item == LB_ERR) break;
          LRESULT rowIndex =
              SendDlgItemMessageW(window, kIdSectionList, LB_GETITEMDATA, static_cast<WPARAM>(item), 0);
          if (rowIndex < 0 || rowIndex >= static_cast<LRESULT>(kCatalogueRows)) break;
          const CatalogueEntry& row = SectionCatalogue[rowIndex];
          wcsncpy(g_ToolState.SelectedSections, row.section, kSelectionChars - 1);
          wcsncpy(g_ToolState.SelectedFormat, row.format, kSelectionChars - 1);
          StartWorkerThread(BackupWorker, window, u"Backup");
          break;
        }
        default:
          break;
      }
      return TRUE;
    default:
      return FALSE;
  }
}

DWORD BackupWorker(LPVOID ownerParameter) {
  HWND owner = static_cast<HWND>(ownerParameter);
  WCHAR target[kSelectionChars] = u"Backup";
  WCHAR temporary[kSelectionChars];
  BOOL result = FALSE;

  // A section and format the catalogue gives no backup is refused before
  // any file is touched, in batch mode as well.
  const CatalogueEntry* row = FindSelectedBackupRow();
  if (row == nullptr) {
    ShowError(owner, u"Invalid section/format selection.\n");
    goto done;
  }
  if (g_ToolState.SelectedFileName[0] == 0) {
    if (!AskForBackupFile(owner, *row, target)) goto done;
  } else {
    wcsncpy(target, g_ToolState.SelectedFileName, kSelectionChars - 1);
    target[kSelectionChars - 1] = 0;
  }

  if (GetFileAttributesW(target) != INVALID_FILE_ATTRIBUTES && !g_ToolState.Unattended &&
      MessageBoxW(owner, u"Do you want to overwrite the file?", u"File Exists", MB_YESNO | MB_ICONQUESTION) != IDYES) {
    // A script meets this in text mode, where questions are answered No.
    SetFailureReason(ERROR_CANCELLED, u"the file exists and the question to overwrite it was answered No"
                                      u" (/su overwrites without asking)");
    goto done;
  }
  if (!ShowProgress(owner, u"Section Backup")) goto done;
  // The library writes a temporary file that replaces the target only when
  // the backup succeeded: a failed backup leaves the old file as it was.
  if (CreateTemporaryFile(target, temporary)) {
    if (!SetLibraryParameters(owner, temporary)) {
      DeleteFileW(temporary);
      goto done;
    }
    result = UpdateLib_Backup(g_ToolState.LibraryHandle);
    if (result && !ReplaceTarget(temporary, target)) result = FALSE;
    if (!result) DeleteFileW(temporary);
  }
  if (!result && g_ToolState.ShowErrors) {
    WCHAR text[kSelectionChars + 64];
    _snwprintf(text, kSelectionChars + 64, u"Backup error when generating file.\n%s", target);
    MessageBoxW(owner, text, u"ERROR", MB_OK | MB_ICONERROR);
  }

done:
  if (g_ToolState.ShowErrors) CloseProgress();
  return static_cast<DWORD>(result);
}
