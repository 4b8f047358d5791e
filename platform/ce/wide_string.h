// The CE C runtime's wide-string functions over UTF-16 (WCHAR = char16_t).
// Case folding covers ASCII and Latin-1, which is what file names and
// command lines of the tool use.
#pragma once

#include <cstdarg>

#include "ce/types.h"

size_t wcslen(const WCHAR* s);
WCHAR* wcscpy(WCHAR* dest, const WCHAR* src);
// Copies at most n characters; pads with NULs; no terminator when src has n or more.
WCHAR* wcsncpy(WCHAR* dest, const WCHAR* src, size_t n);
WCHAR* wcscat(WCHAR* dest, const WCHAR* src);
int wcscmp(const WCHAR* a, const WCHAR* b);
int wcsncmp(const WCHAR* a, const WCHAR* b, size_t n);
int _wcsicmp(const WCHAR* a, const WCHAR* b);
int _wcsnicmp(const WCHAR* a, const WCHAR* b, size_t n);
const WCHAR* wcschr(const WCHAR* s, WCHAR c);
WCHAR* wcschr(WCHAR* s, WCHAR c);
const WCHAR* wcsrchr(const WCHAR* s, WCHAR c);
WCHAR* wcsrchr(WCHAR* s, WCHAR c);
const WCHAR* wcsstr(const WCHAR* s, const WCHAR* part);
// Lower-cases in place and returns s.
WCHAR* _wcslwr(WCHAR* s);
WCHAR towlower(WCHAR c);
WCHAR towupper(WCHAR c);
// Tokeniser with the state in *context (the reentrant form of wcstok).
WCHAR* wcstok(WCHAR* s, const WCHAR* delimiters, WCHAR** context);
// Leading blanks, optional sign, decimal digits; 0 when none; saturates
// at the int range instead of overflowing.
int _wtoi(const WCHAR* s);

// Formatting with the NKDbgPrintfW conventions (see ce/kernel_api.h).
// Writes at most count characters including the terminator, always
// terminates when count > 0, returns the number of characters written
// without the terminator, or -1 when the text was cut.
int _snwprintf(WCHAR* buffer, size_t count, const WCHAR* format, ...);
int _vsnwprintf(WCHAR* buffer, size_t count, const WCHAR* format, va_list args);
