// The i.MX6 back end as the update library sees it: the context's life, the
// four named parameters, the dispatch of an update or a backup to the
// handler of exactly one section, and the registry save.
#include "ce/windows.h"
#include "src/common/failure_reason.h"
#include "src/common/file_system_image.h"
#include "src/common/section_params.h"
#include "src/update_imx6/imx6_context.h"

namespace {

// Section names in table order; names compare without regard to case.
const SectionNameRow kSectionNames[] = {
    {kImx6SectionOs, u"os"},
    {kImx6SectionBootloader, u"bootloader"},
    {kImx6SectionSplashScreen, u"splashscreen"},
    {kImx6SectionRegistry, u"registry"},
    {kImx6SectionConfigBlock, u"configblock"},
    {kImx6SectionStaticConfigBlock, u"staticcfgblock"},
    {kImx6SectionXldr, u"xldr"},
    {kImx6SectionDcd, u"dcd"},
    {kImx6SectionSpl, u"spl"},
    {kImx6SectionFileSystem, u"filesystem"},
    {kNoSectionValue, nullptr},
};

// SetFormat and GetFormat both use this table, so a value stored from a name reads back as that
// name. The "unknown" row gives GetFormat a name to return after a rejected SetFormat, and it also
// makes "unknown" itself an accepted format name. The row with the null name ends the table.
const SectionNameRow kFormatNames[] = {
    {kImx6FormatUnknown, u"unknown"},   {kImx6FormatRaw, u"raw"}, {kImx6FormatCompressed, u"compressed"},
    {kImx6FormatBin, u"bin"},           {kImx6FormatSpl, u"spl"}, {kNoSectionValue, nullptr},
};

// Files on the flash disk cannot hold what would be overwritten under them.
constexpr WCHAR kFlashDiskPrefix[] = u"\\FlashDisk\\";
// Sections that may not be updated from a file on the flash disk.
constexpr DWORD kSectionsNotFromFlashDisk =
    kImx6SectionFileSystem | kImx6SectionSpl | kImx6SectionConfigBlock | kImx6SectionBootloader;

// Backup and restore of the file system both use this one constant, so they work on the same
// device.
constexpr LPCWSTR kDiskDevice = u"DSK1:";
constexpr LPCWSTR kFileSystemProfile = u"BootMMC";

Imx6Context* AsContext(void* context) { return static_cast<Imx6Context*>(context); }

LPCWSTR AsText(UpdateLibInt value) { return reinterpret_cast<LPCWSTR>(value); }

// Copies `text` with its terminator when `destBytes` holds it; returns the
// bytes stored, or 0.
DWORD CopyText(LPCWSTR text, void* dest, DWORD destBytes) {
  // The size counts the terminator and is in bytes, not characters: "raw" needs (3 + 1) * 2 = 8,
  // so a 7-byte buffer gets 0 and stays untouched.
  const DWORD bytes = static_cast<DWORD>((wcslen(text) + 1) * sizeof(WCHAR));
  if (destBytes < bytes) return 0;
  wcscpy(static_cast<WCHAR*>(dest), text);
  return bytes;
}

// Compares the start of the path without regard to case. The prefix includes the closing
// backslash, so \flashdisk\a.bin matches and \FlashDisk2\a.bin does not. An empty name never
// matches.
bool OnFlashDisk(const Imx6Context* context) {
  return _wcsnicmp(context->fileName, kFlashDiskPrefix, wcslen(kFlashDiskPrefix)) == 0;
}

// The two failures differ in what they leave behind: a null name empties the stored one, while a
// name that is too long leaves the earlier name in place.
BOOL SetFileName(void* param, UpdateLibInt value) {
  Imx6Context* context = AsContext(param);
  LPCWSTR name = AsText(value);
  if (name == nullptr) {
    Imx6DebugCheckFailed(__LINE__);
    context->fileName[0] = 0;
    return FALSE;
  }
  // The limit leaves out the terminator, so fileName must have room for kImx6MaxFileNameLength + 1
  // characters for the wcscpy below.
  if (wcslen(name) > kImx6MaxFileNameLength) {
    return SetFailureReason(ERROR_FILENAME_EXCED_RANGE, u"the file name is longer than %u characters",
                            static_cast<unsigned>(kImx6MaxFileNameLength));
  }
  wcscpy(context->fileName, name);
  return TRUE;
}

DWORD GetFileName(void* param, void* dest, DWORD destBytes) {
  if (dest == nullptr) {
    Imx6DebugCheckFailed(__LINE__);
    return 0;
  }
  return CopyText(AsContext(param)->fileName, dest, destBytes);
}

BOOL SetFormat(void* param, UpdateLibInt value) {
  Imx6Context* context = AsContext(param);
  LPCWSTR name = AsText(value);
  const DWORD format = name != nullptr ? SectionValueOfName(kFormatNames, name) : kNoSectionValue;
  // A rejected name does not keep the earlier format: it is replaced by kImx6FormatUnknown, which
  // UpdateOs and UpdateBootloader refuse until a valid format is set.
  context->format = format != kNoSectionValue ? format : kImx6FormatUnknown;
  return format != kNoSectionValue ||
         SetFailureReason(ERROR_NOT_SUPPORTED, u"no format %s on i.MX6 (raw, compressed, bin, spl)", name);
}

DWORD GetFormat(void* param, void* dest, DWORD destBytes) {
  if (dest == nullptr) {
    Imx6DebugCheckFailed(__LINE__);
    return 0;
  }
  LPCWSTR name = SectionNameOfValue(kFormatNames, AsContext(param)->format);
  return name != nullptr ? CopyText(name, dest, destBytes) : 0;
}

BOOL SetSections(void* param, UpdateLibInt value) {
  Imx6Context* context = AsContext(param);
  LPCWSTR list = AsText(value);
  // Cleared before the null check, so a failed call with no list cannot leave the previous
  // selection active for the next update or backup.
  context->sections = 0;
  if (list == nullptr) {
    Imx6DebugCheckFailed(__LINE__);
    return FALSE;
  }
  return ParseSectionList(kSectionNames, list, &context->sections, u"i.MX6");
}

DWORD GetSections(void* param, void* dest, DWORD destBytes) {
  if (dest == nullptr) {
    Imx6DebugCheckFailed(__LINE__);
    return 0;
  }
  return JoinSectionNames(kSectionNames, AsContext(param)->sections, static_cast<WCHAR*>(dest), destBytes);
}

// The pointer travels as an integer and is stored unchecked; Imx6SaveRegistry later hands it to
// FlushRegistryRoots.
BOOL SetCallback(void* param, UpdateLibInt value) {
  AsContext(param)->callback = reinterpret_cast<ProgressFunction>(value);
  return TRUE;
}

// The slot is pointer-wide: the getter needs room for a whole pointer.
DWORD GetCallback(void* param, void* dest, DWORD destBytes) {
  if (dest == nullptr) {
    Imx6DebugCheckFailed(__LINE__);
    return 0;
  }
  if (destBytes < sizeof(UpdateLibInt)) return 0;
  *static_cast<UpdateLibInt*>(dest) = reinterpret_cast<UpdateLibInt>(AsContext(param)->callback);
  return sizeof(UpdateLibInt);
}

// Each row pairs a setter, which takes the value as a pointer-wide integer, with a getter, which
// returns the bytes stored or 0. The row with the null name marks the end.
const ParamTableRow kImx6ParameterTable[] = {
    {kParamString, u"filename", SetFileName, GetFileName},
    {kParamString, u"format", SetFormat, GetFormat},
    {kParamString, u"sections", SetSections, GetSections},
    {kParamInteger, u"callback", SetCallback, GetCallback},
    {kParamString, nullptr, nullptr, nullptr},
};

// The switch compares the whole section mask, not single bits, so two sections selected together
// match no case and are refused.
DWORD BackupSection(Imx6Context* context, HANDLE file) {
  switch (context->sections) {
    case kImx6SectionRegistry:
      return Imx6ReadRegistry(context, file);
    case kImx6SectionConfigBlock:
      return Imx6ReadConfigBlock(context, file);
    case kImx6SectionFileSystem:
      return BackupFileSystem(file, kDiskDevice, kFileSystemProfile);
    default:
      return SetFailureReason(ERROR_NOT_SUPPORTED, u"the section has no backup on i.MX6");
  }
}

// The format picks the handler, and there is no default one: raw and spl, valid names for
// SetFormat, are refused here before the handlers see the file.
DWORD UpdateOs(Imx6Context* context, HANDLE file) {
  switch (context->format) {
    case kImx6FormatCompressed:
      return Imx6WriteCompressedOsImage(context, file);
    case kImx6FormatBin:
      return Imx6WriteBinOsImage(context, file);
    default:
      return SetFailureReason(ERROR_NOT_SUPPORTED, u"os takes format bin or compressed");
  }
}

DWORD UpdateBootloader(Imx6Context* context, HANDLE file) {
  switch (context->format) {
    case kImx6FormatRaw:
      return Imx6WriteBootloaderImage(context, file);
    case kImx6FormatSpl:
      return Imx6WriteSplBootloader(context, file);
    default:
      return SetFailureReason(ERROR_NOT_SUPPORTED, u"bootloader takes format raw or spl");
  }
}

// As in BackupSection, only a mask with exactly one section matches. The static config block, xldr
// and dcd can be selected by name but have no case in either switch, so they end in the refusal.
// Only os and bootloader have their format checked at this level.
DWORD UpdateSection(Imx6Context* context, HANDLE file) {
  switch (context->sections) {
    case kImx6SectionRegistry:
      return Imx6WriteRegistry(context, file);
    case kImx6SectionOs:
      return UpdateOs(context, file);
    case kImx6SectionBootloader:
      return UpdateBootloader(context, file);
    case kImx6SectionSplashScreen:
      return Imx6WriteSplashScreen(context, file);
    case kImx6SectionConfigBlock:
      return Imx6WriteConfigBlock(context, file);
    case kImx6SectionSpl:
      return Imx6WriteSpl(context, file);
    case kImx6SectionFileSystem:
      return RestoreFileSystem(file, kDiskDevice, FALSE);
    default:
      return SetFailureReason(ERROR_NOT_SUPPORTED, u"the section cannot be updated on i.MX6 (one section a command)");
  }
}

}  // namespace

UpdateLibHandle Imx6Open() {
  // LPTR zeroes the memory, so a new context starts with an empty file name, no sections and a
  // null callback.
  auto* context = static_cast<Imx6Context*>(LocalAlloc(LPTR, sizeof(Imx6Context)));
  if (context == nullptr) {
    SetFailureReason(ERROR_NOT_ENOUGH_MEMORY, u"no memory for the i.MX6 back end");
    return nullptr;
  }
  context->platform = Platform_Open();
  if (context->platform == nullptr) {
    SetFailureReason(ERROR_NOT_ENOUGH_MEMORY, u"no memory for the platform context");
    // The caller gets no handle on this path, so the context has to be freed here; Imx6Close will
    // never see it.
    LocalFree(context);
    return nullptr;
  }
  return context;
}

// Ends the handle's life: the platform context goes first, because its pointer is kept in the
// block freed after it. The handle must not be used again.
BOOL Imx6Close(UpdateLibHandle handle) {
  auto* context = static_cast<Imx6Context*>(handle);
  if (context == nullptr) {
    Imx6DebugCheckFailed(__LINE__);
    return FALSE;
  }
  if (context->platform != nullptr) Platform_Close(context->platform);
  context->platform = nullptr;
  LocalFree(context);
  return TRUE;
}

BOOL Imx6Backup(UpdateLibHandle handle) {
  auto* context = static_cast<Imx6Context*>(handle);
  if (context == nullptr) {
    Imx6DebugCheckFailed(__LINE__);
    return 0;
  }
  // Tested before the file is opened, since CREATE_ALWAYS would already change the disk being
  // backed up. The bit test also catches the file system when it is selected along with other
  // sections.
  if ((context->sections & kImx6SectionFileSystem) != 0 && OnFlashDisk(context)) {
    return SetFailureReason(ERROR_ACCESS_DENIED, u"a file-system backup cannot be written to the flash disk it holds");
  }
  HANDLE file = CreateFileW(context->fileName, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return SetFileOpenFailureReason(GetLastError());
  const DWORD result = BackupSection(context, file);
  CloseHandle(file);
  // The handler's count is passed on as it is, so callers must test for nonzero and not compare
  // with TRUE.
  return static_cast<BOOL>(result);
}

BOOL Imx6Update(UpdateLibHandle handle) {
  auto* context = static_cast<Imx6Context*>(handle);
  if (context == nullptr) {
    Imx6DebugCheckFailed(__LINE__);
    return 0;
  }
  // One listed section in the mask is enough to refuse. Registry, os and splash screen updates may
  // still come from the flash disk.
  if ((context->sections & kSectionsNotFromFlashDisk) != 0 && OnFlashDisk(context)) {
    NKDbgPrintfW(u"This component can't be updated from flashdisk, move it to another folder");
    return SetFailureReason(ERROR_ACCESS_DENIED, u"the section cannot be updated from a file on the flash disk");
  }
  // Share mode 0 keeps others from opening the file until it is closed after the update.
  HANDLE file = CreateFileW(context->fileName, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return SetFileOpenFailureReason(GetLastError());
  const DWORD result = UpdateSection(context, file);
  CloseHandle(file);
  return static_cast<BOOL>(result);
}

// Uses only the callback from the context; the file name, format and sections play no part.
BOOL Imx6SaveRegistry(UpdateLibHandle handle) {
  auto* context = static_cast<Imx6Context*>(handle);
  if (context == nullptr) {
    Imx6DebugCheckFailed(__LINE__);
    return FALSE;
  }
  return FlushRegistryRoots(context->callback);
}

// The entries are positional and must follow the field order of UpdateLibBackend. Imx6Open
// supplies the handle, the parameter setters fill its context, Imx6Backup or Imx6Update acts on
// what they stored, and Imx6Close releases it.
const UpdateLibBackend kImx6Backend = {
    Imx6Open, Imx6Close, Imx6Backup, Imx6Update, Imx6SaveRegistry, Imx6ClearRegistry, kImx6ParameterTable,
};
