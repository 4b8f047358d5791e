// The Vybrid back end as the update library sees it: the context's life (the
// flash driver connection), the four named parameters, the dispatch of an
// update or a backup to the handler of exactly one section, registry save
// and clear.
#include "ce/windows.h"
#include "src/common/failure_reason.h"
#include "src/common/file_system_image.h"
#include "src/common/section_param_table.h"
#include "src/flashlayout/flash_layout.h"
#include "src/nandlayout/nand_layout.h"
#include "src/update_imx6/imx6_bin_reader.h"
#include "src/update_vyb/vybrid_context.h"

namespace {

// The row with the null name ends the table. staticcfgblock has a name here but no case in
// UpdateSection or BackupSection, so a command for it ends in their default refusal.
const SectionNameRow kVybridSectionNames[] = {
    {kVybridSectionOs, u"os"},
    {kVybridSectionBootloader, u"bootloader"},
    {kVybridSectionSplashScreen, u"splashscreen"},
    {kVybridSectionRegistry, u"registry"},
    {kVybridSectionConfigBlock, u"configblock"},
    {kVybridSectionStaticConfigBlock, u"staticcfgblock"},
    {kVybridSectionFileSystem, u"filesystem"},
    {kNoSectionValue, nullptr},
};

const SectionNameRow kVybridFormatNames[] = {
    {kVybridFormatUnknown, u"unknown"}, {kVybridFormatRaw, u"raw"}, {kVybridFormatCompressed, u"compressed"},
    {kVybridFormatBin, u"bin"},         {kNoSectionValue, nullptr},
};

constexpr LPCWSTR kFlashDiskDevice = u"DSK0:";
constexpr LPCWSTR kFlashDiskProfile = u"MSFlash";

// Only writes a debug line and returns, so the entry points below still return their own failure
// value after calling it.
void VybridDebugCheckFailed(int line) {
  NKDbgPrintfW(u"%s: DEBUGCHK failed in file %s at line %d \r\n", u"Unknown", u".\\src\\update_vyb.c", line);
}

VybridContext* AsContext(void* context) { return static_cast<VybridContext*>(context); }

// A string literal cannot be a template argument, so the name is an array at namespace scope,
// whose address SectionParameters can take.
constexpr WCHAR kVybridSocName[] = u"Vybrid";

using VybridParameters = SectionParameters<VybridContext, kVybridSectionNames, kVybridFormatNames, kVybridFormatUnknown,
                                           VybridDebugCheckFailed, kVybridSocName>;

// The whole file handed to `writer`; 0 when it cannot be read in full.
DWORD WriteWholeFile(VybridContext* context, HANDLE file, DWORD (*writer)(FlashLayoutContext*, const BYTE*, DWORD)) {
  const DWORD size = GetFileSize(file, nullptr);
  if (size == 0xFFFFFFFF) {
    return SetFailureReason(GetLastError(), u"the file size cannot be read (error %u)", GetLastError());
  }
  // An empty file still asks for one byte, so a null pointer here means no memory and never a size
  // of 0.
  auto* data = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, size == 0 ? 1 : size));
  if (data == nullptr) return SetFailureReason(ERROR_NOT_ENOUGH_MEMORY, u"no memory for the file's %u bytes", size);
  // The writer runs only once the complete file is in memory, so a short read fails before any
  // data goes to the flash. The result is held so that the buffer is freed on both outcomes.
  const DWORD result = ReadFileExactly(file, data, size)
                           ? writer(context->flash, data, size)
                           : SetFailureReason(ERROR_READ_FAULT, u"the file's %u bytes cannot be read", size);
  LocalFree(data);
  return result;
}

// Of the update handlers only this one is given the progress callback. The format is refused
// before the window is allocated, so that return has nothing to free.
DWORD WriteOsImage(VybridContext* context, HANDLE file) {
  if (context->format != kVybridFormatBin) return SetFailureReason(ERROR_NOT_SUPPORTED, u"os takes format bin");
  ULONG physical = 0;
  auto* window =
      static_cast<BYTE*>(Phys_Alloc(context->platform, kVybridOsWindowBytes, PAGE_READWRITE, 0, 0, &physical));
  if (window == nullptr) {
    return SetFailureReason(ERROR_NOT_ENOUGH_MEMORY, u"no memory for the %u-byte image window", kVybridOsWindowBytes);
  }
  const DWORD result = WriteVybridOsImage(context->flash, file, context->callback, window);
  Phys_Free(window);
  return result;
}

// Compares the whole mask, not single bits: os and bootloader together give 0x01 | 0x02 = 0x03,
// which equals no case and is refused by the default, as is a mask of 0.
DWORD UpdateSection(VybridContext* context, HANDLE file) {
  switch (context->sections) {
    case kVybridSectionRegistry:
      return WriteNandRegistry(file);
    case kVybridSectionOs:
      return WriteOsImage(context, file);
    case kVybridSectionBootloader:
      return context->format == kVybridFormatRaw
                 ? WriteWholeFile(context, file, WriteVybridBootloader)
                 : SetFailureReason(ERROR_NOT_SUPPORTED, u"bootloader takes format raw");
    case kVybridSectionSplashScreen:
      return WriteWholeFile(context, file, WriteVybridSplashScreen);
    case kVybridSectionConfigBlock:
      return WriteVybridConfigBlock(context->flash, file, kVybridConfigDataBytes);
    case kVybridSectionFileSystem:
      return RestoreFileSystem(file, kFlashDiskDevice, TRUE);
    default:
      return SetFailureReason(ERROR_NOT_SUPPORTED, u"the section cannot be updated on Vybrid (one section a command)");
  }
}

// VybridBackup has already created or emptied the destination when this runs, so a section refused
// by the default leaves an empty file.
DWORD BackupSection(VybridContext* context, HANDLE file) {
  switch (context->sections) {
    case kVybridSectionRegistry:
      return ReadKernelRegistry(file, kVybridRegistryBufferBytes);
    case kVybridSectionConfigBlock:
      return ReadVybridConfigBlock(context->flash, file, kVybridConfigDataBytes);
    case kVybridSectionFileSystem:
      return BackupFileSystem(file, kFlashDiskDevice, kFlashDiskProfile);
    default:
      return SetFailureReason(ERROR_NOT_SUPPORTED, u"the section has no backup on Vybrid");
  }
}

}  // namespace

UpdateLibHandle VybridOpen() {
  // LPTR zeroes the block. VybridClose relies on the null pointers to tell what was opened, and
  // the handle starts with no section, format unknown (0) and no callback.
  auto* context = static_cast<VybridContext*>(LocalAlloc(LPTR, sizeof(VybridContext)));
  if (context == nullptr) {
    SetFailureReason(ERROR_NOT_ENOUGH_MEMORY, u"no memory for the Vybrid back end");
    return nullptr;
  }
  context->platform = Platform_Open();
  if (context->platform == nullptr) {
    SetFailureReason(ERROR_NOT_ENOUGH_MEMORY, u"no memory for the platform context");
    VybridClose(context);
    return nullptr;
  }
  context->flash = OpenFlashLayout();
  if (context->flash == nullptr) {
    VybridClose(context);
    return nullptr;
  }
  return context;
}

// Also takes the half-built context of a failed VybridOpen, hence the null test on both members.
// After TRUE the handle is freed memory and must not be used again.
BOOL VybridClose(UpdateLibHandle handle) {
  VybridContext* context = AsContext(handle);
  if (context == nullptr) {
    VybridDebugCheckFailed(__LINE__);
    return FALSE;
  }
  if (context->platform != nullptr) Platform_Close(context->platform);
  if (context->flash != nullptr) CloseFlashLayout(context->flash);
  LocalFree(context);
  return TRUE;
}

BOOL VybridUpdate(UpdateLibHandle handle) {
  VybridContext* context = AsContext(handle);
  if (context == nullptr) {
    VybridDebugCheckFailed(__LINE__);
    return 0;
  }
  // Opened without sharing and before the flash operation begins, so a missing or busy file fails
  // before any section handler runs.
  HANDLE file = CreateFileW(context->fileName, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return SetFileOpenFailureReason(GetLastError());
  // After a refused driver request no more are sent until the next operation begins, so without
  // this call a refusal in an earlier command would fail this one too.
  BeginFlashOperation(context->flash);
  const DWORD result = UpdateSection(context, file);
  CloseHandle(file);
  // A non-zero handler result is not enough: a driver request refused during the operation turns
  // the update into a failure.
  return result != 0 && !FlashRequestRefused(context->flash);
}

BOOL VybridBackup(UpdateLibHandle handle) {
  VybridContext* context = AsContext(handle);
  if (context == nullptr) {
    VybridDebugCheckFailed(__LINE__);
    return 0;
  }
  HANDLE file = CreateFileW(context->fileName, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return SetFileOpenFailureReason(GetLastError());
  BeginFlashOperation(context->flash);
  const DWORD result = BackupSection(context, file);
  CloseHandle(file);
  return result != 0 && !FlashRequestRefused(context->flash);
}

// Works through the registry API rather than context->flash, so no flash operation is begun; the
// handle only supplies the callback.
BOOL VybridSaveRegistry(UpdateLibHandle handle) {
  VybridContext* context = AsContext(handle);
  if (context == nullptr) {
    VybridDebugCheckFailed(__LINE__);
    return FALSE;
  }
  return FlushRegistryRoots(context->callback);
}

BOOL VybridClearRegistry(UpdateLibHandle handle) {
  VybridContext* context = AsContext(handle);
  if (context == nullptr) {
    VybridDebugCheckFailed(__LINE__);
    return FALSE;
  }
  BeginFlashOperation(context->flash);
  // A block whose first page the driver would not read may be a registry
  // block left standing.
  return ClearVybridRegistry(context->flash) && !FlashRequestRefused(context->flash);
}

// The entries follow the field order of UpdateLibBackend, where backup stands before update. Both
// have the same signature, so swapping them would compile and make a backup command write the
// flash.
const UpdateLibBackend kVybridBackend = {
    VybridOpen,
    VybridClose,
    VybridBackup,
    VybridUpdate,
    VybridSaveRegistry,
    VybridClearRegistry,
    VybridParameters::kTable,
};
