#include "src/common/library_call.h"

#include "src/common/failure_reason.h"

namespace {

const LibraryCallObserver* g_observer = nullptr;

}  // namespace

void LibraryCall_SetObserver(const LibraryCallObserver* observer) { g_observer = observer; }

void LibraryCall_Begin() {
  if (g_observer != nullptr) g_observer->begin();
}

BOOL LibraryCall_End(BOOL result) {
  if (g_observer == nullptr || g_observer->end(result)) return result;
  return SetFailureReason(ERROR_WRITE_FAULT, u"what the call wrote could not be kept by the medium");
}
