/*
 * Prints a debug message and returns; callers must bail out themselves.
 */
#include "ce/windows.h"
#include "src/update_imx7/imx7_context.h"

void Imx7DebugCheckFailed(int line) {
  NKDbgPrintfW(u"%s: DEBUGCHK failed in file %s at line %d \r\n", u"Unknown", u".\\src\\update_imx7.c", line);
}
