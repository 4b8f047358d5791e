// The operations of the dialogs and workers that the batch runner and the
// main dialog share.
#pragma once

#include "ce/types.h"

// Dialog templates and their controls.
constexpr int kMainDialogId = 101;
constexpr int kProgressDialogId = 102;
constexpr int kBackupDialogId = 104;

constexpr int kIdClear = 1000;
constexpr int kIdSave = 1001;
constexpr int kIdUpdate = 1002;
constexpr int kIdColdboot = 1003;
constexpr int kIdVersionInfo = 1004;
constexpr int kIdWarmboot = 1005;
constexpr int kIdBackup = 1006;
constexpr int kIdFlashSections = 1007;
constexpr int kIdProgressBar = 1002;
constexpr int kIdProgressText = 1004;
constexpr int kIdSectionList = 1055;
constexpr int kIdBackupStart = 1078;

// The tool's own version, shown in the main dialog's title.
constexpr int kToolVersionMajor = 7;
constexpr int kToolVersionMinor = 9;
constexpr int kToolVersionBuild = 0;

INT_PTR MainDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
INT_PTR BackupDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
INT_PTR ProgressDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

BOOL RegistrySave(HWND owner);
BOOL RegistryClear(HWND owner);
// Asks the BSP to reset the module; does not return when it does. FALSE (and
// a debug line) when the platform refuses the request.
BOOL RebootModule(BOOL cold);
// The version report of the running bootloader and OS image.
void ShowVersionReport(HWND owner);

// Thread routines: the argument is the owner window (null in batch mode).
DWORD UpdateWorker(LPVOID owner);
DWORD BackupWorker(LPVOID owner);

BOOL ShowProgress(HWND owner, LPCWSTR title);
BOOL CloseProgress();
void ProgressCallback(DWORD position);

// The file-type filter of the update file dialog, built from the catalogue
// rows of the running SoC that can be updated; sets each row's listIndex.
void BuildUpdateFilter(WCHAR* filter, DWORD filterChars);

// The resources of the program: its dialog templates.
extern const struct ResourceTable kNimbrelResources;
