// The dialog templates of the tool (the program's resources). Positions and
// sizes are dialog units.
#include "ce/user_api.h"
#include "frontend/front_end.h"

namespace {

// WS_DISABLED is left out here, so a button that must start greyed out adds it in its own row.
constexpr DWORD kButton = WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON;

// Tab order follows row order. The two group boxes carry no WS_TABSTOP, so the keyboard skips
// them. Warmboot and Coldboot start disabled, and MainDialogProc enables them when the SoC masks
// allow it.
const DialogControl kMainControls[] = {
    {kIdSave, kClassButton, u"Save", kButton, 7, 13, 49, 12},
    {kIdClear, kClassButton, u"Clear", kButton, 62, 13, 49, 12},
    {kIdUpdate, kClassButton, u"Update", kButton, 7, 44, 49, 12},
    {kIdBackup, kClassButton, u"Backup", kButton, 62, 44, 49, 12},
    {kIdVersionInfo, kClassButton, u"Version Info", kButton, 7, 61, 49, 12},
    {kIdWarmboot, kClassButton, u"Warmboot", kButton | WS_DISABLED, 5, 82, 49, 19},
    {kIdColdboot, kClassButton, u"Coldboot", kButton | WS_DISABLED, 64, 82, 49, 19},
    {-1, kClassButton, u"Registry", WS_VISIBLE | BS_GROUPBOX, 3, 1, 112, 29},
    {kIdFlashSections, kClassButton, u"Flash sections", WS_VISIBLE | BS_GROUPBOX, 3, 33, 112, 44},
};

// Ids 1002 and 1004 are also used by buttons of the main dialog. That works because a control id
// is looked up within one dialog window.
const DialogControl kProgressControls[] = {
    // Created hidden; nothing handles it, so the work cannot be aborted.
    {IDCANCEL, kClassButton, u"Abort", WS_TABSTOP | BS_PUSHBUTTON, 38, 49, 58, 11},
    {kIdProgressBar, kClassProgress, u"", WS_VISIBLE | WS_BORDER, 4, 23, 126, 13},
    {kIdProgressText, kClassStatic, u"", WS_VISIBLE, 4, 4, 126, 17},
};

// LBS_NOTIFY makes the list report selection changes through WM_COMMAND. The Backup button starts
// disabled and has to be enabled at run time.
const DialogControl kBackupControls[] = {
    {-1, kClassStatic, u"Select Section", WS_VISIBLE, 3, 3, 53, 8},
    {kIdSectionList, kClassListBox, u"", WS_VISIBLE | WS_TABSTOP | LBS_NOTIFY | WS_VSCROLL | WS_BORDER, 3, 13, 75, 50},
    {kIdBackupStart, kClassButton, u"Backup", WS_VISIBLE | WS_TABSTOP | WS_DISABLED | BS_DEFPUSHBUTTON, 85, 13, 38, 13},
};

// N is deduced from the array, so the control count follows the table when rows are added: 9 for
// the main dialog, 3 for each of the others.
template <size_t N>
constexpr DialogTemplate MakeTemplate(int id, LPCWSTR title, short cx, short cy, const DialogControl (&controls)[N]) {
  return DialogTemplate{id, title, u"System", 8, 0, cx, cy, controls, N};
}

const DialogTemplate kMainDialog = MakeTemplate(kMainDialogId, u"Nimbrel", 118, 106, kMainControls);
const DialogTemplate kProgressDialog = MakeTemplate(kProgressDialogId, u"Progress", 134, 67, kProgressControls);
const DialogTemplate kBackupDialog = MakeTemplate(kBackupDialogId, u"BackUp", 128, 73, kBackupControls);

// The null pointer ends the list, as no count goes with it; new templates belong before it.
const DialogTemplate* const kDialogs[] = {&kMainDialog, &kProgressDialog, &kBackupDialog, nullptr};

}  // namespace

// The extern declaration in front_end.h gives this const object external linkage; without that
// include it would be local to this file.
const ResourceTable kNimbrelResources = {kDialogs};
