// Random answers from the Vybrid flash driver's private codes: "DSK0:" is a
// driver that answers every request from the input, and the back end opens
// on it and runs every section it has (both backups, the updates of the
// bootloader, config block, splash screen and OS image, the registry
// clearing). The layout record comes from the module's kernel as it is.
//
// The input is read byte by byte, one or more per request; once it is used
// up every request is refused (DeviceIoControl FALSE).
//
//   flash information: one byte g; g & 0x80: the four geometry words from
//     the next 16 bytes (data, spare, pages per block, blocks); else the
//     module's geometry with g % 5 choosing its block count
//   any other flash code: one byte c; c & 0x80: refused; else the answer
//     word by c & 3 (0, 1, 0xFFFFFFFF, the next 4 bytes) and, for the reads,
//     the bytes delivered by (c >> 2) & 7 (erased, zeros, the config-block
//     marker, RegistryMagic, its first word only, the next n bytes with n
//     from the byte after c, untouched, a few zero bits); for the bad-block
//     query, bit 2 of c is what the driver reports
//   the exclusive-access bracket: granted; any other code: refused
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "host/services.h"
#include "nand_module_fuzzing.h"
#include "sim/device.h"
#include "src/common/disk_codes.h"
#include "src/flashlayout/flash_layout.h"
#include "src/nandlayout/nand_layout.h"

namespace {

using nimbrel::fuzzing::NandModuleFuzzing;

class AnsweringDriver : public nimbrel::sim::Device {
 public:
  void Start(std::span<const uint8_t> input) { input_ = input; }

  BOOL IoControl(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned,
                 DWORD* error) override {
    *returned = 0;
    *error = ERROR_GEN_FAILURE;
    if (code == IOCTL_DISK_BEGIN_EXCLUSIVE_ACCESS || code == IOCTL_DISK_END_EXCLUSIVE_ACCESS) return TRUE;
    if (code == IOCTL_FLASH_GET_INFO) return AnswerInfo(out, outSize, returned);
    if (code < IOCTL_FLASH_ERASE_BLOCK || code > IOCTL_FLASH_QUERY_BAD_BLOCK || input_.empty()) return FALSE;
    const uint8_t choice = Next();
    if (choice & 0x80) return FALSE;
    DWORD answer = 0;
    switch (choice & 3) {
      case 0: answer = 0; break;
      case 1: answer = 1; break;
      case 2: answer = kFlashRequestFailed; break;
      default: answer = NextWord(); break;
    }
    if (code == IOCTL_FLASH_READ_PAGE && inSize >= sizeof(FlashPageReadRequest)) {
      FlashPageReadRequest request;
      std::memcpy(&request, in, sizeof request);
      Deliver(choice, request.buffer, request.count);
    } else if (code == IOCTL_FLASH_READ_BYTES && inSize >= sizeof(FlashBytesRequest)) {
      FlashBytesRequest request;
      std::memcpy(&request, in, sizeof request);
      Deliver(choice, request.buffer, request.count);
    } else if (code == IOCTL_FLASH_QUERY_BAD_BLOCK && inSize >= sizeof(FlashBadBlockQuery)) {
      FlashBadBlockQuery query;
      std::memcpy(&query, in, sizeof query);
      query.bad = (choice >> 2) & 1;
      std::memcpy(in, &query, sizeof query);
    }
    if (out == nullptr || outSize < sizeof answer) return FALSE;
    std::memcpy(out, &answer, sizeof answer);
    *returned = sizeof answer;
    return TRUE;
  }

 private:
  uint8_t Next() {
    if (input_.empty()) return 0x80;
    const uint8_t byte = input_[0];
    input_ = input_.subspan(1);
    return byte;
  }
  DWORD NextWord() {
    DWORD word = 0;
    for (int i = 0; i < 4; ++i) word |= DWORD{Next()} << (8 * i);
    return word;
  }

  BOOL AnswerInfo(void* out, DWORD outSize, DWORD* returned) {
    if (input_.empty() || out == nullptr || outSize < sizeof(FlashInfo)) return FALSE;
    static constexpr DWORD kBlockCounts[] = {2048, 0, 1, 11, 600};
    const uint8_t choice = Next();
    FlashInfo info = {};
    info.dataBytesPerPage = 2048;
    info.spareBytesPerPage = 64;
    info.pagesPerBlock = 64;
    info.blockCount = kBlockCounts[choice % std::size(kBlockCounts)];
    if (choice & 0x80) {
      info.dataBytesPerPage = NextWord();
      info.spareBytesPerPage = NextWord();
      info.pagesPerBlock = NextWord();
      info.blockCount = NextWord();
    }
    std::memcpy(out, &info, sizeof info);
    *returned = sizeof info;
    return TRUE;
  }

  // What a read delivers into the caller's buffer of `count` bytes.
  void Deliver(uint8_t choice, BYTE* buffer, DWORD count) {
    if (buffer == nullptr) return;
    const uint8_t kind = (choice >> 2) & 7;
    if (kind == 6) return;
    std::memset(buffer, kind == 1 ? 0x00 : 0xFF, count);
    auto lay = [&](const void* bytes, size_t n) { std::memcpy(buffer, bytes, std::min<size_t>(n, count)); };
    switch (kind) {
      case 2: lay(kNandConfigMarker, 16); break;
      case 3: lay(kRegistryMagic, sizeof kRegistryMagic); break;
      case 4: lay(kRegistryMagic, 4); break;
      case 5: {
        const size_t n = std::min<size_t>({Next(), input_.size(), count});
        lay(input_.data(), n);
        input_ = input_.subspan(n);
        break;
      }
      case 7:
        for (DWORD i = 0; i < count; i += 97) buffer[i] = 0x7F;
        break;
      default: break;
    }
  }

  std::span<const uint8_t> input_;
};

NandModuleFuzzing* g_fuzzing = nullptr;  // never freed: the services keep a driver of this file
AnsweringDriver g_driver;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_fuzzing = new NandModuleFuzzing(nimbrel::sim::SocKind::kVybrid);
  nimbrel::host::Services& services = nimbrel::host::CurrentServices();
  auto original = services.find_device;
  services.find_device = [original](std::u16string_view name) -> nimbrel::sim::Device* {
    if (name == u"DSK0:" || name == u"dsk0:") return &g_driver;
    return original(name);
  };
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  g_fuzzing->module().Reset();
  g_driver.Start({data, size});
  UpdateLibHandle lib = UpdateLib_Open();
  if (lib == nullptr) return 0;
  NandModuleFuzzing::Run(lib, u"configblock", u"raw", NandModuleFuzzing::kBackupFile, false);
  NandModuleFuzzing::Run(lib, u"registry", u"raw", NandModuleFuzzing::kBackupFile, false);
  NandModuleFuzzing::Run(lib, u"bootloader", u"raw", NandModuleFuzzing::kBootloaderFile, true);
  NandModuleFuzzing::Run(lib, u"configblock", u"raw", NandModuleFuzzing::kConfigFile, true);
  NandModuleFuzzing::Run(lib, u"splashscreen", u"raw", NandModuleFuzzing::kSplashFile, true);
  NandModuleFuzzing::Run(lib, u"os", u"bin", NandModuleFuzzing::kOsFile, true);
  UpdateLib_ClearRegistry(lib);
  UpdateLib_Close(lib);
  return 0;
}
