/*
 * Translates between section or format names and their numbers, using the name table each caller
 * passes in. Parsing turns a comma list into a bit mask through SectionValueOfName, joining turns
 * a mask back into such a list, and ListSectionNames writes out the known names. The functions
 * keep no state, and the walks over a table stop at its null name.
 */
#include "src/common/section_params.h"

#include <initializer_list>

#include "ce/windows.h"
#include "src/common/failure_reason.h"
#include "src/common/failure_reason.h"

DWORD SectionValueOfName(const SectionNameRow* table, LPCWSTR name) {
  for (const SectionNameRow* row = table; row->name != nullptr; ++row) {
    if (_wcsicmp(row->name, name) == 0) return row->value;
  }
  return kNoSectionValue;
}

LPCWSTR SectionNameOfValue(const SectionNameRow* table, DWORD value) {
  for (const SectionNameRow* row = table; row->name != nullptr; ++row) {
    if (row->value == value) return row->name;
  }
  return nullptr;
}

BOOL ParseSectionList(const SectionNameRow* table, LPCWSTR list, DWORD* mask, LPCWSTR socName) {
  *mask = 0;
  if (list[0] == 0) return TRUE;
  // wcstok writes into the text it cuts, so it works on a copy.
  auto* copy = static_cast<WCHAR*>(LocalAlloc(LMEM_FIXED, (wcslen(list) + 1) * sizeof(WCHAR)));
  if (copy == nullptr) return FALSE;
  wcscpy(copy, list);
  DWORD bits = 0;
  BOOL ok = TRUE;
  WCHAR* state = nullptr;
  // Empty pieces are skipped; blanks are part of a name.
  for (WCHAR* piece = wcstok(copy, u",", &state); piece != nullptr; piece = wcstok(nullptr, u",", &state)) {
    const DWORD value = SectionValueOfName(table, piece);
    if (value == kNoSectionValue) {
      ok = SetFailureReason(ERROR_NOT_SUPPORTED, u"no section %s on %s", piece, socName);
      break;
    }
    bits |= value;
  }
  LocalFree(copy);
  // On failure *mask keeps the 0 set at the start, even when earlier names were found.
  if (ok) *mask = bits;
  return ok;
}

DWORD JoinSectionNames(const SectionNameRow* table, DWORD mask, WCHAR* dest, DWORD destBytes) {
  DWORD chars = 0;  // every name with its separator or terminator
  for (const SectionNameRow* row = table; row->name != nullptr; ++row) {
    if (mask & row->value) chars += static_cast<DWORD>(wcslen(row->name)) + 1;
  }
  if (chars == 0) {
    if (destBytes >= sizeof(WCHAR)) dest[0] = 0;
    return 0;
  }
  // Names of 3 and 5 characters need (4 + 6) * 2 = 20 bytes: the two extra characters are one
  // comma and the terminator.
  if (chars * sizeof(WCHAR) > destBytes) return 0;
  dest[0] = 0;
  for (const SectionNameRow* row = table; row->name != nullptr; ++row) {
    if ((mask & row->value) == 0) continue;
    if (dest[0] != 0) wcscat(dest, u",");
    wcscat(dest, row->name);
  }
  return chars * static_cast<DWORD>(sizeof(WCHAR));
}

void ListSectionNames(const SectionNameRow* table, DWORD skip, WCHAR* dest, size_t chars) {
  if (chars == 0) return;
  size_t used = 0;
  dest[0] = 0;
  for (const SectionNameRow* row = table; row->name != nullptr; ++row) {
    if (row->value == skip) continue;
    for (LPCWSTR part : {used == 0 ? u"" : u", ", row->name}) {
      // One character stays free for the terminator.
      for (; *part != 0 && used + 1 < chars; ++part) dest[used++] = *part;
    }
  }
  dest[used] = 0;
}
