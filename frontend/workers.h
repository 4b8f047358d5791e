// Starting the update and backup workers from the dialogs.
#pragma once

#include "ce/types.h"

// Starts `worker` on a thread of its own with `owner` as its argument,
// unless a worker is already running (a second click before the progress
// dialog is up must not start a second one). TRUE when it was started.
// `control` is the text of the dialog control that started it, which the
// failure record names.
BOOL StartWorkerThread(DWORD (*worker)(LPVOID), HWND owner, LPCWSTR control);
// TRUE while a worker started by StartWorkerThread runs.
BOOL IsWorkerRunning();

// How long a worker waits for the progress dialog to open.
constexpr DWORD kProgressOpenTimeoutMs = 5000;

// Copies `path` into LastFolder, cut after its last '\'.
void RememberFolder(LPCWSTR path);
// Empties SelectedSections, SelectedFormat and SelectedFileName.
void ClearSelection();
// Sets "format", "sections" and "filename" on the library, then "callback".
// At the first refusal shows the matching box (while errors are shown, owner
// `owner`) and returns FALSE.
BOOL SetLibraryParameters(HWND owner, LPCWSTR fileName);
