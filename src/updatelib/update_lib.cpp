/*
 * Looks up the back end for the processor it runs on and passes the library's calls to it through
 * a table of function pointers. The processor id is asked for again on each forwarded call, so no
 * state is kept here, and the handle is the back end's own pointer, passed on untouched. Calls
 * that may write the media run between LibraryCall_Begin and LibraryCall_End, while parameter
 * calls go through a name lookup in the back end's table. A caller opens first, sets the
 * parameters, runs its commands and closes last.
 */
#include "src/updatelib/update_lib.h"

#include "ce/windows.h"
#include "src/common/failure_reason.h"
#include "src/common/library_call.h"
#include "src/common/lib_cmn_fn.h"
#include "src/update_imx6/imx6_context.h"
#include "src/update_imx7/imx7_context.h"
#include "src/update_vyb/vybrid_context.h"

namespace {

constexpr UpdateLibVersion kLibraryVersion = {2, 2, 0};

// Back ends by SoC id. A SoC whose back end is not part of this build has a
// null entry and is refused like an unrecognised one.
struct BackendRow {
  // Signed, because UpdateLib_Open takes a negative id to mean an unrecognised processor.
  INT socId;
  const UpdateLibBackend* backend;
};
const BackendRow kBackends[] = {
    {kSocIdVybrid, &kVybridBackend},
    {kSocIdImx6, &kImx6Backend},
    {kSocIdImx7, &kImx7Backend},
};

const UpdateLibBackend* BackendForSoc(INT socId) {
  for (const BackendRow& row : kBackends) {
    if (row.socId == socId) return row.backend;
  }
  return nullptr;
}

// The silent lookup, used by the parameter calls and by registry save and clear.
const UpdateLibBackend* RunningBackend() { return BackendForSoc(GetSocId()); }

// The four calls that name an unsupported processor write this line.
const UpdateLibBackend* RunningBackendOrLog() {
  INT socId = GetSocId();
  const UpdateLibBackend* backend = BackendForSoc(socId);
  if (backend == nullptr) {
    // The cast makes %x print a negative id as its 32-bit pattern: -1 appears as ffffffff.
    NKDbgPrintfW(u"ERROR: UpdateLib: This processor is not supported (procID: %x)\n\r", static_cast<DWORD>(socId));
  }
  return backend;
}

// A call of the back end that may write the module's media, as one library
// call (library_call.h): its result reaches the caller only after the
// platform has put its writes to rest. No back end: FALSE.
BOOL OnMedia(BOOL (*call)(UpdateLibHandle), UpdateLibHandle handle) {
  // Returns before LibraryCall_Begin, so a begin is never left without its end.
  if (call == nullptr) return FALSE;
  LibraryCall_Begin();
  // The back end's call is an argument, so it has finished before LibraryCall_End starts.
  return LibraryCall_End(call(handle));
}

}  // namespace

UpdateLibHandle UpdateLib_Open() {
  // Comes before the lookup, so that a reason set anywhere during the open lands in the record of
  // this open.
  FailureReason_BeginOpen();
  const UpdateLibBackend* backend = RunningBackendOrLog();
  if (backend == nullptr && GetSocId() < 0) {
    SetFailureReason(ERROR_NOT_SUPPORTED, u"the processor is not recognised");
  } else if (backend == nullptr) {
    SetFailureReason(ERROR_NOT_SUPPORTED, u"the processor (SoC id %d) has no back end in this tool", GetSocId());
  }
  LibraryCall_Begin();
  UpdateLibHandle handle = backend ? backend->open() : nullptr;
  // A back end that came up but whose writes (a bad-block table) were not
  // kept is no open back end.
  if (!LibraryCall_End(handle != nullptr) && handle != nullptr) {
    // Calls the back end directly, since UpdateLib_Close would start another library call and look
    // the processor up again.
    backend->close(handle);
    handle = nullptr;
  }
  // Told last, once the handle is final, so that a back end closed again just above is recorded as
  // a failure.
  FailureReason_End(handle != nullptr);
  return handle;
}

BOOL UpdateLib_Close(UpdateLibHandle handle) {
  const UpdateLibBackend* backend = RunningBackendOrLog();
  return OnMedia(backend ? backend->close : nullptr, handle);
}

BOOL UpdateLib_Backup(UpdateLibHandle handle) {
  const UpdateLibBackend* backend = RunningBackendOrLog();
  return OnMedia(backend ? backend->backup : nullptr, handle);
}

BOOL UpdateLib_Update(UpdateLibHandle handle) {
  const UpdateLibBackend* backend = RunningBackendOrLog();
  return OnMedia(backend ? backend->update : nullptr, handle);
}

// One setter signature serves both kinds of row, so the string pointer travels as an integer of
// pointer width.
BOOL UpdateLib_SetParamString(UpdateLibHandle handle, LPCWSTR name, LPCWSTR value) {
  const UpdateLibBackend* backend = RunningBackend();
  return backend ? ParamTable_Set(backend->params, kParamString, handle, name, reinterpret_cast<UpdateLibInt>(value))
                 : FALSE;
}

// The buffer size counts bytes, not characters. A result of 0 covers a missing back end, an
// unknown name and a getter that wrote nothing.
DWORD UpdateLib_GetParamString(UpdateLibHandle handle, LPCWSTR name, WCHAR* buffer, DWORD bufferBytes) {
  const UpdateLibBackend* backend = RunningBackend();
  return backend ? ParamTable_Get(backend->params, kParamString, handle, name, buffer, bufferBytes) : 0;
}

BOOL UpdateLib_SetParamInt(UpdateLibHandle handle, LPCWSTR name, UpdateLibInt value) {
  const UpdateLibBackend* backend = RunningBackend();
  return backend ? ParamTable_Set(backend->params, kParamInteger, handle, name, value) : FALSE;
}

DWORD UpdateLib_GetParamInt(UpdateLibHandle handle, LPCWSTR name, UpdateLibInt* value) {
  const UpdateLibBackend* backend = RunningBackend();
  return backend ? ParamTable_Get(backend->params, kParamInteger, handle, name, value, sizeof(UpdateLibInt)) : 0;
}

void UpdateLib_GetVersion(UpdateLibVersion* version) {
  if (version != nullptr) *version = kLibraryVersion;
}

BOOL UpdateLib_SaveRegistry(UpdateLibHandle handle) {
  const UpdateLibBackend* backend = RunningBackend();
  return OnMedia(backend ? backend->saveRegistry : nullptr, handle);
}

BOOL UpdateLib_ClearRegistry(UpdateLibHandle handle) {
  const UpdateLibBackend* backend = RunningBackend();
  return OnMedia(backend ? backend->clearRegistry : nullptr, handle);
}

// Step 1 of 4 gives 16383.75, reported as 16383. The product is taken in floating point because
// step * 65535 would overflow a DWORD from step 65538 on.
DWORD ProgressPosition(DWORD step, DWORD total) {
  if (total == 0 || step >= total) return kProgressMax;
  return static_cast<DWORD>(step * 65535.0 / total);
}

void ReportProgress(ProgressFunction callback, DWORD step, DWORD total) {
  if (callback != nullptr) callback(ProgressPosition(step, total));
}

BOOL FlushRegistryRoots(ProgressFunction callback) {
  constexpr DWORD kSteps = 4;
  const HKEY roots[kSteps] = {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_USERS, HKEY_CLASSES_ROOT};
  ReportProgress(callback, 0, kSteps);
  for (DWORD step = 0; step < kSteps; ++step) {
    // A failure stops the loop, but the roots before it stay flushed. If the third one fails, the
    // last position reported is step 2 of 4, which is 32767.
    const LONG flushed = RegFlushKey(roots[step]);
    if (flushed != ERROR_SUCCESS) {
      // RegFlushKey hands its error back as the return value, so that value is passed on instead
      // of GetLastError.
      return SetFailureReason(static_cast<DWORD>(flushed), u"the registry could not be saved (error %d)",
                              static_cast<int>(flushed));
    }
    ReportProgress(callback, step + 1, kSteps);
  }
  return SetCommandResult(u"registry saved to the persistent store");
}

namespace {

const ParamTableRow* FindParam(const ParamTableRow* table, DWORD kind, LPCWSTR name) {
  if (table == nullptr || name == nullptr) return nullptr;
  // Only the row with a null name stops the search, so a table without one would be read past its
  // end.
  for (const ParamTableRow* row = table; row->name != nullptr; ++row) {
    // Splits rows into string and not string, so a string call can never reach an integer setter
    // that would take the pointer for a number.
    bool sameKind = (kind == kParamString) == (row->kind == kParamString);
    if (sameKind && _wcsicmp(row->name, name) == 0) return row;
  }
  return nullptr;
}

}  // namespace

// FALSE can mean an unknown name, a row of the other kind or a value the setter refused; the
// caller cannot tell which.
BOOL ParamTable_Set(const ParamTableRow* table, DWORD kind, void* context, LPCWSTR name, UpdateLibInt value) {
  const ParamTableRow* row = FindParam(table, kind, name);
  return row ? row->setter(context, value) : FALSE;
}

DWORD ParamTable_Get(const ParamTableRow* table, DWORD kind, void* context, LPCWSTR name, void* dest,
                     DWORD destBytes) {
  const ParamTableRow* row = FindParam(table, kind, name);
  return row ? row->getter(context, dest, destBytes) : 0;
}
