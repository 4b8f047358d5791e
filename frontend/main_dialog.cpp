/*
 * Runs the tool's main window: it sets the title and the reboot buttons, then turns button presses
 * into registry, update, backup, version and reboot actions. Registry and reboot commands run on
 * the dialog's own thread, between the begin and end of a failure record. An update goes to a
 * worker thread, which does its own recording. The registry functions read the library handle and
 * the Unattended flag from g_ToolState, so both must be set before they are called.
 */
#include "ce/windows.h"
#include "frontend/front_end.h"
#include "frontend/tool_state.h"
#include "frontend/workers.h"
#include "src/common/failure_reason.h"
#include "src/common/kernel_codes.h"
#include "src/common/lib_cmn_fn.h"

namespace {

constexpr size_t kReportChars = 512;

// The trailing space in each text separates the family from the SoC name, since the report joins
// the two directly, as in "KESTRIN IMX7".
LPCWSTR FamilyText(DWORD family) {
  switch (family) {
    case kModuleFamilyKestrin:
      return u"KESTRIN ";
    case kModuleFamilyLumeth:
      return u"LUMETH ";
    default:
      return u"UKNOWN MOD FAMILY ";
  }
}

LPCWSTR SocText(INT socId) {
  switch (socId) {
    case kSocIdVybrid:
      return u"Vybrid";
    case kSocIdImx6:
      return u"IMX6";
    case kSocIdImx7:
      return u"IMX7";
    default:
      return u"UNKNOWN SOC";
  }
}

// "BETA, Build N" for a beta build number in the high half of `word`, else empty.
void BetaText(DWORD word, WCHAR* text, size_t chars) {
  // For 0x00030002 the high half gives build 3 and the text "BETA, Build 3"; the caller prints the
  // low half, 2, as the minor version.
  DWORD build = word >> 16;
  if (build == 0) {
    text[0] = 0;
  } else {
    _snwprintf(text, chars, u"BETA, Build %d", static_cast<int>(build));
  }
}

// A command of the main dialog's buttons, recorded for the host under the
// button's text.
void RunDialogCommand(LPCWSTR control, BOOL (*command)(HWND), HWND window) {
  FailureReason_BeginDialogCommand(control);
  FailureReason_End(command(window));
}

void OnInitDialog(HWND window) {
  UpdateLibVersion version = {};
  UpdateLib_GetVersion(&version);
  WCHAR title[64];
  _snwprintf(title, 64, u"Nimbrel %d.%d.%d (%d.%d)", kToolVersionMajor, kToolVersionMinor, kToolVersionBuild,
             static_cast<int>(version.major), static_cast<int>(version.minor));
  SetWindowTextW(window, title);
}

}  // namespace

// The box depends on Unattended, but the result is returned either way, so a batch run still
// learns of a failure.
BOOL RegistrySave(HWND owner) {
  BOOL result = UpdateLib_SaveRegistry(g_ToolState.LibraryHandle);
  if (!g_ToolState.Unattended) {
    if (result) {
      MessageBoxW(owner, u"Registry successfully saved", u"Registry", MB_OK);
    } else {
      MessageBoxW(owner, u"Registry save FAILED!", u"Registry", MB_OK | MB_ICONERROR);
    }
  }
  return result;
}

BOOL RegistryClear(HWND owner) {
  BOOL result = UpdateLib_ClearRegistry(g_ToolState.LibraryHandle);
  if (!g_ToolState.Unattended) {
    if (result) {
      MessageBoxW(owner, u"Registry successfully cleared", u"Registry", MB_OK);
    } else {
      MessageBoxW(owner, u"", u"Registry", MB_OK | MB_ICONERROR);
    }
  }
  return result;
}

BOOL RebootModule(BOOL) {
  // Warm and cold reboots send the same request. When the BSP accepts it the
  // module resets and this call does not come back.
  if (KernelIoControl(IOCTL_HAL_REBOOT, nullptr, 0, nullptr, 0, nullptr)) return TRUE;
  NKDbgPrintfW(u"ERROR: nimbrel: the reboot request was refused (error %d)\r\n", static_cast<int>(GetLastError()));
  return SetFailureReason(GetLastError(), u"the kernel refused the reboot (error %u)", GetLastError());
}

void ShowVersionReport(HWND owner) {
  WCHAR identity[64];
  _snwprintf(identity, 64, u"%s%s", FamilyText(GetModuleFamily()), SocText(GetSocId()));

  // Words 1 and 2 hold the image version, words 3 and 4 the bootloader version. In each pair the
  // second word carries the minor number in its low half and the beta build in its high half.
  BspVersionReply reply = {};
  DWORD returned = 0;
  if (!KernelIoControl(IOCTL_BSP_GET_VERSION, nullptr, 0, &reply, sizeof(reply), &returned)) {
    // An older BSP answers three words: its image version stands for the
    // bootloader's too. The buffer is cleared so a refusal shows zeros.
    DWORD shortReply[3] = {};
    KernelIoControl(IOCTL_BSP_GET_VERSION, nullptr, 0, shortReply, sizeof(shortReply), &returned);
    reply.word[0] = shortReply[0];
    reply.word[1] = shortReply[1];
    reply.word[2] = shortReply[2];
    reply.word[3] = reply.word[1];
    reply.word[4] = reply.word[2];
  }

  WCHAR beta[32];
  WCHAR text[kReportChars];
  BetaText(reply.word[4], beta, 32);
  int used = _snwprintf(text, kReportChars, u"Bootloader (running)\r\nID:\t%s\r\nVer:\t%d.%d %s\r\n\r\n\r\n", identity,
                        static_cast<int>(reply.word[3]), static_cast<int>(reply.word[4] & 0xFFFF), beta);
  // _snwprintf returns a negative count when the text does not fit. Starting again at 0 keeps the
  // offset and the remaining size below from going out of range; the image part then overwrites
  // the bootloader part.
  if (used < 0) used = 0;

  OSVERSIONINFOW os = {};
  os.dwOSVersionInfoSize = sizeof(os);
  GetVersionExW(&os);
  // The same buffer is reused, which works because the bootloader's beta text has already been
  // formatted into the report.
  BetaText(reply.word[2], beta, 32);
  _snwprintf(text + used, kReportChars - static_cast<size_t>(used), u"Image (running)\r\nID:\t%s\r\nVer:\t%d.%d %s (CE %d.%d)",
             identity, static_cast<int>(reply.word[1]), static_cast<int>(reply.word[2] & 0xFFFF), beta,
             static_cast<int>(os.dwMajorVersion), static_cast<int>(os.dwMinorVersion));
  MessageBoxW(owner, text, u"BSP Version", MB_OK);
}

INT_PTR MainDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM) {
  switch (message) {
    case WM_INITDIALOG: {
      OnInitDialog(window);
      // The result of WM_INITDIALOG only decides who sets the keyboard focus, so returning FALSE
      // does not close the dialog. It stays open with both reboot buttons still disabled.
      if (g_ToolState.LibraryHandle == nullptr) {
        MessageBoxW(window, u"Error initializing update lib.", u"Error", MB_OK | MB_ICONERROR);
        return FALSE;
      }
      g_ToolState.MainWindow = window;
      DWORD socBit = SocBit(GetSocId());
      // A button is enabled only when the running SoC's bit is in its mask. The default
      // WarmbootSocMask of 0 therefore leaves Warmboot greyed out.
      if ((g_ToolState.WarmbootSocMask & socBit) != 0) EnableWindow(GetDlgItem(window, kIdWarmboot), TRUE);
      if ((g_ToolState.ColdbootSocMask & socBit) != 0) EnableWindow(GetDlgItem(window, kIdColdboot), TRUE);
      return TRUE;
    }
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case kIdSave:
          RunDialogCommand(u"Save", RegistrySave, window);
          break;
        case kIdClear:
          RunDialogCommand(u"Clear", RegistryClear, window);
          break;
        case kIdUpdate:
          // The result is ignored: a click while a worker is running simply does nothing.
          StartWorkerThread(UpdateWorker, window, u"Update");
          break;
        case kIdBackup:
          // This call is modal and returns only when the backup dialog has ended, with the main
          // window disabled meanwhile.
          DialogBoxIndirectParamW(g_ToolState.AppInstance,
                                  LoadDialogTemplate(g_ToolState.AppInstance, kBackupDialogId), window,
                                  BackupDialogProc, 0);
          break;
        case kIdVersionInfo:
          ShowVersionReport(window);
          break;
        case kIdWarmboot:
          RunDialogCommand(u"Warmboot", [](HWND) { return RebootModule(FALSE); }, window);
          break;
        case kIdColdboot:
          RunDialogCommand(u"Coldboot", [](HWND) { return RebootModule(TRUE); }, window);
          break;
        // The close box and the Esc key both arrive as IDCANCEL, as the template has no button
        // with that id.
        case IDCANCEL:
          // The library stays open while a worker may still use it.
          if (!IsWorkerRunning()) EndDialog(window, 0);
          break;
        default:
          break;
      }
      return TRUE;
    default:
      return FALSE;
  }
}
