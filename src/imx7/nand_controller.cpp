#include "src/imx7/nand_controller.h"

#include <cstdarg>

#include "ce/windows.h"

NandController g_nandController;

void NandErrorAt(LPCWSTR sourcePath, int line, LPCWSTR format, ...) {
  // Longer than any message of the driver; a longer one is cut.
  constexpr size_t kErrorChars = 512;
  WCHAR text[kErrorChars];
  const int prefix = _snwprintf(text, kErrorChars, u"ERROR: %s line %d: ", sourcePath, line);
  if (prefix >= 0 && static_cast<size_t>(prefix) < kErrorChars) {
    va_list args;
    va_start(args, format);
    _vsnwprintf(text + prefix, kErrorChars - static_cast<size_t>(prefix), format, args);
    va_end(args);
  }
  text[kErrorChars - 1] = 0;
  NKDbgPrintfW(u"%s", text);
}

void NandDebugCheckFailedAt(LPCWSTR sourcePath, int line) {
  NKDbgPrintfW(u"%s: DEBUGCHK failed in file %s at line %d \r\n", u"Unknown", sourcePath,
               line);
}
