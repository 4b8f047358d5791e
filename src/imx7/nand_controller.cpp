#include "src/imx7/nand_controller.h"

#include "ce/windows.h"

NandController g_nandController;

void NandErrorPrefixAt(LPCWSTR sourcePath, int line) {
  NKDbgPrintfW(u"ERROR: %s line %d: ", sourcePath, line);
}

void NandDebugCheckFailedAt(LPCWSTR sourcePath, int line) {
  NKDbgPrintfW(u"%s: DEBUGCHK failed in file %s at line %d \r\n", u"Unknown", sourcePath,
               line);
}
