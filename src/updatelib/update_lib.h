// The update library: one opaque handle, named parameters, update and backup
// of flash sections, registry save and clear. Every call is forwarded to the
// back end of the running SoC.
#pragma once

#include "ce/types.h"

using UpdateLibHandle = void*;

struct UpdateLibVersion {
  DWORD major;
  DWORD minor;
  DWORD build;
};

// Progress positions run from 0 to kProgressMax.
using ProgressFunction = void (*)(DWORD position);
constexpr DWORD kProgressMax = 65535;

// The integer parameter type is as wide as a pointer, since "callback"
// carries a ProgressFunction (32 bits on the target, 64 on the host).
using UpdateLibInt = INT_PTR;

// One named parameter of a back end. Tables end with a row whose name is null.
struct ParamTableRow {
  DWORD kind;  // kParamString or kParamInteger
  LPCWSTR name;
  // value: an LPCWSTR for a string row, the UpdateLibInt for an integer row.
  BOOL (*setter)(void* context, UpdateLibInt value);
  // Writes the value into dest; returns the bytes written, 0 when dest is
  // missing or too small.
  DWORD (*getter)(void* context, void* dest, DWORD destBytes);
};
constexpr DWORD kParamString = 0;
constexpr DWORD kParamInteger = 1;

// What a back end offers the library.
struct UpdateLibBackend {
  UpdateLibHandle (*open)();
  BOOL (*close)(UpdateLibHandle handle);
  BOOL (*backup)(UpdateLibHandle handle);
  BOOL (*update)(UpdateLibHandle handle);
  BOOL (*saveRegistry)(UpdateLibHandle handle);
  BOOL (*clearRegistry)(UpdateLibHandle handle);
  const ParamTableRow* params;
};

UpdateLibHandle UpdateLib_Open();
BOOL UpdateLib_Close(UpdateLibHandle handle);
BOOL UpdateLib_Backup(UpdateLibHandle handle);
BOOL UpdateLib_Update(UpdateLibHandle handle);
BOOL UpdateLib_SetParamString(UpdateLibHandle handle, LPCWSTR name, LPCWSTR value);
DWORD UpdateLib_GetParamString(UpdateLibHandle handle, LPCWSTR name, WCHAR* buffer, DWORD bufferBytes);
BOOL UpdateLib_SetParamInt(UpdateLibHandle handle, LPCWSTR name, UpdateLibInt value);
// Returns the bytes written (sizeof(UpdateLibInt)) or 0.
DWORD UpdateLib_GetParamInt(UpdateLibHandle handle, LPCWSTR name, UpdateLibInt* value);
void UpdateLib_GetVersion(UpdateLibVersion* version);
BOOL UpdateLib_SaveRegistry(UpdateLibHandle handle);
BOOL UpdateLib_ClearRegistry(UpdateLibHandle handle);

// Calls `callback` (when not null) with step × 65535 / total, truncated. A
// step at or beyond the total, or a total of 0 (nothing left to do), reports
// kProgressMax.
void ReportProgress(ProgressFunction callback, DWORD step, DWORD total);
// The registry save every back end offers: RegFlushKey on HKEY_LOCAL_MACHINE,
// HKEY_CURRENT_USER, HKEY_USERS and HKEY_CLASSES_ROOT, with progress 0 to 4
// of 4. FALSE at the first flush that fails.
BOOL FlushRegistryRoots(ProgressFunction callback);
// The position ReportProgress reports.
DWORD ProgressPosition(DWORD step, DWORD total);

// Parameter lookup over a back end's table: the first row of the asked kind
// whose name equals `name` without regard to case. 0 when there is none.
BOOL ParamTable_Set(const ParamTableRow* table, DWORD kind, void* context, LPCWSTR name, UpdateLibInt value);
DWORD ParamTable_Get(const ParamTableRow* table, DWORD kind, void* context, LPCWSTR name, void* dest,
                     DWORD destBytes);
