#include <atomic>

#include "ce/windows.h"
#include "frontend/front_end.h"
#include "frontend/section_catalogue.h"
#include "frontend/tool_state.h"
#include "frontend/workers.h"
#include "src/common/failure_reason.h"
#include "src/common/lib_cmn_fn.h"

namespace {

constexpr DWORD kFilterChars = 1024;

std::atomic<bool> g_workerRunning{false};
// Each ShowProgress has a number of its own. A progress dialog that opens
// after its ShowProgress gave up waiting is stale and ends itself, so it can
// never keep its owner disabled.
std::atomic<LPARAM> g_progressGeneration{0};

// Allocated on the heap because StartWorkerThread may return before the new thread reads it. The
// control text is kept as a pointer, so it must outlive the worker, as a string literal does.
struct WorkerStart {
  DWORD (*worker)(LPVOID);
  HWND owner;
  LPCWSTR control;
};

DWORD RunWorker(LPVOID parameter) {
  WorkerStart start = *static_cast<WorkerStart*>(parameter);
  // The new thread owns the block once it runs; the copy above lets it be freed before the long
  // work starts.
  LocalFree(parameter);
  FailureReason_BeginDialogCommand(start.control);
  DWORD result = start.worker(start.owner);
  FailureReason_End(static_cast<BOOL>(result));
  // Cleared last, so that no new worker can begin its failure record before this one has ended.
  g_workerRunning = false;
  return result;
}

struct ProgressStart {
  HWND owner;
  LPARAM generation;
};

DWORD ProgressThread(LPVOID parameter) {
  ProgressStart start = *static_cast<ProgressStart*>(parameter);
  LocalFree(parameter);
  const DialogTemplate* dialog = LoadDialogTemplate(g_ToolState.AppInstance, kProgressDialogId);
  // The modal dialog runs its message loop on this thread, so it keeps repainting while the worker
  // is busy. The call returns after EndDialog, and the thread ends with it.
  return static_cast<DWORD>(DialogBoxIndirectParamW(g_ToolState.AppInstance, dialog, start.owner,
                                                    ProgressDialogProc, start.generation));
}

void ShowError(HWND owner, LPCWSTR text) {
  if (g_ToolState.ShowErrors) MessageBoxW(owner, text, u"ERROR", MB_OK | MB_ICONERROR);
}

// Asks for the image file; fills the selection from the file type chosen.
BOOL AskForImageFile() {
  WCHAR filter[kFilterChars];
  BuildUpdateFilter(filter, kFilterChars);
  OPENFILENAMEW ofn = {};
  ofn.lStructSize = kOpenFileNameTargetSize;
  ofn.hwndOwner = g_ToolState.MainWindow;
  ofn.lpstrFilter = filter;
  ofn.nFilterIndex = 1;
  // The dialog reads this buffer as its initial file name and writes the chosen path back into it.
  // UpdateWorker gets here only while it is empty.
  ofn.lpstrFile = g_ToolState.SelectedFileName;
  ofn.nMaxFile = kSelectionChars;
  ofn.lpstrInitialDir = g_ToolState.LastFolder;
  ofn.Flags = OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST;
  if (!GetOpenFileNameW(&ofn)) return FALSE;

  RememberFolder(g_ToolState.SelectedFileName);
  for (const CatalogueEntry* row = SectionCatalogue; !CatalogueRowEnds(*row); ++row) {
    // nFilterIndex counts from 1 and listIndex from 0. On i.MX7 the third file type gives 3 - 1 =
    // 2, which is the registry row. Rows outside the list hold -1 and cannot match.
    if (row->listIndex == static_cast<INT>(ofn.nFilterIndex) - 1) {
      wcsncpy(g_ToolState.SelectedFormat, row->format, kSelectionChars - 1);
      wcsncpy(g_ToolState.SelectedSections, row->section, kSelectionChars - 1);
      break;
    }
  }
  FailureReason_SetSubject(g_ToolState.SelectedSections, g_ToolState.SelectedFormat, g_ToolState.SelectedFileName);
  return TRUE;
}

}  // namespace

BOOL StartWorkerThread(DWORD (*worker)(LPVOID), HWND owner, LPCWSTR control) {
  // The exchange tests and sets the flag in one step, so of two simultaneous calls only one goes
  // on. Each failure path below must clear it again.
  if (g_workerRunning.exchange(true)) return FALSE;
  auto* start = static_cast<WorkerStart*>(LocalAlloc(LPTR, sizeof(WorkerStart)));
  if (start != nullptr) {
    start->worker = worker;
    start->owner = owner;
    start->control = control;
    HANDLE thread = CreateThread(nullptr, 0, RunWorker, start, 0, nullptr);
    if (thread != nullptr) {
      // Closing the handle does not stop the thread; its end is seen through g_workerRunning.
      CloseHandle(thread);
      return TRUE;
    }
    LocalFree(start);
  }
  g_workerRunning = false;
  return FALSE;
}

BOOL IsWorkerRunning() { return g_workerRunning ? TRUE : FALSE; }

void RememberFolder(LPCWSTR path) {
  wcsncpy(g_ToolState.LastFolder, path, kSelectionChars - 1);
  g_ToolState.LastFolder[kSelectionChars - 1] = 0;
  WCHAR* lastSeparator = wcsrchr(g_ToolState.LastFolder, u'\\');
  // "\USB HD\IMAGES\nk.bin" becomes "\USB HD\IMAGES\". A path without a backslash stays whole.
  if (lastSeparator != nullptr) lastSeparator[1] = 0;
}

void ClearSelection() {
  g_ToolState.SelectedSections[0] = 0;
  g_ToolState.SelectedFormat[0] = 0;
  g_ToolState.SelectedFileName[0] = 0;
}

// Adds to a refused format what the user can write instead: the formats the
// catalogue gives the section on this SoC, and a blank that made the name
// unknown ('os, bin, FILE').
void AddFormatGuidance() {
  const DWORD socBit = SocBit(GetSocId());
  LPCWSTR separator = u"; section %s takes ";
  for (const CatalogueEntry* row = SectionCatalogue; !CatalogueRowEnds(*row); ++row) {
    if (!CatalogueRowIsFor(*row, socBit) || wcscmp(row->section, g_ToolState.SelectedSections) != 0) continue;
    AppendFailureReason(separator, row->section);
    AppendFailureReason(u"%s", row->format);
    separator = u", ";
  }
  LPCWSTR format = g_ToolState.SelectedFormat;
  const size_t length = wcslen(format);
  if (length > 0 && (format[0] == u' ' || format[length - 1] == u' ')) {
    AppendFailureReason(u"; the format \"%s\" holds a blank: write SECTION,FORMAT,FILE with no blanks beside the commas",
                        format);
  }
}

BOOL SetLibraryParameters(HWND owner, LPCWSTR fileName) {
  struct Step {
    LPCWSTR name;
    LPCWSTR value;
    LPCWSTR error;
  };
  const Step steps[] = {
      {u"format", g_ToolState.SelectedFormat, u"Error setting file format.\n"},
      {u"sections", g_ToolState.SelectedSections, u"Error setting section.\n"},
      {u"filename", fileName, u"Error setting file name.\n"},
  };
  for (const Step& step : steps) {
    if (!UpdateLib_SetParamString(g_ToolState.LibraryHandle, step.name, step.value)) {
      ShowError(owner, step.error);
      if (step.value == g_ToolState.SelectedFormat && GetFailureRecord()->reason[0] != 0) AddFormatGuidance();
      return SetFailureReason(ERROR_INVALID_PARAMETER, u"the tool takes no %s \"%s\"", step.name, step.value);
    }
  }
  UpdateLib_SetParamInt(g_ToolState.LibraryHandle, u"callback", reinterpret_cast<UpdateLibInt>(&ProgressCallback));
  return TRUE;
}

void BuildUpdateFilter(WCHAR* filter, DWORD filterChars) {
  DWORD socBit = SocBit(GetSocId());
  size_t used = 0;
  INT added = 0;
  filter[0] = 0;
  filter[1] = 0;
  // All rows are reset first, so an index from an earlier call cannot survive on a row that is
  // left out this time.
  for (CatalogueEntry* row = SectionCatalogue; !CatalogueRowEnds(*row); ++row) row->listIndex = -1;
  for (CatalogueEntry* row = SectionCatalogue; !CatalogueRowEnds(*row); ++row) {
    if (!CatalogueRowIsFor(*row, socBit) || !row->updateAllowed) continue;
    size_t description = wcslen(row->description);
    size_t pattern = wcslen(row->pattern);
    // The two texts need their own terminators plus the one that ends the list, and 5 covers these
    // with two characters to spare. The first row that does not fit ends the list, and later rows
    // keep -1.
    if (description + pattern + used + 5 > filterChars) break;
    wcscpy(filter + used, row->description);
    used += description + 1;
    wcscpy(filter + used, row->pattern);
    used += pattern + 1;
    // Ends the list after every pair; the next pair overwrites it. "i.MX7 os image" and "*.bin"
    // take 15 + 6 characters, so this zero lands at index 21.
    filter[used] = 0;
    row->listIndex = added++;
  }
}

DWORD UpdateWorker(LPVOID ownerParameter) {
  HWND owner = static_cast<HWND>(ownerParameter);
  // A file name that is already set skips the question, in which case the section and format must
  // have been selected too.
  if (g_ToolState.SelectedFileName[0] == 0 && !AskForImageFile()) return FALSE;

  if (!SetLibraryParameters(owner, g_ToolState.SelectedFileName)) {
    ClearSelection();
    return FALSE;
  }
  BOOL result = FALSE;
  if (ShowProgress(owner, u"Update...")) result = UpdateLib_Update(g_ToolState.LibraryHandle);
  if (!result) MessageBoxW(owner, u"Update Failed.\n", u"ERROR", MB_OK | MB_ICONERROR);
  CloseProgress();
  // Emptying the file name makes the next update ask for a file again.
  ClearSelection();
  return static_cast<DWORD>(result);
}

BOOL ShowProgress(HWND owner, LPCWSTR title) {
  // Clears ProgressWindow as well as closing an old dialog; otherwise the wait below would end at
  // once on the old window.
  CloseProgress();
  auto* start = static_cast<ProgressStart*>(LocalAlloc(LPTR, sizeof(ProgressStart)));
  HANDLE thread = nullptr;
  if (start != nullptr) {
    start->owner = owner;
    start->generation = ++g_progressGeneration;
    thread = CreateThread(nullptr, 0, ProgressThread, start, 0, nullptr);
    if (thread == nullptr) LocalFree(start);
  }
  if (thread == nullptr) {
    NKDbgPrintfW(u"ERROR: nimbrel: cannot start the progress dialog\r\n");
    return FALSE;
  }
  // Polled every millisecond, but bounded: a dialog that cannot open (its
  // thread ended) or never opens fails the worker instead of hanging it.
  DWORD started = GetTickCount();
  BOOL opened = TRUE;
  while (g_ToolState.ProgressWindow == nullptr) {
    // The wait serves as the one-millisecond pause and also notices that the thread has ended. The
    // window is tested again because it may have been stored since the loop condition was checked.
    if (WaitForSingleObject(thread, 1) == WAIT_OBJECT_0 && g_ToolState.ProgressWindow == nullptr) {
      NKDbgPrintfW(u"ERROR: nimbrel: the progress dialog could not be shown\r\n");
      opened = FALSE;
      break;
    }
    // The unsigned difference stays right when the tick count wraps: from 0xFFFFFF00 to 0x00000100
    // gives 0x200, or 512 ms.
    if (GetTickCount() - started >= kProgressOpenTimeoutMs) {
      NKDbgPrintfW(u"ERROR: nimbrel: the progress dialog did not open within %d ms\r\n",
                   static_cast<int>(kProgressOpenTimeoutMs));
      opened = FALSE;
      break;
    }
  }
  CloseHandle(thread);
  if (!opened) {
    ++g_progressGeneration;  // a dialog that still opens is stale
    return FALSE;
  }
  HWND progress = g_ToolState.ProgressWindow;
  // Sets the bar's range to 0 to 65535, so the positions given to ProgressCallback are on that
  // scale.
  SendDlgItemMessageW(progress, kIdProgressBar, PBM_SETRANGE, 0, MAKELPARAM(0, 0xFFFF));
  SetWindowTextW(progress, title);
  return TRUE;
}

BOOL CloseProgress() {
  // Taking the window and storing null in one step means that only one caller ends a given dialog;
  // with no dialog open nothing happens.
  HWND progress = g_ToolState.ProgressWindow.exchange(nullptr);
  if (progress != nullptr) EndDialog(progress, 0);
  return TRUE;
}

void ProgressCallback(DWORD position) {
  HWND progress = g_ToolState.ProgressWindow;
  if (progress != nullptr) SendDlgItemMessageW(progress, kIdProgressBar, PBM_SETPOS, position, 0);
}

INT_PTR ProgressDialogProc(HWND window, UINT message, WPARAM, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG:
      // lParam is the generation ShowProgress handed to this dialog. If ShowProgress has since
      // given up or started another, the numbers differ and the window is not published.
      if (lParam != g_progressGeneration) {
        EndDialog(window, 0);
        return FALSE;
      }
      // This store releases the worker polling in ShowProgress.
      g_ToolState.ProgressWindow = window;
      return FALSE;
    // Reported as handled without acting, so the Esc key does not close the dialog during an
    // update.
    case WM_COMMAND:
      return TRUE;
    default:
      return FALSE;
  }
}
