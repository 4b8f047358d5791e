// The named parameters every back end offers ("filename", "format",
// "sections", "callback") over its own tables of section and format names.
// Names compare without regard to case; a name table ends with the row
// {kNoSectionValue, nullptr}.
#pragma once

#include "ce/types.h"

constexpr DWORD kNoSectionValue = 0xFFFFFFFF;

struct SectionNameRow {
  DWORD value;
  LPCWSTR name;
};

// The value of `name` in `table`, or kNoSectionValue.
DWORD SectionValueOfName(const SectionNameRow* table, LPCWSTR name);
// The name of `value` in `table`, or null.
LPCWSTR SectionNameOfValue(const SectionNameRow* table, DWORD value);

// Cuts `list` at commas (runs of commas count as one, leading and trailing
// ones are ignored) and ORs the bits of the names. FALSE, with *mask 0, at
// the first name not in `table` (its reason names `socName`) or when the
// copy cannot be had; an empty list gives TRUE and 0.
BOOL ParseSectionList(const SectionNameRow* table, LPCWSTR list, DWORD* mask, LPCWSTR socName);
// The names of `table` but the row of value `skip`, joined by ", ", into
// `dest` of `chars` characters (cut to fit).
void ListSectionNames(const SectionNameRow* table, DWORD skip, WCHAR* dest, size_t chars);

// The names of the bits of `mask`, in table order, joined by commas, into
// `dest`. Returns the size needed, the sum of (name length + 1) * 2 over the
// set bits, when `destBytes` holds it, else 0; with no bit set an empty text
// (when it fits) and 0.
DWORD JoinSectionNames(const SectionNameRow* table, DWORD mask, WCHAR* dest, DWORD destBytes);
