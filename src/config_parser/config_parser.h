// Named, typed parameters of a component behind a guarded handle.
//
// A component declares its context as a structure that begins with
// ConfigContextHeader, continues with its value area and ends with the end
// guard as the block's last 32-bit word. The framework keeps the block under a
// lock, two guard words and a checksum, finds parameters by name in the
// component's ConfigParamRow table, checks kinds, sizes and choices, runs the
// component's callbacks, and can keep written values under
// HKEY_LOCAL_MACHINE\SOFTWARE\Kavolin\<key name>.
//
// Between accesses a context is unlocked and its checksum is current, so a
// change made outside the framework is caught at the next Config_Acquire.
#pragma once

#include "ce/windows.h"

constexpr DWORD kConfigStartGuard = 0x55AA55AA;
constexpr DWORD kConfigEndGuard = 0xAA55AA55;
constexpr DWORD kConfigNameChars = 8;
constexpr DWORD kConfigKeyNameChars = 32;
constexpr DWORD kConfigRegistryPathChars = 32;

// Row flags: bits 0-1 the kind, then the access restrictions.
constexpr DWORD kConfigKindMask = 0x3;
constexpr DWORD kConfigKindInt = 0;
constexpr DWORD kConfigKindString = 1;
constexpr DWORD kConfigKindChoice = 2;
constexpr DWORD kConfigBeforeOpenOnly = 0x40;
constexpr DWORD kConfigReadOnly = 0x80;

// A row whose value only the callbacks handle.
constexpr DWORD kConfigStorageNone = 0xFFFFFFFF;
// The size that marks an integer in Config_Get and Config_Set.
constexpr DWORD kConfigIntSize = 0xFFFFFFFF;
// The size Config_Set callers pass with a string.
constexpr DWORD kConfigStringSize = 0xFFFFFFFE;

// One parameter. On the target five 32-bit words; here the name and choices
// are pointer-wide. `storage` is the byte offset of the value in the context
// block (kConfigStorageNone for none).
struct ConfigParamRow {
  LPCWSTR name;       // compared without regard to case; null ends the table
  DWORD flags;
  DWORD storage;
  DWORD size;         // bytes: 4 for an integer, (characters + 1) * 2 for a string
  const LPCWSTR* choices;  // kind choice: null-terminated list of the allowed texts
};

struct ConfigContextHeader;
// Run before every read; FALSE refuses the read without a report.
using ConfigValueProvider = BOOL (*)(ConfigContextHeader* context, DWORD row);
// Run before every write with the new value (a DWORD* or an LPCWSTR);
// FALSE refuses the write without a report.
using ConfigValueValidator = BOOL (*)(ConfigContextHeader* context, DWORD row, const void* value);
// Run after every write; FALSE fails the write.
using ConfigValueApplied = BOOL (*)(ConfigContextHeader* context, DWORD row);

struct ConfigContextHeader {
  CRITICAL_SECTION lock;
  DWORD checksum;
  DWORD startGuard;  // the checksum covers the block from here to the end guard
  char name[kConfigNameChars];
  WCHAR keyName[kConfigKeyNameChars];
  DWORD instance;
  WCHAR registryPath[kConfigRegistryPathChars];
  ConfigValueProvider provider;
  ConfigValueValidator validator;
  ConfigValueApplied applied;
  const ConfigParamRow* table;
  BOOL opened;
  DWORD sizeWords;  // of the whole block
};

constexpr DWORD kConfigLevelInfo = 0;
constexpr DWORD kConfigLevelWarning = 1;
constexpr DWORD kConfigLevelError = 2;

// A zeroed block of `bytes` (a multiple of 4, at least the header and the end
// guard) named `name` (at most 7 characters). With a key name (at most 14
// characters, so that "SOFTWARE\Kavolin\<key>" fits its field) values can
// persist; null means none. Returned locked; null on failure or a name that
// does not fit.
ConfigContextHeader* Config_Create(DWORD bytes, const char* name, LPCWSTR keyName);
// The context behind `handle`, locked, if its guards, name and checksum hold;
// null with a report otherwise.
ConfigContextHeader* Config_Acquire(void* handle, const char* expectedName);
// Stores the checksum and unlocks.
void Config_Release(ConfigContextHeader* context);
// Wipes and frees a locked context, then unlocks and deletes its lock.
void Config_Destroy(ConfigContextHeader* context);
// Applies the values stored under the context's key (never writing back).
void Config_LoadFromRegistry(ConfigContextHeader* context);
// Reads parameter `name`: with size kConfigIntSize a DWORD into `dest` (4),
// otherwise a string into a buffer of `size` bytes (bytes with terminator).
// 0 on failure.
DWORD Config_Get(ConfigContextHeader* context, LPCWSTR name, void* dest, DWORD size);
// Writes parameter `name`: with size kConfigIntSize `value` is a DWORD*,
// otherwise an LPCWSTR. Persists unless `doNotPersist` or the context has no
// key. TRUE on success.
BOOL Config_Set(ConfigContextHeader* context, LPCWSTR name, const void* value, DWORD size, BOOL doNotPersist);
// Writes "<context> <level>: <file>, <line>: <message>\r\n" to the debug
// output. `format` follows printf for narrow text, with %S taking a wide
// (UTF-16) string, as on the target.
void Config_Log(DWORD level, const char* contextName, const char* sourceFile, int line, const char* format, ...);
// The guard checksum of a block (all words from the start guard to the end guard).
DWORD Config_Checksum(const ConfigContextHeader* context);
