// Dialogs, controls, message boxes and common dialogs, with Win32 semantics:
// modal loops per thread, an owner disabled while its modal child is open,
// dialog templates as data.
#pragma once

#include "ce/types.h"

using DLGPROC = INT_PTR (*)(HWND, UINT, WPARAM, LPARAM);

// Window styles used by the templates.
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr DWORD WS_DISABLED = 0x08000000;
constexpr DWORD WS_BORDER = 0x00800000;
constexpr DWORD WS_VSCROLL = 0x00200000;
constexpr DWORD WS_TABSTOP = 0x00010000;
constexpr DWORD BS_PUSHBUTTON = 0x0;
constexpr DWORD BS_DEFPUSHBUTTON = 0x1;
constexpr DWORD BS_GROUPBOX = 0x7;
constexpr DWORD LBS_NOTIFY = 0x1;

// Control classes.
inline constexpr const WCHAR* kClassButton = u"BUTTON";
inline constexpr const WCHAR* kClassStatic = u"STATIC";
inline constexpr const WCHAR* kClassListBox = u"LISTBOX";
inline constexpr const WCHAR* kClassProgress = u"msctls_progress32";

// One control of a template; positions and sizes in dialog units.
struct DialogControl {
  int id;  // -1 for a control without an id
  const WCHAR* className;
  const WCHAR* text;
  DWORD style;
  short x, y, cx, cy;
};

// A dialog template as data (the stand-in for a compiled resource).
struct DialogTemplate {
  int id;
  const WCHAR* title;
  const WCHAR* fontName;
  WORD fontSize;
  DWORD style;
  short cx, cy;
  const DialogControl* controls;
  size_t controlCount;
};

// The templates of a program, ended by a null entry. The host makes the
// program's HINSTANCE from its table (see the host's entry).
struct ResourceTable {
  const DialogTemplate* const* dialogs;
};

// Finds dialog template `id` among the resources of `instance`; null when absent.
const DialogTemplate* LoadDialogTemplate(HINSTANCE instance, int id);

// Runs a modal dialog on the calling thread and returns the value given to
// EndDialog, or -1 when the dialog cannot be shown (no renderer can show it:
// the text renderer refuses a dialog that needs a person).
INT_PTR DialogBoxIndirectParamW(HINSTANCE instance, const DialogTemplate* dialog, HWND owner, DLGPROC proc,
                                LPARAM param);
BOOL EndDialog(HWND dialog, INT_PTR result);

// Messages.
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_INITDIALOG = 0x0110;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_USER = 0x0400;
constexpr UINT PBM_SETRANGE = WM_USER + 1;
constexpr UINT PBM_SETPOS = WM_USER + 2;
constexpr UINT PBM_GETPOS = WM_USER + 8;
constexpr UINT LB_ADDSTRING = 0x0180;
constexpr UINT LB_RESETCONTENT = 0x0184;
constexpr UINT LB_SETCURSEL = 0x0186;
constexpr UINT LB_GETCURSEL = 0x0188;
constexpr UINT LB_GETTEXT = 0x0189;
constexpr UINT LB_GETCOUNT = 0x018B;
constexpr UINT LB_GETITEMDATA = 0x0199;
constexpr UINT LB_SETITEMDATA = 0x019A;
constexpr LRESULT LB_ERR = -1;
constexpr WORD LBN_SELCHANGE = 1;
constexpr WORD BN_CLICKED = 0;
// WM_COMMAND's wParam: the control id in the low word, the notification in the high word.
#define MAKEWPARAM(lo, hi) \
  (static_cast<WPARAM>(static_cast<DWORD>((static_cast<WORD>(lo)) | (static_cast<DWORD>(static_cast<WORD>(hi)) << 16))))

// Sends a message to a window and returns the result of its handling.
// Safe to call from any thread; dialog-procedure messages run on the
// dialog's own thread.
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam);
HWND GetDlgItem(HWND dialog, int id);
BOOL EnableWindow(HWND window, BOOL enable);
BOOL IsWindowEnabled(HWND window);
BOOL SetWindowTextW(HWND window, LPCWSTR text);
int GetWindowTextW(HWND window, LPWSTR buffer, int count);
constexpr int SW_HIDE = 0;
constexpr int SW_SHOW = 5;
BOOL ShowWindow(HWND window, int command);
BOOL IsWindowVisible(HWND window);

// Message boxes.
constexpr UINT MB_OK = 0x0;
constexpr UINT MB_OKCANCEL = 0x1;
constexpr UINT MB_YESNOCANCEL = 0x3;
constexpr UINT MB_YESNO = 0x4;
constexpr UINT MB_ICONERROR = 0x10;
constexpr UINT MB_ICONQUESTION = 0x20;
constexpr UINT MB_ICONWARNING = 0x30;
constexpr UINT MB_ICONINFORMATION = 0x40;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDYES = 6;
constexpr int IDNO = 7;
// Shows a box modal to `owner` (may be null) and returns the button chosen.
int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);

void InitCommonControls();

// Common file dialogs. Target layout: 76 bytes of 32-bit fields; the pointer
// slots are 64-bit on the host. The record never reaches a file.
constexpr DWORD OFN_HIDEREADONLY = 0x4;
constexpr DWORD OFN_OVERWRITEPROMPT = 0x2;
constexpr DWORD OFN_PATHMUSTEXIST = 0x800;
constexpr DWORD OFN_FILEMUSTEXIST = 0x1000;
struct OPENFILENAMEW {
  DWORD lStructSize;
  HWND hwndOwner;
  HINSTANCE hInstance;
  LPCWSTR lpstrFilter;  // pairs of NUL-terminated texts, ended by an extra NUL
  LPWSTR lpstrCustomFilter;
  DWORD nMaxCustFilter;
  DWORD nFilterIndex;  // 1-based; written back with the type chosen
  LPWSTR lpstrFile;    // in: initial name; out: the full path chosen
  DWORD nMaxFile;
  LPWSTR lpstrFileTitle;
  DWORD nMaxFileTitle;
  LPCWSTR lpstrInitialDir;
  LPCWSTR lpstrTitle;
  DWORD Flags;
  WORD nFileOffset;
  WORD nFileExtension;
  LPCWSTR lpstrDefExt;
  LPARAM lCustData;
  void* lpfnHook;
  LPCWSTR lpTemplateName;
};
// The target's record size, which callers put in lStructSize.
constexpr DWORD kOpenFileNameTargetSize = 76;
// FALSE when cancelled (or when no renderer can ask a person).
BOOL GetOpenFileNameW(OPENFILENAMEW* ofn);
BOOL GetSaveFileNameW(OPENFILENAMEW* ofn);
