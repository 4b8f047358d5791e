// The i.MX7 back end as the update library sees it: the context's life (the
// medium chosen from the product id, the NAND driver brought up on NAND
// modules), the four named parameters, the dispatch of an update or a
// backup to the handler of exactly one section, registry save and clear.
#include "ce/windows.h"
#include "src/common/disk_codes.h"
#include "src/common/failure_reason.h"
#include "src/common/file_system_image.h"
#include "src/common/module_products.h"
#include "src/common/section_param_table.h"
#include "src/common/sys_info.h"
#include "src/imx7/fmd.h"
#include "src/nandlayout/nand_layout.h"
#include "src/update_imx6/emmc_handlers.h"
#include "src/update_imx7/imx7_context.h"

namespace {

// Each row pairs one section bit with its name, and the kNoSectionValue row with a null name ends
// the table. The static config block has a name here but no case in any of the dispatch functions
// below, so an update or a backup of it ends in their default refusal.
const SectionNameRow kImx7SectionNames[] = {
    {kImx7SectionOs, u"os"},
    {kImx7SectionBootloader, u"bootloader"},
    {kImx7SectionSplashScreen, u"splashscreen"},
    {kImx7SectionRegistry, u"registry"},
    {kImx7SectionConfigBlock, u"configblock"},
    {kImx7SectionStaticConfigBlock, u"staticcfgblock"},
    {kImx7SectionFileSystem, u"filesystem"},
    {kNoSectionValue, nullptr},
};

const SectionNameRow kImx7FormatNames[] = {
    {kImx7FormatUnknown, u"unknown"}, {kImx7FormatRaw, u"raw"}, {kImx7FormatCompressed, u"compressed"},
    {kImx7FormatBin, u"bin"},         {kNoSectionValue, nullptr},
};

constexpr LPCWSTR kFlashDiskDevice = u"DSK0:";
constexpr LPCWSTR kEmmcDevice = u"DSK1:";
constexpr LPCWSTR kFlashDiskProfile = u"MSFlash";
constexpr LPCWSTR kEmmcProfile = u"BootMMC";
constexpr DWORD kClearRegistrySteps = 2;

// A plain cast with no check: a null handle stays null, so each entry point tests the result
// before using it.
Imx7Context* AsContext(void* context) { return static_cast<Imx7Context*>(context); }

// An array object rather than a pointer to a literal, because a string literal cannot itself be a
// template argument of SectionParameters.
constexpr WCHAR kImx7SocName[] = u"i.MX7";

using Imx7Parameters =
    SectionParameters<Imx7Context, kImx7SectionNames, kImx7FormatNames, kImx7FormatUnknown, Imx7DebugCheckFailed,
                      kImx7SocName>;

bool Nand(const Imx7Context* context) { return context->storage == StorageNand; }
bool Raw(const Imx7Context* context) { return context->format == kImx7FormatRaw; }

// The switch compares the whole mask, not single bits. One bit selects a handler; two, such as
// 0x01 | 0x08 = 0x09, match no case and are refused before anything is written. The result is 0 on
// failure and nonzero on success.
DWORD UpdateNandSection(Imx7Context* context, HANDLE file) {
  switch (context->sections) {
    case kImx7SectionOs:
      return context->format == kImx7FormatBin ? Imx7NandWriteBinOsImage(context, file)
                                               : SetFailureReason(ERROR_NOT_SUPPORTED, u"os takes format bin");
    case kImx7SectionBootloader:
      return Raw(context) ? Imx7NandWriteBootloader(context, file)
                          : SetFailureReason(ERROR_NOT_SUPPORTED, u"bootloader takes format raw");
    case kImx7SectionSplashScreen:
      // The format is passed on unchecked because the handler itself refuses anything but raw.
      return Imx7NandWriteSplashScreen(context, file);
    case kImx7SectionRegistry:
      return WriteNandRegistry(file);
    case kImx7SectionConfigBlock:
      return Imx7NandWriteConfigBlock(context, file);
    case kImx7SectionFileSystem:
      return RestoreFileSystem(file, kFlashDiskDevice, TRUE);
    default:
      return SetFailureReason(ERROR_NOT_SUPPORTED, u"the section cannot be updated on i.MX7 (one section a command)");
  }
}

// As for the update, exactly one bit must be set. The format plays no part in a backup on NAND.
DWORD BackupNandSection(Imx7Context* context, HANDLE file) {
  switch (context->sections) {
    case kImx7SectionRegistry:
      return ReadNandRegistry(file);
    case kImx7SectionConfigBlock:
      return Imx7NandReadConfigBlock(context, file);
    case kImx7SectionFileSystem:
      return BackupFileSystem(file, kFlashDiskDevice, kFlashDiskProfile);
    default:
      return SetFailureReason(ERROR_NOT_SUPPORTED, u"the section has no backup on i.MX7");
  }
}

// Runs one eMMC handler inside EmmcRunHandler, which receives everything it needs from the
// context, so the handlers stay independent of Imx7Context. The address of partitionInDoubt is
// passed, not its value, so that a doubt raised during one call remains recorded in the context
// afterwards.
template <typename Handler>
DWORD OnEmmc(Imx7Context* context, Handler handler) {
  return EmmcRunHandler(kImx7EmmcLayout, context->platform, context->callback, Raw(context),
                        &context->partitionInDoubt, handler);
}

// Adapts a handler that takes a file to the one-argument callable OnEmmc expects. The lambda
// captures only the file handle, which still belongs to Imx7Update or Imx7Backup and is closed
// there.
template <DWORD (*Handler)(EmmcHandlerContext*, HANDLE)>
DWORD OnEmmcWithFile(Imx7Context* context, HANDLE file) {
  return OnEmmc(context, [file](EmmcHandlerContext* emmc) { return Handler(emmc, file); });
}

// Unlike the NAND path, which accepts only bin, eMMC also takes the compressed format; raw and
// unknown are refused before EmmcRunHandler is entered.
DWORD UpdateEmmcOs(Imx7Context* context, HANDLE file) {
  switch (context->format) {
    case kImx7FormatBin:
      return OnEmmcWithFile<EmmcWriteBinOsImage>(context, file);
    case kImx7FormatCompressed:
      return OnEmmcWithFile<EmmcWriteCompressedOsImage>(context, file);
    default:
      return SetFailureReason(ERROR_NOT_SUPPORTED, u"os takes format bin or compressed");
  }
}

DWORD UpdateEmmcSection(Imx7Context* context, HANDLE file) {
  switch (context->sections) {
    case kImx7SectionOs:
      return UpdateEmmcOs(context, file);
    case kImx7SectionBootloader:
      return Raw(context) ? OnEmmcWithFile<EmmcWriteBootloaderImage>(context, file)
                          : SetFailureReason(ERROR_NOT_SUPPORTED, u"bootloader takes format raw");
    case kImx7SectionSplashScreen:
      return OnEmmcWithFile<EmmcWriteSplashScreen>(context, file);
    case kImx7SectionRegistry:
      return OnEmmcWithFile<EmmcWriteRegistry>(context, file);
    case kImx7SectionConfigBlock:
      return OnEmmcWithFile<EmmcWriteConfigBlock>(context, file);
    case kImx7SectionFileSystem:
      // The file system goes through the disk device and not through OnEmmc, so partitionInDoubt
      // is not touched on this path.
      return RestoreFileSystem(file, kEmmcDevice, FALSE);
    default:
      return SetFailureReason(ERROR_NOT_SUPPORTED, u"the section cannot be updated on i.MX7 (one section a command)");
  }
}

DWORD BackupEmmcSection(Imx7Context* context, HANDLE file) {
  switch (context->sections) {
    case kImx7SectionRegistry:
      return OnEmmcWithFile<EmmcReadRegistry>(context, file);
    case kImx7SectionConfigBlock:
      return OnEmmcWithFile<EmmcReadConfigBlock>(context, file);
    case kImx7SectionFileSystem:
      return BackupFileSystem(file, kEmmcDevice, kEmmcProfile);
    default:
      return SetFailureReason(ERROR_NOT_SUPPORTED, u"the section has no backup on i.MX7");
  }
}

}  // namespace

// Builds the context in steps, and each failure after the allocation hands the partly built
// context to Imx7Close. That works because LPTR zeroes the memory: members not yet reached are
// null and Imx7Close skips them. A new resource needs the same null test there.
UpdateLibHandle Imx7Open() {
  auto* context = static_cast<Imx7Context*>(LocalAlloc(LPTR, sizeof(Imx7Context)));
  if (context == nullptr) {
    SetFailureReason(ERROR_NOT_ENOUGH_MEMORY, u"no memory for the i.MX7 back end");
    return nullptr;
  }
  context->platform = Platform_Open();
  context->moduleInfo = SysInfo_Open();
  DWORD pid8 = 0;
  // The return value is the number of bytes delivered, so anything but four means PID8 is absent
  // or has another size. Without it the storage cannot be chosen, and the open fails.
  if (context->moduleInfo == nullptr || SysInfo_GetInt(context->moduleInfo, u"PID8", &pid8) != sizeof(pid8)) {
    SetFailureReason(ERROR_INVALID_DATA, u"the hardware information gives no PID8 (NAND or eMMC is not known)");
    Imx7Close(context);
    return nullptr;
  }
  context->layout = static_cast<NandLayout*>(LocalAlloc(LPTR, sizeof(NandLayout)));
  // The platform context opened earlier is checked only here, together with the layout record;
  // nothing in between uses it.
  if (context->layout == nullptr || context->platform == nullptr) {
    SetFailureReason(ERROR_NOT_ENOUGH_MEMORY, u"no memory for the NAND layout record or the platform context");
    Imx7Close(context);
    return nullptr;
  }
  // The product id is the upper half of PID8: a value of 0x00120034 gives 0x0012. eMMC modules
  // return here, before FMD_Init, so nandDriver stays null and the layout record stays zeroed.
  if ((pid8 >> 16) == EmmcProductId) {
    context->storage = StorageEmmc;
    return context;
  }
  context->nandDriver = FMD_Init(context->layout);
  if (context->nandDriver == nullptr) {
    // FMD_Init's own reason, when it gave one, is the one kept.
    SetFailureReason(ERROR_NOT_READY, u"the NAND driver did not start");
    Imx7Close(context);
    return nullptr;
  }
  context->storage = StorageNand;
  return context;
}

// Also serves as the clean-up of a failed Imx7Open, so any member may still be null. The handle is
// invalid afterwards.
BOOL Imx7Close(UpdateLibHandle handle) {
  Imx7Context* context = AsContext(handle);
  if (context == nullptr) {
    Imx7DebugCheckFailed(__LINE__);
    return FALSE;
  }
  // The driver goes first because FMD_Init was given the layout record, which must outlive it.
  if (context->nandDriver != nullptr) FMD_Deinit(context->nandDriver);
  if (context->layout != nullptr) LocalFree(context->layout);
  if (context->platform != nullptr) Platform_Close(context->platform);
  context->platform = nullptr;
  if (context->moduleInfo != nullptr) SysInfo_Close(context->moduleInfo);
  LocalFree(context);
  return TRUE;
}

// Opens the file named in the context, runs the one handler that fits storage and section, and
// closes the file whatever the outcome. The handler's value is returned as it is, for example an
// image length on NAND, so callers must test for nonzero and not compare with TRUE.
BOOL Imx7Update(UpdateLibHandle handle) {
  Imx7Context* context = AsContext(handle);
  if (context == nullptr) {
    Imx7DebugCheckFailed(__LINE__);
    return 0;
  }
  // Share mode 0 keeps others from opening the file while it is being written to the module.
  HANDLE file = CreateFileW(context->fileName, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return SetFileOpenFailureReason(GetLastError());
  const DWORD result = Nand(context) ? UpdateNandSection(context, file) : UpdateEmmcSection(context, file);
  CloseHandle(file);
  return static_cast<BOOL>(result);
}

BOOL Imx7Backup(UpdateLibHandle handle) {
  Imx7Context* context = AsContext(handle);
  if (context == nullptr) {
    Imx7DebugCheckFailed(__LINE__);
    return 0;
  }
  // CREATE_ALWAYS empties an existing file before the section is even looked at, so its former
  // content is gone also when the backup is then refused or fails.
  HANDLE file = CreateFileW(context->fileName, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return SetFileOpenFailureReason(GetLastError());
  const DWORD result = Nand(context) ? BackupNandSection(context, file) : BackupEmmcSection(context, file);
  CloseHandle(file);
  return static_cast<BOOL>(result);
}

// Storage makes no difference here: only the progress callback is taken from the context, and no
// file or section needs to be set.
BOOL Imx7SaveRegistry(UpdateLibHandle handle) {
  Imx7Context* context = AsContext(handle);
  if (context == nullptr) {
    Imx7DebugCheckFailed(__LINE__);
    return FALSE;
  }
  return FlushRegistryRoots(context->callback);
}

BOOL Imx7ClearRegistry(UpdateLibHandle handle) {
  Imx7Context* context = AsContext(handle);
  if (context == nullptr) {
    Imx7DebugCheckFailed(__LINE__);
    return FALSE;
  }
  if (!Nand(context)) {
    return OnEmmc(context, [](EmmcHandlerContext* emmc) -> DWORD { return EmmcClearRegistry(emmc); });
  }
  // Sharing is allowed for both reading and writing, so that other open handles on the flash disk
  // do not make this open fail.
  HANDLE disk = CreateFileW(kFlashDiskDevice, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (disk == INVALID_HANDLE_VALUE) {
    // Kept in a variable because the code is used twice, as the reason and in its text, and a
    // later call could change the last error.
    const DWORD error = GetLastError();
    return SetFailureReason(error, u"%s cannot be opened (error %u)", kFlashDiskDevice, error);
  }
  // The flash disk driver leaves the NAND controller alone while the
  // registry blocks are erased.
  DWORD returned = 0;
  ReportProgress(context, 0, kClearRegistrySteps);
  // The byte count is not used, but DeviceIoControl requires a place for it when no OVERLAPPED is
  // given.
  DeviceIoControl(disk, IOCTL_DISK_BEGIN_EXCLUSIVE_ACCESS, nullptr, 0, nullptr, 0, &returned, nullptr);
  ReportProgress(context, 1, kClearRegistrySteps);
  ClearNandRegistry(context->layout);
  // Must follow the erase and precede CloseHandle, since the request needs the open handle.
  DeviceIoControl(disk, IOCTL_DISK_END_EXCLUSIVE_ACCESS, nullptr, 0, nullptr, 0, &returned, nullptr);
  ReportProgress(context, 2, kClearRegistrySteps);
  CloseHandle(disk);
  return TRUE;
}

// The initialisers are positional, with backup before update. Both have the same signature, so
// swapping them would still compile and would make a backup command write to the module.
const UpdateLibBackend kImx7Backend = {
    Imx7Open,          Imx7Close,         Imx7Backup, Imx7Update, Imx7SaveRegistry,
    Imx7ClearRegistry, Imx7Parameters::kTable,
};
