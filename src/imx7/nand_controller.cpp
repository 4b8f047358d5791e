/*
 * Defines the one controller record the driver's modules share, and prints error and assertion
 * lines with the line number of the caller.
 */
#include "src/imx7/nand_controller.h"

#include "ce/windows.h"

NandController g_nandController;

void NandErrorPrefix(LPCWSTR sourcePath, std::source_location where) {
  NKDbgPrintfW(u"ERROR: %s line %d: ", sourcePath, static_cast<int>(where.line()));
}

void NandDebugCheckFailed(LPCWSTR sourcePath, std::source_location where) {
  NKDbgPrintfW(u"%s: DEBUGCHK failed in file %s at line %d \r\n", u"Unknown", sourcePath,
               static_cast<int>(where.line()));
}
