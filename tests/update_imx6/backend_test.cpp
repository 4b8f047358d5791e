// The i.MX6 back end through the update library: its parameters, the
// dispatch of one section, the flash-disk rules and the registry save.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "imx6_handler_fixture.h"
#include "src/common/disk_codes.h"

namespace nimbrel::testing {
namespace {

// The line number that follows this prefix is left out, so the tests do not depend on where an
// assertion stands in the source.
constexpr char16_t kDebugCheckPrefix[] = u"Unknown: DEBUGCHK failed in file .\\src\\update_imx6 at line ";
constexpr char16_t kFlashDiskMessage[] = u"This component can't be updated from flashdisk, move it to another folder";

// A library handle on a fresh i.MX6 module.
class Imx6BackendTest : public ::testing::Test {
 protected:
  // gtest's ASSERT macros cannot be used in a constructor, hence EXPECT. Clearing the debug text
  // last means a test sees only what its own calls write.
  explicit Imx6BackendTest(bool bootPartition = false) : m_(bootPartition) {
    handle_ = UpdateLib_Open();
    EXPECT_NE(handle_, nullptr);
    m_.fixture().ClearDebug();
  }
  // Runs after a failed ASSERT in a test body too, and before `m_` is destroyed, so the handle is
  // closed while the module still exists.
  ~Imx6BackendTest() override { EXPECT_TRUE(UpdateLib_Close(handle_)); }

  // The buffer is filled with '#' and is longer than the size passed on, so a getter that writes
  // no terminator shows up as '#' characters instead of an empty string. `bytes` counts bytes, not
  // characters.
  std::u16string GetString(LPCWSTR name, DWORD bytes, DWORD* stored) {
    std::u16string text(bytes / 2 + 1, u'#');
    *stored = UpdateLib_GetParamString(handle_, name, text.data(), bytes);
    return text.substr(0, text.find(u'\0') == std::u16string::npos ? text.size() : text.find(u'\0'));
  }
  std::u16string Sections() {
    DWORD stored = 0;
    return GetString(u"sections", 200, &stored);
  }
  // Sets the three string parameters as the front end does.
  bool Select(LPCWSTR sections, LPCWSTR format, const std::u16string& file) {
    // The chain stops at the first refused value, so a false result can leave the later parameters
    // as they were.
    return UpdateLib_SetParamString(handle_, u"format", format) &&
           UpdateLib_SetParamString(handle_, u"sections", sections) &&
           UpdateLib_SetParamString(handle_, u"filename", file.c_str());
  }
  // The debug output holds exactly `count` assertion lines of this back end.
  void ExpectDebugChecks(size_t count) {
    // Counts the prefixes, looking for each next one from just past the last hit, and clears the
    // text at the end so that a second call counts only newer assertions.
    const std::u16string debug = m_.fixture().Debug();
    size_t found = 0;
    for (size_t at = debug.find(kDebugCheckPrefix); at != std::u16string::npos;
         at = debug.find(kDebugCheckPrefix, at + 1)) {
      ++found;
      EXPECT_NE(debug.find(u" \r\n", at), std::u16string::npos);
    }
    EXPECT_EQ(found, count) << std::string(debug.begin(), debug.end());
    m_.fixture().ClearDebug();
  }

  Imx6Module m_;
  UpdateLibHandle handle_ = nullptr;
};

struct SectionsCase {
  const char16_t* text;
  BOOL accepted;
  const char16_t* stored;  // the getter's text afterwards
};

TEST_F(Imx6BackendTest, SectionsAreNamesSeparatedByCommasWithoutRegardToCase) {
  // The getter lists names in a fixed order and once each, whatever was typed:
  // "registry,os,REGISTRY" reads back as "os,registry". Empty items between commas are skipped,
  // but one unknown name refuses the whole list.
  const SectionsCase cases[] = {
      {u"OS", TRUE, u"os"},
      {u"os,registry", TRUE, u"os,registry"},
      {u",,os,", TRUE, u"os"},
      {u"os, registry", FALSE, u""},  // the blank belongs to the name
      {u"", TRUE, u""},
      {u"registry,os,REGISTRY", TRUE, u"os,registry"},
      {u"SPL,FileSystem,dcd,xldr,staticcfgblock", TRUE, u"staticcfgblock,xldr,dcd,spl,filesystem"},
      {u"os,zip", FALSE, u""},
  };
  for (const SectionsCase& c : cases) {
    SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)));
    // Starting from "os" shows that a refused list also clears the earlier selection, rather than
    // leaving it in place.
    ASSERT_TRUE(UpdateLib_SetParamString(handle_, u"sections", u"os"));
    EXPECT_EQ(UpdateLib_SetParamString(handle_, u"sections", c.text), c.accepted);
    EXPECT_EQ(Sections(), c.stored);
  }
}

TEST_F(Imx6BackendTest, SectionsGetterCountsEveryTerminatorAndNeedsRoomForAll) {
  ASSERT_TRUE(UpdateLib_SetParamString(handle_, u"sections", u"os,registry"));
  DWORD stored = 0;
  // Eleven characters and the terminator are 12 units of two bytes, so 24 is the smallest size
  // that works and 22 stores nothing.
  EXPECT_EQ(GetString(u"sections", 24, &stored), u"os,registry");
  EXPECT_EQ(stored, 24u);
  GetString(u"sections", 22, &stored);
  EXPECT_EQ(stored, 0u);
  ASSERT_TRUE(UpdateLib_SetParamString(handle_, u"sections", u""));
  // An empty selection counts as 0 bytes, yet the buffer is still terminated; without that the '#'
  // filling would come back.
  EXPECT_EQ(GetString(u"sections", 24, &stored), u"");
  EXPECT_EQ(stored, 0u);
}

TEST_F(Imx6BackendTest, FormatIsOneOfTheNamesAndAnUnknownNameStoresZero) {
  struct Case {
    const char16_t* text;
    BOOL accepted;
    const char16_t* stored;
  };
  for (const Case& c : {Case{u"RAW", TRUE, u"raw"}, Case{u"compressed", TRUE, u"compressed"},
                        Case{u"Bin", TRUE, u"bin"}, Case{u"spl", TRUE, u"spl"},
                        Case{u"unknown", TRUE, u"unknown"}, Case{u"zip", FALSE, u"unknown"}}) {
    // With "bin" set first, the refused "zip" is seen to overwrite the format: it reads back as
    // "unknown", not as "bin".
    ASSERT_TRUE(UpdateLib_SetParamString(handle_, u"format", u"bin"));
    EXPECT_EQ(UpdateLib_SetParamString(handle_, u"format", c.text), c.accepted);
    DWORD stored = 0;
    EXPECT_EQ(GetString(u"format", 100, &stored), c.stored);
    EXPECT_EQ(stored, (std::char_traits<char16_t>::length(c.stored) + 1) * 2);
  }
  DWORD stored = 0;
  GetString(u"format", 15, &stored);  // "unknown" and its terminator are 16 bytes
  EXPECT_EQ(stored, 0u);
}

TEST_F(Imx6BackendTest, FileNameHoldsAtMost260Characters) {
  // The backslash and 259 letters make exactly 260 characters; one more is refused and, unlike a
  // refused section list, leaves the earlier name in place. Reading it takes 261 units with the
  // terminator, which is 522 bytes.
  const std::u16string longest = u"\\" + std::u16string(259, u'a');
  ASSERT_TRUE(UpdateLib_SetParamString(handle_, u"FileName", longest.c_str()));
  EXPECT_FALSE(UpdateLib_SetParamString(handle_, u"filename", (longest + u"b").c_str()));
  DWORD stored = 0;
  EXPECT_EQ(GetString(u"filename", 522, &stored), longest);
  EXPECT_EQ(stored, 522u);
  GetString(u"filename", 521, &stored);
  EXPECT_EQ(stored, 0u);
}

TEST_F(Imx6BackendTest, CallbackIsAPointerWideIntegerParameter) {
  const auto callback = reinterpret_cast<UpdateLibInt>(&RecordProgress);
  // A parameter answers only to the setter of its own type: the callback refuses a string here,
  // and the file name refuses an integer at the end.
  EXPECT_FALSE(UpdateLib_SetParamString(handle_, u"CALLBACK", u"x"));
  EXPECT_TRUE(UpdateLib_SetParamInt(handle_, u"Callback", callback));
  UpdateLibInt value = 0;
  EXPECT_EQ(UpdateLib_GetParamInt(handle_, u"callback", &value), sizeof(UpdateLibInt));
  EXPECT_EQ(value, callback);
  // A 32-bit slot cannot hold the host's pointer.
  EXPECT_EQ(ParamTable_Get(kImx6Backend.params, kParamInteger, handle_, u"callback", &value, 4), 0u);
  EXPECT_FALSE(UpdateLib_SetParamInt(handle_, u"filename", 0));
}

TEST_F(Imx6BackendTest, NullArgumentsAreAssertionFailures) {
  // Both values are set first so that the empty reads further down prove that a null argument
  // clears what was stored.
  ASSERT_TRUE(UpdateLib_SetParamString(handle_, u"filename", u"\\x"));
  ASSERT_TRUE(UpdateLib_SetParamString(handle_, u"sections", u"os"));
  EXPECT_FALSE(UpdateLib_SetParamString(handle_, u"filename", nullptr));
  EXPECT_FALSE(UpdateLib_SetParamString(handle_, u"sections", nullptr));
  ExpectDebugChecks(2);
  EXPECT_EQ(Sections(), u"");
  DWORD stored = 0;
  EXPECT_EQ(GetString(u"filename", 100, &stored), u"");
  EXPECT_FALSE(UpdateLib_SetParamString(handle_, u"format", nullptr));  // no assertion for the format
  ExpectDebugChecks(0);
  for (LPCWSTR name : {u"filename", u"format", u"sections"}) {
    EXPECT_EQ(UpdateLib_GetParamString(handle_, name, nullptr, 100), 0u);
  }
  EXPECT_EQ(UpdateLib_GetParamInt(handle_, u"callback", nullptr), 0u);
  // These three go straight to the back end's own table, so the null handle reaches its functions.
  EXPECT_FALSE(kImx6Backend.close(nullptr));
  EXPECT_FALSE(kImx6Backend.update(nullptr));
  EXPECT_FALSE(kImx6Backend.backup(nullptr));
  // Seven calls, one assertion each: three string getters, the integer getter, close, update and
  // backup. The format getter asserts although its setter does not.
  ExpectDebugChecks(7);
}

TEST_F(Imx6BackendTest, OnlyASingleSectionIsDispatchedAndABackupStillCreatesItsFile) {
  m_.PutFile("reg.i6r", Bytes(0x800200, 0));
  m_.PutFile("os.bin", Bytes(100, 1));
  for (LPCWSTR sections : {u"os,registry", u"os", u"xldr", u"dcd", u"staticcfgblock"}) {
    ASSERT_TRUE(Select(sections, u"raw", Imx6Module::ModulePath("reg.i6r")));
    EXPECT_FALSE(UpdateLib_Update(handle_));
    ASSERT_TRUE(UpdateLib_SetParamString(handle_, u"filename", Imx6Module::ModulePath("out.bak").c_str()));
    // The ten old bytes make the emptying visible: the backup fails, but the file it was to write
    // has already been cut to zero length.
    m_.PutFile("out.bak", Bytes(10, 7));
    EXPECT_FALSE(UpdateLib_Backup(handle_));
    EXPECT_TRUE(std::filesystem::exists(m_.HostPath("out.bak")));
    EXPECT_EQ(std::filesystem::file_size(m_.HostPath("out.bak")), 0u);
  }
  // Covers all five rounds: no refused update or backup wrote a sector to the eMMC.
  EXPECT_EQ(m_.emmc().sectors_written(), 0u);
}

struct RouteCase {
  const char16_t* sections;
  const char16_t* format;
  const char* file;
  DWORD sector;  // where the boot area got the file's bytes; 0: refused
};

TEST_F(Imx6BackendTest, SectionAndFormatChooseTheBootAreaWriter) {
  Bytes imx = Pattern(0xA0000, 3);
  std::memcpy(imx.data(), "KAVOLIN", 7);
  Bytes spl = Pattern(0x80000, 4);
  const uint8_t legacy[] = {0x27, 0x05, 0x19, 0x56};
  std::memcpy(spl.data(), legacy, 4);
  // 0x7FFC0 bytes of data and a header of 0x40 give the file size of 0x80000.
  const uint8_t dataSize[] = {0x00, 0x07, 0xFF, 0xC0};  // big-endian: header and data fill the file
  std::memcpy(spl.data() + 12, dataSize, 4);
  Bytes ivt = Pattern(0x2000, 5);
  const uint8_t table[] = {0xD1, 0x00, 0x20, 0x40};
  std::memcpy(ivt.data(), table, 4);
  const uint8_t bootData[] = {0x20, 0x74, 0x90, 0x00};  // 0x907420: the record at offset 0x20
  std::memcpy(ivt.data() + 16, bootData, 4);
  // Offset 0x24 is the second word of the record at 0x20, stored low byte first.
  const uint8_t length[] = {0x00, 0x14, 0x00, 0x00};  // 0x1400: 4 KiB of SPL
  std::memcpy(ivt.data() + 0x24, length, 4);
  m_.PutFile("u-boot.imx", imx);
  m_.PutFile("u-boot.spl", spl);
  m_.PutFile("SPL", ivt);
  // For the bootloader the format picks the writer and so the sector; for the spl section the
  // three formats tried here all lead to sector 2. A list of two sections is refused even when one
  // of them would work alone.
  const RouteCase cases[] = {
      {u"bootloader", u"raw", "u-boot.imx", 7},   {u"bootloader", u"spl", "u-boot.spl", 0x8A},
      {u"bootloader", u"bin", "u-boot.imx", 0},   {u"bootloader", u"unknown", "u-boot.imx", 0},
      {u"spl", u"unknown", "SPL", 2},             {u"spl", u"bin", "SPL", 2},
      {u"spl", u"raw", "SPL", 2},                 {u"os", u"raw", "u-boot.imx", 0},
      {u"splashscreen,spl", u"raw", "SPL", 0},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(std::string(c.sections, c.sections + std::char_traits<char16_t>::length(c.sections)) + " " + c.file);
    // Wiping the area first keeps bytes from an earlier case from passing for this one's; the
    // three spl cases write the same data to the same place.
    m_.Write(m_.user(), 0, Bytes(0xA0000, 0));
    ASSERT_TRUE(Select(c.sections, c.format, Imx6Module::ModulePath(c.file)));
    const BOOL result = UpdateLib_Update(handle_);
    EXPECT_EQ(result != FALSE, c.sector != 0);
    if (c.sector == 0) continue;
    const Bytes file = m_.GetFile(c.file);
    // The raw bootloader keeps its file offsets on the device: sector 7 is byte 7 * 512 = 0xE00
    // and holds the file's byte 0xE00. The other two writers put the file's first byte at their
    // sector.
    const size_t from = c.sector == 7 ? 0xE00 : 0;
    const size_t bytes = 0x1000;  // the whole SPL, and the start of either bootloader
    EXPECT_EQ(m_.Read(m_.user(), c.sector * kSector, bytes), Bytes(file.begin() + static_cast<std::ptrdiff_t>(from),
                                                                   file.begin() + static_cast<std::ptrdiff_t>(from + bytes)));
  }
}

TEST_F(Imx6BackendTest, FlashDiskFilesCannotUpdateBootSectionsNorHoldAFileSystemBackup) {
  std::filesystem::create_directories(m_.fixture().dir() / "files" / "FlashDisk");
  Bytes imx = Pattern(0xA0000, 3);
  std::memcpy(imx.data(), "KAVOLIN", 7);
  std::ofstream(m_.fixture().dir() / "files" / "FlashDisk" / "u-boot.imx", std::ios::binary)
      .write(reinterpret_cast<const char*>(imx.data()), static_cast<std::streamsize>(imx.size()));
  // One barred section in a list is enough, as "os,spl" shows. The folder is recognised without
  // regard to case, since the paths here spell it in three ways.
  for (LPCWSTR sections : {u"bootloader", u"spl", u"configblock", u"filesystem", u"os,spl"}) {
    ASSERT_TRUE(Select(sections, u"raw", u"\\flashdisk\\u-boot.imx"));
    EXPECT_FALSE(UpdateLib_Update(handle_));
    EXPECT_EQ(m_.fixture().Debug(), kFlashDiskMessage);
    m_.fixture().ClearDebug();
  }
  // The OS image may come from there: the handler runs, and fails on this file.
  ASSERT_TRUE(Select(u"os", u"bin", u"\\FLASHDISK\\u-boot.imx"));
  EXPECT_FALSE(UpdateLib_Update(handle_));
  // The silence tells the two failures apart: the flash-disk rule would have left its message.
  EXPECT_EQ(m_.fixture().Debug(), u"");
  EXPECT_EQ(m_.emmc().sectors_written(), 0u);

  ASSERT_TRUE(Select(u"filesystem", u"raw", u"\\FlashDisk\\fs.i6f"));
  EXPECT_FALSE(UpdateLib_Backup(handle_));
  // Refused before the file is created, unlike the failed backups of the dispatch test, which
  // leave an empty file. The debug check at the end shows that this refusal writes no message.
  EXPECT_FALSE(std::filesystem::exists(m_.fixture().dir() / "files" / "FlashDisk" / "fs.i6f"));
  ASSERT_TRUE(Select(u"registry", u"raw", u"\\FlashDisk\\reg.i6r"));
  EXPECT_TRUE(UpdateLib_Backup(handle_));
  EXPECT_EQ(std::filesystem::file_size(m_.fixture().dir() / "files" / "FlashDisk" / "reg.i6r"), 0x800200u);
  EXPECT_EQ(m_.fixture().Debug(), u"");
}

TEST_F(Imx6BackendTest, WithoutACallbackNothingIsReportedAndTheHandlersStillWork) {
  // A 16-byte header and 0xFC00 bytes of payload; only the payload goes to the device, from sector
  // 0x504 on.
  Bytes cfg = Pattern(16 + 0xFC00, 9);
  std::memcpy(cfg.data(), "KVLIMXCFGBLK1.00", 16);
  m_.PutFile("cfg.cfg", cfg);
  ASSERT_TRUE(Select(u"configblock", u"raw", Imx6Module::ModulePath("cfg.cfg")));
  // Success is the number of bytes written, not TRUE, so callers should test for nonzero.
  EXPECT_EQ(UpdateLib_Update(handle_), 0xFC00);
  EXPECT_EQ(m_.Read(m_.user(), 0x504 * kSector, 0xFC00), Bytes(cfg.begin() + 16, cfg.end()));
  EXPECT_TRUE(UpdateLib_ClearRegistry(handle_));
  EXPECT_TRUE(RecordedProgress().empty());
}

TEST_F(Imx6BackendTest, SavingTheRegistryFlushesTheFourRootsInFiveSteps) {
  ASSERT_TRUE(UpdateLib_SetParamInt(handle_, u"callback", reinterpret_cast<UpdateLibInt>(&RecordProgress)));
  EXPECT_TRUE(UpdateLib_SaveRegistry(handle_));
  // One report at the start and one after each root, in quarters of 65535 rounded down: 65535 * 1
  // / 4 is 16383, * 2 / 4 is 32767, * 3 / 4 is 49151.
  EXPECT_EQ(RecordedProgress(), (std::vector<DWORD>{0, 16383, 32767, 49151, 65535}));
}

TEST(Imx6BackendRegistrySave, AFailedFlushStopsAtTheFirstKey) {
  sim::ModuleConfig config = Imx6Config(false);
  // Must be set before the module is built from the configuration, which is why this test does
  // without the fixture and opens and closes its own handle.
  config.registry_flush_fails = true;
  Imx6Module m(config);
  UpdateLibHandle handle = UpdateLib_Open();
  ASSERT_NE(handle, nullptr);
  ASSERT_TRUE(UpdateLib_SetParamInt(handle, u"callback", reinterpret_cast<UpdateLibInt>(&RecordProgress)));
  EXPECT_FALSE(UpdateLib_SaveRegistry(handle));
  // Only the starting report arrives; 16383 would mean that the first root had been flushed.
  EXPECT_EQ(RecordedProgress(), std::vector<DWORD>{0});
  EXPECT_TRUE(UpdateLib_Close(handle));
}

}  // namespace
}  // namespace nimbrel::testing
