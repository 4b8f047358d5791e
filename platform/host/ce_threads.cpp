// Threads, waiting, time and the OS version of the CE subset.
//
// A CE thread runs on a detached host thread. Its handle holds only the
// shared completion record, so closing the handle never stops or joins the
// thread: a routine still running when its handle is closed runs on.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "ce/base_api.h"
#include "host/handle_table.h"
#include "host/services.h"
#include "host/host_error.h"

namespace nimbrel::host {
namespace {

struct ThreadCompletion {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
};

class ThreadObject : public HandleObject {
 public:
  explicit ThreadObject(std::shared_ptr<ThreadCompletion> completion) : completion_(std::move(completion)) {}
  ThreadCompletion& completion() { return *completion_; }

 private:
  std::shared_ptr<ThreadCompletion> completion_;
};

constexpr DWORD kPlatformCe = 3;  // dwPlatformId of a CE system

}  // namespace
}  // namespace nimbrel::host

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, DWORD, LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                    LPDWORD threadId) {
  using namespace nimbrel::host;
  // No creation flag (such as starting suspended) is supported.
  if (start == nullptr || flags != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  static std::atomic<DWORD> next_id{1};
  auto completion = std::make_shared<ThreadCompletion>();
  try {
    std::thread([completion, start, parameter] {
      start(parameter);
      std::lock_guard lock(completion->mutex);
      completion->done = true;
      completion->finished.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    SetLastError(ErrorFromErrno(e.code().value()));
    return nullptr;
  }
  if (threadId != nullptr) *threadId = next_id++;
  return ProcessHandles().Add(std::make_shared<ThreadObject>(std::move(completion)));
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  using namespace nimbrel::host;
  const auto thread = ProcessHandles().FindAs<ThreadObject>(handle);
  if (!thread) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  ThreadCompletion& completion = thread->completion();
  std::unique_lock lock(completion.mutex);
  auto is_done = [&completion] { return completion.done; };
  if (milliseconds == INFINITE) {
    completion.finished.wait(lock, is_done);
    return WAIT_OBJECT_0;
  }
  return completion.finished.wait_for(lock, std::chrono::milliseconds(milliseconds), is_done) ? WAIT_OBJECT_0
                                                                                               : WAIT_TIMEOUT;
}

void Sleep(DWORD milliseconds) {
  if (const auto& sleep = nimbrel::host::CurrentServices().sleep) {
    sleep(milliseconds);
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

DWORD GetTickCount() {
  // Milliseconds of the host's monotonic clock, wrapping at 32 bits as on the target.
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

BOOL GetVersionExW(OSVERSIONINFOW* info) {
  if (info == nullptr || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *info = OSVERSIONINFOW{};
  info->dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
  info->dwMajorVersion = 8;
  info->dwMinorVersion = 0;
  info->dwPlatformId = nimbrel::host::kPlatformCe;
  return TRUE;
}
