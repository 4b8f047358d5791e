/*
 * Serves a module's serial number, MAC address, versions, build date and memory sizes as named
 * parameters of a configuration context. SysInfo_Open reads the raw module data into g_moduleData,
 * which all handles share, and attaches kSysTable and SysInfoProvider to a new context. A read by
 * name goes through Config_Get, and the provider turns the raw data into the context field of the
 * row. The functions that take a handle acquire the context first and then release or destroy it.
 */
#include "src/common/sys_info.h"

#include <cstddef>
#include <cstring>

#include "ce/windows.h"
#include "src/common/lib_cmn_fn.h"
#include "src/common/kernel_codes.h"
#include "src/common/module_products.h"
#include "src/config_parser/config_parser.h"

namespace {

const char kSysContextName[] = "SYS";
constexpr DWORD kMaxStringBytes = 4096;
constexpr WORD kMaxProductId = 9999;
constexpr WORD kMaxVersionDigit = 9;
constexpr WORD kMaxVariant = 25;
constexpr DWORD kUnreleasedBuild = 255;

// The header must stay first, since SysInfoProvider casts the header's address to this type.
struct SysInfoContext {
  ConfigContextHeader header;
  DWORD pid8;
  DWORD serial8;
  // Sixteen digits and the terminator: 4 for the product, 1 and 1 for the version, 2 for the
  // variant, 8 for the serial.
  WCHAR pid8Serial8[17];
  WCHAR mac[13];
  DWORD bspVersion;
  DWORD ebootVersion;
  WCHAR buildDate[20];
  DWORD ramMB;
  DWORD flashMB;
  DWORD endGuard;
};
static_assert(offsetof(SysInfoContext, endGuard) + sizeof(DWORD) == sizeof(SysInfoContext),
              "the end guard must be the block's last word");

// The provider receives these as row numbers, so their order must be that of kSysTable.
enum SysRow : DWORD {
  kRowPid8,
  kRowSerial8,
  kRowPid8Serial8,
  kRowMac,
  kRowBspVersion,
  kRowEbootVersion,
  kRowBuildDate,
  kRowRamMB,
  kRowFlashMB,
};

#define SYS_FIELD(field) static_cast<DWORD>(offsetof(SysInfoContext, field))
#define SYS_SIZE(field) static_cast<DWORD>(sizeof(SysInfoContext::field))
const ConfigParamRow kSysTable[] = {
    {u"PID8", kConfigKindInt, SYS_FIELD(pid8), SYS_SIZE(pid8), nullptr},
    {u"Serial8", kConfigKindInt, SYS_FIELD(serial8), SYS_SIZE(serial8), nullptr},
    {u"PID8Serial8", kConfigKindString, SYS_FIELD(pid8Serial8), SYS_SIZE(pid8Serial8), nullptr},
    {u"Mac", kConfigKindString, SYS_FIELD(mac), SYS_SIZE(mac), nullptr},
    {u"BspVersion", kConfigKindInt, SYS_FIELD(bspVersion), SYS_SIZE(bspVersion), nullptr},
    {u"EbootVersion", kConfigKindInt, SYS_FIELD(ebootVersion), SYS_SIZE(ebootVersion), nullptr},
    {u"BuildDate", kConfigKindString, SYS_FIELD(buildDate), SYS_SIZE(buildDate), nullptr},
    {u"RamMB", kConfigKindInt, SYS_FIELD(ramMB), SYS_SIZE(ramMB), nullptr},
    {u"FlashMB", kConfigKindInt, SYS_FIELD(flashMB), SYS_SIZE(flashMB), nullptr},
    {nullptr, 0, 0, 0, nullptr},
};
#undef SYS_FIELD
#undef SYS_SIZE

// What SysInfo_Open read of the module, for the process.
struct ModuleData {
  // Eight bytes, because ReadConfigBlock closes the gap in the address from a size of 7 upwards.
  BYTE mac[8];
  WORD versionMajor;
  WORD versionMinor;
  WORD variant;
  WORD productId;
  BspVersionReply version;
};
ModuleData g_moduleData;

WORD Le16(const BYTE* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }
WORD Lowered(WORD value, WORD limit) { return value > limit ? limit : value; }

void ReadModuleData() {
  // Zeroed and filled apart from g_moduleData, so a read that delivers nothing gives zeros and not
  // the values of an earlier open.
  ModuleData data = {};
  ReadConfigBlock(0, data.mac, sizeof(data.mac));
  BYTE product[8] = {};
  ReadConfigBlock(8, product, sizeof(product));
  // The caps keep each number within its digits in PID8Serial8.
  data.versionMajor = Lowered(Le16(product + 0), kMaxVersionDigit);
  data.versionMinor = Lowered(Le16(product + 2), kMaxVersionDigit);
  data.variant = Lowered(Le16(product + 4), kMaxVariant);
  data.productId = Lowered(Le16(product + 6), kMaxProductId);
  DWORD returned = 0;
  if (!KernelIoControl(IOCTL_BSP_GET_VERSION, nullptr, 0, &data.version, sizeof(data.version), &returned)) {
    std::memset(&data.version, 0, sizeof(data.version));
    // The short form leaves words 3 and 4 zero; a zero word 3 later marks the bootloader version
    // as absent.
    if (!KernelIoControl(IOCTL_BSP_GET_VERSION, nullptr, 0, &data.version, kBspVersionReplyShortBytes, &returned)) {
      std::memset(&data.version, 0, sizeof(data.version));
    }
  }
  // These words hold a build number in the high half and a minor version in the low half. Build 0
  // becomes 255: 0x00000003 turns into 0x00FF0003.
  const DWORD buildWords[] = {2, 4};
  for (DWORD word : buildWords) {
    if ((data.version.word[word] >> 16) == 0) data.version.word[word] |= kUnreleasedBuild << 16;
  }
  g_moduleData = data;
}

DWORD PackVersion(DWORD major, DWORD minor, DWORD build) {
  // Major 1, minor 3, build 255 and a word 0 of 0x00010002 give 0x0103FF12.
  const DWORD word0 = g_moduleData.version.word[0];
  return major << 24 | minor << 16 | build << 8 | (word0 >> 16) << 4 | (word0 & 0xFFFF);
}

DWORD VersionKey() {
  // Version 1.1, variant 2 gives 2 + 0x100 + 0x10 = 0x112, the key the size rules test.
  return g_moduleData.variant + g_moduleData.versionMajor * 0x100u + g_moduleData.versionMinor * 0x10u;
}

// "yyyy-MM-dd hh:mm:ss" from the creation time of the first OS file that opens.
void FormatBuildDate(WCHAR* out, size_t chars) {
  static const LPCWSTR kDateFiles[] = {u"\\windows\\default.fdf", u"\\windows\\wince.nls", u"\\windows\\default.hv",
                                       u"\\windows\\initobj.dat"};
  HANDLE file = INVALID_HANDLE_VALUE;
  for (LPCWSTR name : kDateFiles) {
    file = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) break;
  }
  // Set in advance, so the early returns below leave this text as the answer.
  wcscpy(out, u"Unknown Date");
  if (file == INVALID_HANDLE_VALUE) return;
  FILETIME created = {};
  SYSTEMTIME time = {};
  WCHAR text[40] = {};
  const BOOL timeRead = GetFileTime(file, &created, nullptr, nullptr);
  CloseHandle(file);
  if (!timeRead || !FileTimeToSystemTime(&created, &time)) return;
  const int dateChars = GetDateFormatW(LOCALE_SYSTEM_DEFAULT, 0, &time, u"yyyy-MM-dd", text, 40);
  if (dateChars <= 0) return;
  // The count includes the terminator: 11 for the date, so the space replaces it at index 10 and
  // the time starts at 11.
  text[dateChars - 1] = u' ';
  if (GetTimeFormatW(LOCALE_SYSTEM_DEFAULT, TIME_FORCE24HOURFORMAT, &time, u"hh':'mm':'ss", text + dateChars,
                     40 - dateChars) <= 0) {
    return;
  }
  // A full text has 19 characters and fits the 20 of buildDate; a longer one leaves the default.
  if (wcslen(text) < chars) wcscpy(out, text);
}

// Fills a parameter's value before it is read, once: a value already there
// (an integer not 0, a text not empty) is kept.
BOOL SysInfoProvider(ConfigContextHeader* header, DWORD row) {
  auto* context = reinterpret_cast<SysInfoContext*>(header);
  const ModuleData& data = g_moduleData;
  // The last three bytes of the address: 12 34 56 in hex give 0x123456, which is 1193046.
  const DWORD serial = data.mac[3] * 0x10000u + data.mac[4] * 0x100u + data.mac[5];
  switch (row) {
    case kRowPid8:
      if (context->pid8 == 0) {
        // Product 0x0C20, version 1.1, variant 2 gives 0x0C201102.
        context->pid8 = data.productId * 0x10000u + data.versionMajor * 0x1000u + data.versionMinor * 0x100u +
                        data.variant;
      }
      return TRUE;
    case kRowSerial8:
      if (context->serial8 == 0) context->serial8 = serial;
      return TRUE;
    case kRowPid8Serial8:
      if (context->pid8Serial8[0] == 0) {
        // The same module with serial 1193046 reads 3104110201193046, the product in decimal.
        _snwprintf(context->pid8Serial8, 17, u"%04d%01d%01d%02d%08d", data.productId, data.versionMajor,
                   data.versionMinor, data.variant, serial);
      }
      return TRUE;
    case kRowMac:
      if (context->mac[0] == 0) {
        _snwprintf(context->mac, 13, u"%02x%02x%02x%02x%02x%02x", data.mac[0], data.mac[1], data.mac[2], data.mac[3],
                   data.mac[4], data.mac[5]);
      }
      return TRUE;
    case kRowBspVersion:
      if (context->bspVersion == 0) {
        const BspVersionReply& v = data.version;
        context->bspVersion = PackVersion(v.word[1], v.word[2] & 0xFFFF, v.word[2] >> 16);
      }
      return TRUE;
    case kRowEbootVersion: {
      const BspVersionReply& v = data.version;
      // Tested before the stored value, so without a bootloader version the row fails even if the
      // context already holds one.
      if (v.word[3] == 0) return FALSE;
      if (context->ebootVersion == 0) context->ebootVersion = PackVersion(v.word[3], v.word[4] & 0xFFFF, v.word[4] >> 16);
      return TRUE;
    }
    case kRowBuildDate:
      if (context->buildDate[0] == 0) FormatBuildDate(context->buildDate, 20);
      return TRUE;
    case kRowRamMB:
    case kRowFlashMB: {
      // The sizes are worked out on each call and replace the stored value, unlike the other rows.
      const INT size = row == kRowRamMB ? RamSizeForProduct(data.productId, VersionKey())
                                        : FlashSizeForProduct(data.productId, VersionKey());
      if (size < 0) return FALSE;
      (row == kRowRamMB ? context->ramMB : context->flashMB) = static_cast<DWORD>(size);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

void* SysInfo_Open() {
  ConfigContextHeader* header = Config_Create(sizeof(SysInfoContext), kSysContextName, nullptr);
  if (header == nullptr) return nullptr;
  header->provider = SysInfoProvider;
  ReadModuleData();
  header->table = kSysTable;
  // Provider, module data and table are in place by now; the release comes last, so the caller
  // gets a finished context.
  Config_LoadFromRegistry(header);
  Config_Release(header);
  return header;
}

BOOL SysInfo_Close(void* handle) {
  ConfigContextHeader* context = Config_Acquire(handle, kSysContextName);
  if (context == nullptr) return FALSE;
  Config_Destroy(context);
  return TRUE;
}

DWORD SysInfo_GetInt(void* handle, LPCWSTR name, DWORD* value) {
  ConfigContextHeader* context = Config_Acquire(handle, kSysContextName);
  if (context == nullptr) return 0;
  const DWORD delivered = Config_Get(context, name, value, kConfigIntSize);
  Config_Release(context);
  return delivered;
}

DWORD SysInfo_GetString(void* handle, LPCWSTR name, WCHAR* buffer, DWORD size) {
  if (size == 0) return 0;
  ConfigContextHeader* context = Config_Acquire(handle, kSysContextName);
  if (context == nullptr) return 0;
  // A larger size is cut to 4096 bytes before it reaches Config_Get.
  const DWORD delivered = Config_Get(context, name, buffer, size < kMaxStringBytes ? size : kMaxStringBytes);
  Config_Release(context);
  return delivered;
}
