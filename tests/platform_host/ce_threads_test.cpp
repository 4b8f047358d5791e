/*
 * Runs the CE thread, wait, last-error, version and tick calls and checks their results and error
 * codes. The thread tests hand CreateThread either a lambda that ends by itself or WaitAtGate,
 * which blocks until the test fulfils a promise, so "still running" is a state the test controls
 * and not a matter of timing. Routines share data with the test through a pointer to one of its
 * locals, so the test has to wait for the routine before it reads the results.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "ce/base_api.h"

namespace {

// A routine that waits until the test lets it finish, then reports.
struct Gate {
  std::promise<void> release;
  // Must stay below release: members are initialised in declaration order, and this one takes its
  // future from that promise.
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> finished;
};

DWORD WaitAtGate(LPVOID parameter) {
  auto* gate = static_cast<Gate*>(parameter);
  gate->released.wait();
  gate->finished.set_value();
  return 0;
}

TEST(CeThreads, WaitReturnsWhenTheRoutineEnds) {
  std::atomic<int> value{0};
  auto routine = [](LPVOID parameter) -> DWORD {
    static_cast<std::atomic<int>*>(parameter)->store(42);
    return 0;
  };
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, routine, &value, 0, &id);
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(value.load(), 42);
  // An ended thread stays signalled.
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(thread));
}

TEST(CeThreads, WaitTimesOutWhileTheRoutineRuns) {
  Gate gate;
  HANDLE thread = CreateThread(nullptr, 0, WaitAtGate, &gate, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
  // A timeout of 0 only polls, while 5 really waits; the gate is shut during both, so both must
  // time out.
  EXPECT_EQ(WaitForSingleObject(thread, 5), WAIT_TIMEOUT);
  gate.release.set_value();
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(thread));
}

TEST(CeThreads, ClosingTheHandleLeavesTheRoutineRunning) {
  Gate gate;
  HANDLE thread = CreateThread(nullptr, 0, WaitAtGate, &gate, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  EXPECT_TRUE(CloseHandle(thread));
  // No handle is created between the close and this wait, so the old value cannot have been given
  // to another object.
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  gate.release.set_value();
  gate.finished.get_future().wait();  // the routine ran to its end
}

TEST(CeThreads, LastErrorIsPerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  struct Seen {
    // 99 is neither of the codes expected below, so a field the routine never wrote fails its
    // check.
    DWORD at_start = 99;
    DWORD after_set = 99;
  } seen;
  auto routine = [](LPVOID parameter) -> DWORD {
    auto* s = static_cast<Seen*>(parameter);
    s->at_start = GetLastError();
    SetLastError(ERROR_BUSY);
    s->after_set = GetLastError();
    return 0;
  };
  HANDLE thread = CreateThread(nullptr, 0, routine, &seen, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(thread));
  EXPECT_EQ(seen.at_start, ERROR_SUCCESS);
  EXPECT_EQ(seen.after_set, ERROR_BUSY);
  // The routine's ERROR_BUSY must not show here, and the successful create, wait and close calls
  // must leave the code alone too.
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(CeThreads, BadArgumentsFail) {
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // No creation flag is taken: a thread cannot start suspended.
  constexpr DWORD kCreateSuspended = 0x4;
  LPTHREAD_START_ROUTINE nothing = [](LPVOID) -> DWORD { return 0; };
  // Clears the ERROR_INVALID_HANDLE left by the wait above, so the code checked next must come
  // from CreateThread.
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(CreateThread(nullptr, 0, nothing, nullptr, kCreateSuspended, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A closed thread handle can no longer be waited for.
  HANDLE thread = CreateThread(nullptr, 0, nothing, nullptr, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);  // an ended routine answers at once
  ASSERT_TRUE(CloseHandle(thread));
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(CeVersion, ReportsCe8AndChecksTheRecordSize) {
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = 276;
  ASSERT_TRUE(GetVersionExW(&info));
  EXPECT_EQ(info.dwMajorVersion, 8u);
  EXPECT_EQ(info.dwMinorVersion, 0u);
  EXPECT_EQ(info.dwOSVersionInfoSize, 276u);

  for (const DWORD size : {0u, 275u, 277u, 148u}) {
    OSVERSIONINFOW wrong{};
    wrong.dwOSVersionInfoSize = size;
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(GetVersionExW(&wrong)) << size;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The record started zeroed, so a major version of 0 shows that the refused call did not fill
    // it in.
    EXPECT_EQ(wrong.dwMajorVersion, 0u);
  }
}

TEST(CeTime, TickCountMovesForwardAcrossSleep) {
  const DWORD before = GetTickCount();
  Sleep(2);
  // Unsigned subtraction stays right when the counter wraps: from 0xFFFFFFFF to 1 gives 2.
  EXPECT_GE(static_cast<DWORD>(GetTickCount() - before), 2u);
}

}  // namespace
