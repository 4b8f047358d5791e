// Shows the tool's main dialog (template 101, with the real handlers behind
// its buttons) through the terminal renderer on a module, without the update
// library, so the terminal test can run where the library cannot open yet.
// The dialog's own setup is done here: Coldboot enabled, as on the module's
// SoCs. Exit code 1 when the dialog was closed, 0 on a failure to start.
//
//   terminal_ui_driver MODULE_DIR
#include <cstdio>
#include <memory>
#include <string>

#include "frontend/front_end.h"
#include "frontend/tool_state.h"
#include "host/session.h"
#include "ui/dialog_manager.h"
#include "ui/terminal_renderer.h"

namespace {

INT_PTR DriverDialogProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message != WM_INITDIALOG) return MainDialogProc(window, message, wparam, lparam);
  g_ToolState.MainWindow = window;
  EnableWindow(GetDlgItem(window, kIdColdboot), TRUE);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: terminal_ui_driver MODULE_DIR\n");
    return 0;
  }
  nimbrel::host::SessionOptions options;
  options.module_dir = argv[1];
  std::string error;
  std::unique_ptr<nimbrel::host::Session> session = nimbrel::host::Session::Open(options, &error);
  if (!session) {
    std::fprintf(stderr, "terminal_ui_driver: %s\n", error.c_str());
    return 0;
  }
  nimbrel::ui::InstallRenderer(std::make_unique<nimbrel::ui::TerminalRenderer>());
  g_ToolState.AppInstance = nimbrel::ui::MakeInstance(&kNimbrelResources);
  INT_PTR result = DialogBoxIndirectParamW(g_ToolState.AppInstance,
                                           LoadDialogTemplate(g_ToolState.AppInstance, kMainDialogId), nullptr,
                                           DriverDialogProc, 0);
  nimbrel::ui::UninstallRenderer();
  return result == 0 ? 1 : 0;
}
