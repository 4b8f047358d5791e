// Worker start-up, the progress dialog's bounded wait and the reboot
// request: the parts of the front end that need no back end.
#include <gtest/gtest.h>

#include <atomic>

#include "ce/windows.h"
#include "frontend/front_end.h"
#include "frontend/tool_state.h"
#include "frontend/workers.h"
#include "module_fixture.h"
#include "sim/module_config.h"
#include "ui/dialog_manager.h"
#include "ui/headless_renderer.h"

namespace nimbrel {
namespace {

using testing::ModuleFixture;

std::atomic<bool> g_release{false};
std::atomic<int> g_runs{0};

DWORD BlockingWorker(LPVOID) {
  ++g_runs;
  while (!g_release) Sleep(1);
  return TRUE;
}

TEST(StartWorkerThread, OnlyOneWorkerRunsAtATime) {
  ModuleFixture module(sim::PresetConfig(sim::SocKind::kImx6));
  g_release = false;
  g_runs = 0;
  EXPECT_TRUE(StartWorkerThread(BlockingWorker, nullptr, u"Update"));
  // A second click before the first worker is done starts nothing.
  EXPECT_FALSE(StartWorkerThread(BlockingWorker, nullptr, u"Update"));
  g_release = true;
  // Once the worker has ended, the next one may start.
  BOOL started = FALSE;
  for (int i = 0; i < 5000 && !started; ++i) {
    started = StartWorkerThread(BlockingWorker, nullptr, u"Update");
    if (!started) Sleep(1);
  }
  EXPECT_TRUE(started);
  for (int i = 0; i < 5000 && g_runs < 2; ++i) Sleep(1);
  EXPECT_EQ(g_runs, 2);
  for (int i = 0; i < 5000 && IsWorkerRunning(); ++i) Sleep(1);
  EXPECT_FALSE(IsWorkerRunning());
}

TEST(ShowProgress, AProgressDialogThatCannotOpenFailsTheWorkerAtOnce) {
  ModuleFixture module(sim::PresetConfig(sim::SocKind::kImx6));
  // No renderer: every dialog fails to show.
  g_ToolState.AppInstance = ui::MakeInstance(&kNimbrelResources);
  EXPECT_FALSE(ShowProgress(nullptr, u"Update..."));
  EXPECT_EQ(module.Debug(), u"ERROR: nimbrel: the progress dialog could not be shown\r\n");
  EXPECT_EQ(g_ToolState.ProgressWindow.load(), nullptr);
}

TEST(ShowProgress, OpensTheBarWithItsRangeAndTitle) {
  ModuleFixture module(sim::PresetConfig(sim::SocKind::kImx6));
  auto& script = ui::InstallRenderer(std::make_unique<ui::HeadlessRenderer>());
  g_ToolState.AppInstance = ui::MakeInstance(&kNimbrelResources);
  ASSERT_TRUE(ShowProgress(nullptr, u"Section Backup"));
  ProgressCallback(21845);
  ProgressCallback(65535);
  CloseProgress();
  ASSERT_TRUE(script.WaitFor([&] { return !script.Dialogs(kProgressDialogId).empty() &&
                                          !script.Dialogs(kProgressDialogId)[0].open; }));
  ui::DialogRecord progress = script.Dialogs(kProgressDialogId)[0];
  ui::UninstallRenderer();
  EXPECT_EQ(progress.titles.back(), u"Section Backup");
  const ui::ControlRecord* bar = progress.Control(kIdProgressBar);
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->range_low, 0);
  EXPECT_EQ(bar->range_high, 0xFFFF);
  EXPECT_EQ(bar->positions, (std::vector<int>{21845, 65535}));
  EXPECT_FALSE(progress.Control(IDCANCEL)->visible);  // the Abort button stays hidden
}

TEST(RebootModule, ARefusedRequestFailsWithADebugLine) {
  {
    // The BSP accepts, but the test's reset does not end the process.
    ModuleFixture module(sim::PresetConfig(sim::SocKind::kImx6));
    EXPECT_FALSE(RebootModule(TRUE));
    EXPECT_EQ(module.reboots(), 1);
  }
  sim::ModuleConfig config = sim::PresetConfig(sim::SocKind::kImx6);
  config.failing_kernel_codes = {IOCTL_HAL_REBOOT};
  ModuleFixture module(config);
  EXPECT_FALSE(RebootModule(FALSE));
  EXPECT_EQ(module.reboots(), 0);
  EXPECT_EQ(module.Debug().rfind(u"ERROR: nimbrel: the reboot request was refused (error ", 0), 0u);
}

}  // namespace
}  // namespace nimbrel
