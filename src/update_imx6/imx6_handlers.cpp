// The i.MX6 section handlers that are the shared eMMC handlers on the i.MX6
// layout.
#include "src/update_imx6/emmc_handlers.h"
#include "src/update_imx6/imx6_context.h"

namespace {

// Adapts a shared handler to the Imx6Context signature. The handler is a template argument, so the
// lambda captures only the file. Imx6RunOnEmmc copies the partition doubt in before the call and
// back afterwards, also when the handler returns 0.
template <DWORD (*Handler)(EmmcHandlerContext*, HANDLE)>
DWORD OnEmmc(Imx6Context* context, HANDLE file) {
  return Imx6RunOnEmmc(context, [file](EmmcHandlerContext* emmc) { return Handler(emmc, file); });
}

}  // namespace

// The shared handlers learn the format only as raw or not raw, so the choice between the bin and
// compressed writers must be made before these calls.
DWORD Imx6WriteBinOsImage(Imx6Context* context, HANDLE file) { return OnEmmc<EmmcWriteBinOsImage>(context, file); }
DWORD Imx6WriteCompressedOsImage(Imx6Context* context, HANDLE file) {
  return OnEmmc<EmmcWriteCompressedOsImage>(context, file);
}
DWORD Imx6WriteSplashScreen(Imx6Context* context, HANDLE file) { return OnEmmc<EmmcWriteSplashScreen>(context, file); }
DWORD Imx6WriteBootloaderImage(Imx6Context* context, HANDLE file) {
  return OnEmmc<EmmcWriteBootloaderImage>(context, file);
}
DWORD Imx6ReadRegistry(Imx6Context* context, HANDLE file) { return OnEmmc<EmmcReadRegistry>(context, file); }
DWORD Imx6WriteRegistry(Imx6Context* context, HANDLE file) { return OnEmmc<EmmcWriteRegistry>(context, file); }
DWORD Imx6ReadConfigBlock(Imx6Context* context, HANDLE file) { return OnEmmc<EmmcReadConfigBlock>(context, file); }
DWORD Imx6WriteConfigBlock(Imx6Context* context, HANDLE file) { return OnEmmc<EmmcWriteConfigBlock>(context, file); }

BOOL Imx6ClearRegistry(UpdateLibHandle handle) {
  auto* context = static_cast<Imx6Context*>(handle);
  if (context == nullptr) {
    Imx6DebugCheckFailed(__LINE__);
    return FALSE;
  }
  // No file is involved, so this bypasses OnEmmc. A result of 0 reads as FALSE.
  return Imx6RunOnEmmc(context, [](EmmcHandlerContext* emmc) -> DWORD { return EmmcClearRegistry(emmc); });
}
