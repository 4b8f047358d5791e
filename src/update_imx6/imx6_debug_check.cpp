/*
 * Prints a debug line with the caller's line number, then returns.
 */
#include "ce/windows.h"
#include "src/update_imx6/imx6_context.h"

void Imx6DebugCheckFailed(int line) {
  NKDbgPrintfW(u"%s: DEBUGCHK failed in file %s at line %d \r\n", u"Unknown", u".\\src\\update_imx6", line);
}
