// The update library's calls that work on the module's media, as the
// platform sees them. Each such UpdateLib_* call begins with
// LibraryCall_Begin and ends with LibraryCall_End before it returns to its
// caller, so the platform knows when a call is under way and can put to
// rest what the call wrote before the caller learns its result: a result
// the front end shows is then already held by the media, whatever happens
// to the process next. Without an observer both do nothing.
#pragma once

#include "ce/types.h"

struct LibraryCallObserver {
  // A call starts; called on the thread that makes it.
  void (*begin)();
  // The call ends on the same thread with `result` (what it returns unless
  // this fails); FALSE when what it wrote could not be put to rest.
  BOOL (*end)(BOOL result);
};

// The observer of library calls (static storage, or null for none). Set
// before any call is made.
void LibraryCall_SetObserver(const LibraryCallObserver* observer);
void LibraryCall_Begin();
// The call ends with `result`; returns it, or FALSE with a failure reason
// when the platform could not put its writes to rest.
BOOL LibraryCall_End(BOOL result);
