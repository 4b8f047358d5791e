/*
 * Keeps a component's named parameters in one memory block, protected by a lock, two guard words
 * and a checksum. The block is created locked so that its table and callbacks can be filled in
 * before Config_Release stores the first checksum. From then on an access runs Config_Acquire,
 * then Config_Get or Config_Set, then Config_Release, because the read and write calls do no
 * locking themselves. Both find the row by name and check its kind before they touch the value
 * area. Values loaded from the registry pass through Config_Set and so meet the same checks.
 */
#include "src/config_parser/config_parser.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

const char kSourceFile[] = ".\\src\\config_parser";
const char16_t kRegistryPathPrefix[] = u"SOFTWARE\\Kavolin\\";
constexpr DWORD kRegistryReadBytes = 512;

#define CONFIG_ERROR(contextName, ...) Config_Log(kConfigLevelError, contextName, kSourceFile, __LINE__, __VA_ARGS__)

DWORD* Words(ConfigContextHeader* context) { return reinterpret_cast<DWORD*>(context); }
const DWORD* Words(const ConfigContextHeader* context) { return reinterpret_cast<const DWORD*>(context); }
// A block of 400 bytes has 100 words and its end guard at index 99. The size must be known to be
// nonzero first, or the index wraps.
DWORD EndGuard(const ConfigContextHeader* context) { return Words(context)[context->sizeWords - 1]; }
BYTE* ValueAt(ConfigContextHeader* context, DWORD storage) { return reinterpret_cast<BYTE*>(context) + storage; }

// Appends `text` to the report, bounded by the buffer.
void Append(char* out, size_t capacity, size_t* used, const char* text, size_t length) {
  for (size_t i = 0; i < length && *used + 1 < capacity; ++i) out[(*used)++] = text[i];
  out[*used] = 0;
}

// printf for the report lines, with %S as a UTF-16 string (characters above
// 0x7F are written as '?': the reports carry ASCII names and values).
void FormatReport(char* out, size_t capacity, const char* format, va_list args) {
  size_t used = 0;
  out[0] = 0;
  for (const char* p = format; *p != 0; ++p) {
    if (*p != '%') {
      Append(out, capacity, &used, p, 1);
      continue;
    }
    const char* start = p++;
    while (*p == '0' || *p == '-' || (*p >= '1' && *p <= '9')) ++p;
    char spec[16];
    // Counts from the percent sign through the letter, so "%08x" gives 4 and goes to snprintf
    // unchanged. A format that ends inside a specification, or a specification of 16 characters or
    // more, ends the report there.
    const size_t specLength = static_cast<size_t>(p - start) + 1;
    if (*p == 0 || specLength >= sizeof(spec)) break;
    std::memcpy(spec, start, specLength);
    spec[specLength] = 0;
    char piece[64];
    switch (*p) {
      case 'd':
        std::snprintf(piece, sizeof(piece), spec, va_arg(args, int));
        Append(out, capacity, &used, piece, std::strlen(piece));
        break;
      case 'u':
      case 'x':
      case 'X':
        std::snprintf(piece, sizeof(piece), spec, va_arg(args, unsigned));
        Append(out, capacity, &used, piece, std::strlen(piece));
        break;
      case 's': {
        const char* text = va_arg(args, const char*);
        if (text == nullptr) text = "(null)";
        Append(out, capacity, &used, text, std::strlen(text));
        break;
      }
      case 'S': {
        const WCHAR* text = va_arg(args, const WCHAR*);
        if (text == nullptr) text = u"(null)";
        for (; *text != 0; ++text) {
          const char c = *text < 0x80 ? static_cast<char>(*text) : '?';
          Append(out, capacity, &used, &c, 1);
        }
        break;
      }
      default:
        Append(out, capacity, &used, p, 1);
        break;
    }
  }
}

const char* LevelName(DWORD level) {
  switch (level) {
    case kConfigLevelInfo:
      return "Info";
    case kConfigLevelWarning:
      return "Warning";
    default:
      return "Error";
  }
}

// The platform lets us recognise one unreadable pointer: null.
bool Readable(const void* pointer) { return pointer != nullptr; }

DWORD Low32(const void* pointer) { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(pointer)); }

// The row named `name`, or null (with a report for an unreadable name).
const ConfigParamRow* FindRow(ConfigContextHeader* context, LPCWSTR name, DWORD* rowNumber) {
  if (!Readable(name)) {
    CONFIG_ERROR(context->name, "Exception while accessing pointer at 0x%08x", Low32(name));
    return nullptr;
  }
  DWORD number = 0;
  // The row's position is counted along because the callbacks receive that number, not the row. If
  // two rows share a name, the first wins.
  for (const ConfigParamRow* row = context->table; row != nullptr && row->name != nullptr; ++row, ++number) {
    if (_wcsicmp(row->name, name) == 0) {
      *rowNumber = number;
      return row;
    }
  }
  CONFIG_ERROR(context->name, "Unknown parameter \"%S\"", name);
  return nullptr;
}

// Masks off the access restrictions: flags of 0x82 give kind 2, a read-only choice.
DWORD Kind(const ConfigParamRow* row) { return row->flags & kConfigKindMask; }

size_t ChoiceCount(const ConfigParamRow* row) {
  size_t count = 0;
  while (row->choices != nullptr && row->choices[count] != nullptr) ++count;
  return count;
}

void PersistValue(ConfigContextHeader* context, const ConfigParamRow* row, const void* value, bool integer) {
  HKEY key = nullptr;
  DWORD disposition = 0;
  // Creates the key on first use and opens it afterwards. Failures here are only logged, and
  // Config_Set still returns TRUE.
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, context->registryPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      &disposition) != ERROR_SUCCESS) {
    CONFIG_ERROR(context->name, "Cannot Open / Create Registry key %S", context->registryPath);
    return;
  }
  LONG result;
  if (integer) {
    result = RegSetValueExW(key, row->name, 0, REG_DWORD, static_cast<const BYTE*>(value), sizeof(DWORD));
  } else {
    const LPCWSTR text = static_cast<LPCWSTR>(value);
    const DWORD bytes = static_cast<DWORD>((wcslen(text) + 1) * sizeof(WCHAR));
    result = RegSetValueExW(key, row->name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), bytes);
  }
  if (result != ERROR_SUCCESS) CONFIG_ERROR(context->name, "Registry value for parameter \"%S\" cannot be saved", row->name);
  RegCloseKey(key);
}

}  // namespace

void Config_Log(DWORD level, const char* contextName, const char* sourceFile, int line, const char* format, ...) {
  char message[512];
  va_list args;
  va_start(args, format);
  FormatReport(message, sizeof(message), format, args);
  va_end(args);
  // In this wide format %S takes narrow text, the reverse of its meaning in FormatReport, so the
  // message is finished in a narrow buffer first.
  NKDbgPrintfW(u"%S %S: %S, %d: %S\r\n", contextName, LevelName(level), sourceFile, line, message);
}

// Two running sums make the result depend on the order of the words as well as their values. Words
// 1, 2 give sum 3 and sumOfSums 4, so 7; words 2, 1 give 3 and 5, so 6. The lock and the checksum
// field lie before startGuard and stay out, since the lock changes while the block is in use.
DWORD Config_Checksum(const ConfigContextHeader* context) {
  const DWORD* words = Words(context);
  DWORD sum = 0, sumOfSums = 0;
  for (DWORD i = offsetof(ConfigContextHeader, startGuard) / 4; i < context->sizeWords; ++i) {
    sum += words[i];
    sumOfSums += sum;
  }
  return sumOfSums ^ sum;
}

ConfigContextHeader* Config_Create(DWORD bytes, const char* name, LPCWSTR keyName) {
  if (bytes % 4 != 0 || bytes < sizeof(ConfigContextHeader) + sizeof(DWORD) || name == nullptr ||
      std::strlen(name) >= kConfigNameChars) {
    return nullptr;
  }
  // 17 characters of prefix and 14 of key name make 31, which with the terminator fills the 32 of
  // registryPath.
  const size_t prefixChars = sizeof(kRegistryPathPrefix) / sizeof(WCHAR) - 1;
  // A key name is refused, not cut, when the path would not fit: a cut name
  // could share its values with another component's key.
  if (keyName != nullptr && prefixChars + wcslen(keyName) >= kConfigRegistryPathChars) return nullptr;
  auto* context = static_cast<ConfigContextHeader*>(LocalAlloc(LPTR, bytes));
  if (context == nullptr) return nullptr;
  context->startGuard = kConfigStartGuard;
  context->sizeWords = bytes / 4;
  std::memcpy(context->name, name, std::strlen(name) + 1);
  if (keyName != nullptr && keyName[0] != 0) {
    wcscpy(context->keyName, keyName);
    // The instance is the digit in fourth place of the key name: "ABC2" gives 2, and a shorter
    // name gives 0.
    context->instance = wcslen(keyName) >= 4 ? static_cast<DWORD>(keyName[3] - u'0') : 0;
    wcscpy(context->registryPath, kRegistryPathPrefix);
    wcscat(context->registryPath, keyName);
  }
  InitializeCriticalSection(&context->lock);
  Words(context)[context->sizeWords - 1] = kConfigEndGuard;
  // The caller gets the block locked so it can finish the set-up. The checksum is still 0 here,
  // and Config_Acquire needs the one Config_Release stores.
  EnterCriticalSection(&context->lock);
  return context;
}

ConfigContextHeader* Config_Acquire(void* handle, const char* expectedName) {
  if (handle == nullptr) {
    CONFIG_ERROR(expectedName, "handle not initialized");
    return nullptr;
  }
  auto* context = static_cast<ConfigContextHeader*>(handle);
  // These tests come before the lock is touched, since a block that is not a context has no lock
  // to enter. The start guard goes first because sizeWords, which locates the end guard, means
  // nothing without it. Reports use expectedName, as the name in the block is not yet proven.
  if (context->startGuard != kConfigStartGuard || context->sizeWords == 0 || EndGuard(context) != kConfigEndGuard ||
      std::strncmp(context->name, expectedName, kConfigNameChars) != 0) {
    CONFIG_ERROR(expectedName, "invalid handle");
    return nullptr;
  }
  EnterCriticalSection(&context->lock);
  // The sum is compared only under the lock: another thread may hold it and be changing values,
  // with the checksum out of date until its Config_Release.
  if (context->checksum != Config_Checksum(context)) {
    CONFIG_ERROR(expectedName, "Context Corruption");
    LeaveCriticalSection(&context->lock);
    return nullptr;
  }
  return context;
}

void Config_Release(ConfigContextHeader* context) {
  // Computed after the last change and before the lock is left, or the next Config_Acquire would
  // report corruption.
  context->checksum = Config_Checksum(context);
  LeaveCriticalSection(&context->lock);
}

void Config_Destroy(ConfigContextHeader* context) {
  CRITICAL_SECTION lock = context->lock;
  std::memset(context, 0, static_cast<size_t>(context->sizeWords) * 4);
  LocalFree(context);
  LeaveCriticalSection(&lock);
  DeleteCriticalSection(&lock);
}

DWORD Config_Get(ConfigContextHeader* context, LPCWSTR name, void* dest, DWORD size) {
  DWORD number = 0;
  const ConfigParamRow* row = FindRow(context, name, &number);
  if (row == nullptr) return 0;
  // The size doubles as the type of the request: kConfigIntSize asks for an integer, any other
  // number is the length of a text buffer.
  const bool wantInt = size == kConfigIntSize;
  if (Kind(row) == kConfigKindInt && !wantInt) {
    CONFIG_ERROR(context->name, "\"%S\" parameter is a %s, use %s instead of %s", row->name, "Int",
                 "xxx_GetConfigInt", "xxx_GetConfigString");
    return 0;
  }
  if (Kind(row) != kConfigKindInt && wantInt) {
    CONFIG_ERROR(context->name, "\"%S\" parameter is a %s, use %s instead of %s", row->name, "String",
                 "xxx_GetConfigString", "xxx_GetConfigInt");
    return 0;
  }
  // The provider runs before the value is read, so it can refresh the storage first. It also runs
  // for a row without storage, which then returns 0.
  if (context->provider != nullptr && !context->provider(context, number)) return 0;
  if (row->storage == kConfigStorageNone) return 0;
  if (!Readable(dest)) {
    CONFIG_ERROR(context->name, "Exception while accessing pointer at 0x%08x", Low32(dest));
    return 0;
  }
  if (wantInt) {
    std::memcpy(dest, ValueAt(context, row->storage), sizeof(DWORD));
    return sizeof(DWORD);
  }
  LPCWSTR text;
  if (Kind(row) == kConfigKindChoice) {
    DWORD index;
    std::memcpy(&index, ValueAt(context, row->storage), sizeof(index));
    // The stored value is an index into the row's list; a row without choices counts 0 of them, so
    // it fails here too.
    if (index >= ChoiceCount(row)) return 0;
    text = row->choices[index];
  } else {
    text = reinterpret_cast<LPCWSTR>(ValueAt(context, row->storage));
  }
  const DWORD needed = static_cast<DWORD>((wcslen(text) + 1) * sizeof(WCHAR));
  if (size < needed) {
    CONFIG_ERROR(context->name, "Return String pointer for parameter \"%S\" is too short(%d bytes), %d bytes needed",
                 row->name, static_cast<int>(size), static_cast<int>(needed));
    return 0;
  }
  std::memcpy(dest, text, needed);
  return needed;
}

BOOL Config_Set(ConfigContextHeader* context, LPCWSTR name, const void* value, DWORD size, BOOL doNotPersist) {
  DWORD number = 0;
  const ConfigParamRow* row = FindRow(context, name, &number);
  if (row == nullptr) return FALSE;
  if (row->flags & kConfigReadOnly) {
    CONFIG_ERROR(context->name, "\"%S\" parameter is read-only and cannot be set", row->name);
    return FALSE;
  }
  const bool isInt = size == kConfigIntSize;
  if (Kind(row) == kConfigKindInt && !isInt) {
    CONFIG_ERROR(context->name, "\"%S\" parameter is a %s, use %s instead of %s", row->name, "Int",
                 "xxx_SetConfigInt", "xxx_SetConfigString");
    return FALSE;
  }
  if (Kind(row) != kConfigKindInt && isInt) {
    CONFIG_ERROR(context->name, "\"%S\" parameter is a %s, use %s instead of %s", row->name, "String",
                 "xxx_SetConfigString", "xxx_SetConfigInt");
    return FALSE;
  }
  if (context->opened && (row->flags & kConfigBeforeOpenOnly)) {
    CONFIG_ERROR(context->name, "\"%S\" parameter can only be set before Open()", row->name);
    return FALSE;
  }
  if (!Readable(value)) {
    CONFIG_ERROR(context->name, "Exception while accessing pointer at 0x%08x", Low32(value));
    return FALSE;
  }
  if (context->validator != nullptr && !context->validator(context, number, value)) return FALSE;
  if (row->storage != kConfigStorageNone) {
    BYTE* storage = ValueAt(context, row->storage);
    if (Kind(row) == kConfigKindChoice) {
      const LPCWSTR text = static_cast<LPCWSTR>(value);
      const size_t count = ChoiceCount(row);
      // The index is what gets stored: with the choices "Off" and "On", the text "on" matches
      // without regard to case and stores 1.
      size_t index = 0;
      while (index < count && _wcsicmp(row->choices[index], text) != 0) ++index;
      if (index == count) {
        CONFIG_ERROR(context->name, "\"%S\" is not a valid value for parameter \"%S\"", text, row->name);
        return FALSE;
      }
      const DWORD stored = static_cast<DWORD>(index);
      std::memcpy(storage, &stored, sizeof(stored));
    } else if (Kind(row) == kConfigKindString) {
      const LPCWSTR text = static_cast<LPCWSTR>(value);
      const size_t length = (wcslen(text) + 1) * sizeof(WCHAR);
      // The row's size is the limit, not the size argument, which for text is only a marker. A row
      // of 16 bytes takes 7 characters.
      if (length > row->size) {
        CONFIG_ERROR(context->name, "Value String for parameter \"%S\" is too long(%d bytes), max is %d bytes",
                     row->name, static_cast<int>(length), static_cast<int>(row->size));
        return FALSE;
      }
      std::memcpy(storage, text, length);
    } else {
      std::memcpy(storage, value, sizeof(DWORD));
    }
  }
  // Runs with the new value already in the block, so the callback can act on it; its FALSE keeps
  // the value out of the registry.
  if (context->applied != nullptr && !context->applied(context, number)) return FALSE;
  if (!doNotPersist && context->registryPath[0] != 0) PersistValue(context, row, value, isInt);
  return TRUE;
}

void Config_LoadFromRegistry(ConfigContextHeader* context) {
  if (context->registryPath[0] == 0) return;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, context->registryPath, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
  for (const ConfigParamRow* row = context->table; row != nullptr && row->name != nullptr; ++row) {
    // One word more than the value may fill, so a text always ends.
    BYTE buffer[kRegistryReadBytes + sizeof(WCHAR)] = {};
    DWORD type = REG_NONE;
    DWORD bytes = kRegistryReadBytes;
    // A missing value, or one of more than 512 bytes, fails the query and leaves the parameter as
    // it was.
    if (RegQueryValueExW(key, row->name, nullptr, &type, buffer, &bytes) != ERROR_SUCCESS) continue;
    const bool wantInt = Kind(row) == kConfigKindInt;
    if ((wantInt && type != REG_DWORD) || (!wantInt && type != REG_SZ)) {
      Config_Log(kConfigLevelInfo, context->name, kSourceFile, __LINE__, "Wrong Registry Data Type for %S, expected %s",
                 row->name, wantInt ? "REG_DWORD" : "REG_SZ");
      continue;
    }
    if (wantInt && bytes < sizeof(DWORD)) continue;
    // Going through Config_Set applies the row's restrictions, the validator and the applied
    // callback to stored values too. Load before `opened` is set, since rows limited to that time
    // are refused afterwards.
    Config_Set(context, row->name, buffer, wantInt ? kConfigIntSize : kConfigStringSize, TRUE);
  }
  RegCloseKey(key);
}
