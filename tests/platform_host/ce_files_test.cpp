/*
 * Checks the Windows CE style file and device calls against a temporary host directory and a
 * scripted device. The fixtures plug a file namespace or a device lookup into the shared
 * CurrentServices(), and the calls under test find their target there. Results are judged from
 * three sides: the return value, GetLastError() and what lies on the host afterwards. The last
 * error is shared state that later calls may overwrite, so it is read right after the call it
 * belongs to.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ce/base_api.h"
#include "ce/wide_string.h"
#include "host/file_namespace.h"
#include "host_test_support.h"
#include "sim/device.h"

namespace nimbrel::host {
namespace {

using testing::ReadHostFile;
using testing::ServicesGuard;
using testing::TempDir;
using testing::WriteHostFile;

// Fixture for calls on files. FlashDisk is a real folder below the temporary directory and is
// reached as \FlashDisk through the namespace.
class CeFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "FlashDisk");
    DWORD error = ERROR_GEN_FAILURE;
    names_ = FileNamespace::Open(dir_.path(), "", &error);
    ASSERT_NE(names_, nullptr);
    // The services get a plain pointer while names_ keeps ownership, so names_ has to live as long
    // as file calls are made.
    CurrentServices().files = names_.get();
  }

  // Shortens CreateFileW to what the cases vary; share mode, security and template stay at zero.
  HANDLE Open(const WCHAR* path, DWORD access, DWORD creation, DWORD flags = 0) {
    return CreateFileW(path, access, 0, nullptr, creation, flags, nullptr);
  }

  // Members are destroyed in reverse order, so the namespace goes before the directory object it
  // was opened on.
  TempDir dir_;
  ServicesGuard services_guard_;
  std::unique_ptr<FileNamespace> names_;
};

// One row of the table: a creation mode, whether a file holding "old" is there beforehand, and
// what must come out.
struct DispositionCase {
  DWORD creation;
  bool file_exists;
  DWORD last_error;        // after the call: the failure, or what success leaves
  bool opens;
  std::string content;     // the host file afterwards ("-" for no file)
};

TEST_F(CeFilesTest, CreationDispositions) {
  // The five modes have the values 1 to 5 and appear with and without a file. 0 and 6 lie just
  // outside that range and must leave the disk as it was. The two ALWAYS modes succeed on an
  // existing file and still report ERROR_ALREADY_EXISTS.
  const DispositionCase cases[] = {
      {CREATE_NEW, false, ERROR_SUCCESS, true, ""},
      {CREATE_NEW, true, ERROR_FILE_EXISTS, false, "old"},
      {CREATE_ALWAYS, false, ERROR_SUCCESS, true, ""},
      {CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS, true, ""},
      {OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, false, "-"},
      {OPEN_EXISTING, true, ERROR_SUCCESS, true, "old"},
      {OPEN_ALWAYS, false, ERROR_SUCCESS, true, ""},
      {OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, true, "old"},
      {TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, false, "-"},
      {TRUNCATE_EXISTING, true, ERROR_SUCCESS, true, ""},
      {0, true, ERROR_INVALID_PARAMETER, false, "old"},
      {6, false, ERROR_INVALID_PARAMETER, false, "-"},
  };
  const std::string host_path = dir_ / "FlashDisk/Data.bin";
  for (const DispositionCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "creation " << c.creation << " exists " << c.file_exists);
    std::filesystem::remove(host_path);
    if (c.file_exists) WriteHostFile(host_path, "old");
    // Cleared so that an error left by the previous row cannot pass for this one's result.
    SetLastError(ERROR_SUCCESS);
    // The path is in lower case while the host file is Data.bin, so rows with a file also depend
    // on the lookup ignoring case.
    HANDLE file = Open(u"\\flashdisk\\data.bin", GENERIC_READ | GENERIC_WRITE, c.creation);
    EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.opens);
    EXPECT_EQ(GetLastError(), c.last_error);
    if (file != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(CloseHandle(file));
    }
    // A new file takes the spelling of the path given.
    const std::string actual = std::filesystem::exists(host_path)                      ? ReadHostFile(host_path)
                               : std::filesystem::exists(dir_ / "FlashDisk/data.bin") ? ReadHostFile(dir_ / "FlashDisk/data.bin")
                                                                                       : "-";
    EXPECT_EQ(actual, c.content);
    // A row that creates its file leaves it as data.bin, which the removal at the top of the loop
    // does not name. Left behind, it would count as an existing file in the next row.
    std::filesystem::remove(dir_ / "FlashDisk/data.bin");
  }
}

TEST_F(CeFilesTest, NewFileKeepsTheSpellingGivenAndExistingOneIsFoundInAnyCase) {
  HANDLE file = Open(u"\\flashdisk\\NewFile.BIN", GENERIC_WRITE, CREATE_NEW);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(file));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "FlashDisk/NewFile.BIN"));
  // CREATE_NEW must see the file under another spelling; otherwise the host would end up with two
  // files that differ in case alone.
  EXPECT_EQ(Open(u"\\FLASHDISK\\newfile.bin", GENERIC_WRITE, CREATE_NEW), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
}

TEST_F(CeFilesTest, AFileNameNeverEndsInABackslash) {
  // The name is refused and not trimmed, so no new.txt appears on the host.
  EXPECT_EQ(Open(u"\\flashdisk\\new.txt\\", GENERIC_WRITE, CREATE_NEW), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "FlashDisk/new.txt"));
  HANDLE file = Open(u"\\flashdisk\\new.txt", GENERIC_WRITE, CREATE_NEW);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  // Deleting follows the same rule even though new.txt exists. The delete without the backslash
  // then succeeds, which shows that the refused one removed nothing.
  EXPECT_FALSE(DeleteFileW(u"\\flashdisk\\new.txt\\"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  EXPECT_TRUE(DeleteFileW(u"\\flashdisk\\new.txt"));
}

TEST_F(CeFilesTest, ReadOnlyFilesRefuseWritersAndCreateCanMakeThem) {
  // The attribute applies to later opens: the handle that creates the file still gets write
  // access.
  HANDLE file = Open(u"\\flashdisk\\ro.bin", GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_READONLY);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(file));
  // Read-only is the sole attribute reported, since the whole value is compared.
  EXPECT_EQ(GetFileAttributesW(u"\\flashdisk\\ro.bin"), FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(Open(u"\\flashdisk\\ro.bin", GENERIC_WRITE, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  file = Open(u"\\flashdisk\\ro.bin", GENERIC_READ, OPEN_EXISTING);
  EXPECT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(file));
}

TEST_F(CeFilesTest, RenamesMoveOrReplaceInOneStepAndRefuseWhatTheyMayNotTouch) {
  struct Case {
    const char* what;
    bool replace;                 // DeleteAndRenameFile, else MoveFileW
    const char* destination;      // what lies at "\FlashDisk\b" first: "file", "read-only", "folder" or "none"
    DWORD error;                  // ERROR_SUCCESS when the call succeeds
  };
  const Case cases[] = {
      {"move to a new name", false, "none", ERROR_SUCCESS},
      {"move onto a file", false, "file", ERROR_ALREADY_EXISTS},
      {"replace a file", true, "file", ERROR_SUCCESS},
      {"replace nothing", true, "none", ERROR_FILE_NOT_FOUND},
      {"replace a read-only file", true, "read-only", ERROR_ACCESS_DENIED},
      {"replace a folder", true, "folder", ERROR_ACCESS_DENIED},
  };
  const std::filesystem::path a = dir_ / "FlashDisk" / "a";
  const std::filesystem::path b = dir_ / "FlashDisk" / "b";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row starts afresh: whatever the last one left at b goes, and a is written again because
    // a successful call has moved it away.
    std::filesystem::remove_all(b);
    WriteHostFile(a, "new");
    const std::string kind = c.destination;
    if (kind == "file" || kind == "read-only") WriteHostFile(b, "old");
    if (kind == "read-only") std::filesystem::permissions(b, std::filesystem::perms::owner_read);
    if (kind == "folder") std::filesystem::create_directory(b);
    SetLastError(ERROR_SUCCESS);
    // The argument orders differ: DeleteAndRenameFile takes the destination first, MoveFileW the
    // source. The destination is given as B, yet the result is read at b, so the replaced file
    // keeps its host spelling.
    const BOOL done = c.replace ? DeleteAndRenameFile(u"\\flashdisk\\B", u"\\FlashDisk\\a")
                                : MoveFileW(u"\\FlashDisk\\a", u"\\FlashDisk\\b");
    EXPECT_EQ(done, c.error == ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), c.error);
    // The source is gone after success and still there after failure, so a refused call loses
    // neither file.
    EXPECT_EQ(std::filesystem::exists(a), c.error != ERROR_SUCCESS);
    // Success leaves "new" at b, a refused call on a file leaves "old", and with nothing at b the
    // helper reads an empty string.
    const std::string left = c.error == ERROR_SUCCESS ? "new" : (kind == "file" || kind == "read-only") ? "old" : "";
    if (kind != "folder") {
      EXPECT_EQ(ReadHostFile(b), left);
    }
    EXPECT_EQ(std::filesystem::is_directory(b), kind == "folder");
  }
}

TEST_F(CeFilesTest, ReadAndWriteMoveExactCountsAndReachTheHostBeforeClose) {
  HANDLE file = Open(u"\\flashdisk\\io.bin", GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD count = 99;
  ASSERT_TRUE(WriteFile(file, "0123456789", 10, &count, nullptr));
  EXPECT_EQ(count, 10u);
  // The handle is still open here, so written data must not wait for CloseHandle to become
  // visible.
  EXPECT_EQ(ReadHostFile(dir_ / "FlashDisk/io.bin"), "0123456789");

  // Reads and writes share one position. The write left it at 10, and without this move the read
  // would begin at the end.
  EXPECT_EQ(SetFilePointer(file, 0, nullptr, FILE_BEGIN), 0u);
  char buffer[16] = {};
  ASSERT_TRUE(ReadFile(file, buffer, 4, &count, nullptr));
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(std::string(buffer, 4), "0123");
  // Asks for 16 bytes with 6 left: a short read is a success and the count tells how many bytes
  // are valid.
  ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &count, nullptr));
  EXPECT_EQ(count, 6u);
  EXPECT_EQ(std::string(buffer, 6), "456789");
  // Preset so that the 0 below must have been stored by the call.
  count = 99;
  EXPECT_TRUE(ReadFile(file, buffer, sizeof buffer, &count, nullptr));  // end of file
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(CloseHandle(file));
}

TEST_F(CeFilesTest, AccessRightsOfTheHandleAreKept) {
  WriteHostFile(dir_ / "FlashDisk/a.bin", "abc");
  char buffer[4];
  DWORD count = 99;
  HANDLE reader = Open(u"\\flashdisk\\a.bin", GENERIC_READ, OPEN_EXISTING);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  // The refusal also sets the count from 99 to 0, so a caller that looks at the count alone sees
  // nothing written.
  EXPECT_FALSE(WriteFile(reader, "x", 1, &count, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(count, 0u);
  // Opens while the reader is still open, although both handles ask for share mode 0.
  HANDLE writer = Open(u"\\flashdisk\\a.bin", GENERIC_WRITE, OPEN_EXISTING);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(ReadFile(writer, buffer, sizeof buffer, &count, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(CloseHandle(reader));
  EXPECT_TRUE(CloseHandle(writer));
  EXPECT_EQ(ReadHostFile(dir_ / "FlashDisk/a.bin"), "abc");
}

TEST_F(CeFilesTest, SixtyFourBitPositionsAndSizes) {
  HANDLE file = Open(u"\\flashdisk\\big.bin", GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // 5 GiB: high part 1, low part 0x40000000 (the file stays sparse).
  LONG high = 1;
  // `high` goes in as the upper half of the distance and comes back as the upper half of the new
  // position: 4 GiB + 1 GiB = 5 GiB.
  EXPECT_EQ(SetFilePointer(file, 0x40000000, &high, FILE_BEGIN), 0x40000000u);
  EXPECT_EQ(high, 1);
  DWORD count = 0;
  ASSERT_TRUE(WriteFile(file, "xyz", 3, &count, nullptr));
  DWORD size_high = 0;
  EXPECT_EQ(GetFileSize(file, &size_high), 0x40000003u);
  EXPECT_EQ(size_high, 1u);

  // -3 from the end as a 64-bit distance: low 0xFFFFFFFD, high -1.
  high = -1;
  // The end is at 5 GiB + 3, so this lands on 5 GiB. With `high` at 0 the low part would count as
  // 4294967293 forward instead of 3 back.
  EXPECT_EQ(SetFilePointer(file, -3, &high, FILE_END), 0x40000000u);
  EXPECT_EQ(high, 1);
  char buffer[8] = {};
  // Reads the three bytes left and moves the position to 5 GiB + 3, where the relative move below
  // starts.
  ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &count, nullptr));
  EXPECT_EQ(std::string(buffer, count), "xyz");

  // Relative moves, a negative result and a position that needs a high part.
  high = -1;
  EXPECT_EQ(SetFilePointer(file, -3, &high, FILE_CURRENT), 0x40000000u);  // back to 5 GiB
  EXPECT_EQ(high, 1);
  high = -2;
  // High -2 with low 0 is a distance of -8 GiB, which from 5 GiB would end at -3 GiB.
  EXPECT_EQ(SetFilePointer(file, 0, &high, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  // Without a high pointer the position 5 GiB + 3 cannot be reported, so the move is refused
  // rather than cut to 32 bits.
  EXPECT_EQ(SetFilePointer(file, 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SetFilePointer(file, 0, nullptr, 7), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The failed moves left the position where it was.
  high = 0;
  // Moving by zero from the current position is the way to ask where it is.
  EXPECT_EQ(SetFilePointer(file, 0, &high, FILE_CURRENT), 0x40000000u);
  EXPECT_EQ(high, 1);
  // Without a high pointer the distance is a signed 32-bit number, so this is -1 and not
  // 4294967295.
  EXPECT_EQ(SetFilePointer(file, -1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  // A low part of all ones is a valid position; the last error tells.
  high = 0;
  EXPECT_EQ(SetFilePointer(file, -1, &high, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  // The seek before this one left ERROR_NEGATIVE_SEEK, so the successful call must have cleared
  // it. A caller can tell this position from a failure by nothing else.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(high, 0);
  EXPECT_TRUE(CloseHandle(file));
}

TEST_F(CeFilesTest, HandlesAreNeverReusedAndCloseTwiceFails) {
  HANDLE first = Open(u"\\flashdisk\\h.bin", GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(CloseHandle(first));
  EXPECT_FALSE(CloseHandle(first));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  HANDLE second = Open(u"\\flashdisk\\h.bin", GENERIC_WRITE, OPEN_EXISTING);
  // A new value for the same file keeps the stale handle from reaching it: the write and size
  // calls on `first` fail instead of acting on `second`.
  EXPECT_NE(second, first);
  DWORD count = 0;
  EXPECT_FALSE(WriteFile(first, "x", 1, &count, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(GetFileSize(first, nullptr), INVALID_FILE_SIZE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(CloseHandle(second));
}

// Records what it is asked and answers from a script.
class FakeDevice : public sim::Device {
 public:
  // Logs the request before deciding, so refused calls are recorded too. A refusal sets the error
  // and leaves *returned alone. Otherwise the answer is stored if the output has room for 4 bytes,
  // and with less room the call succeeds with a count of 0.
  BOOL IoControl(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned,
                 DWORD* error) override {
    calls.push_back({code, in, inSize, out, outSize});
    if (code == kRefusedCode) {
      *error = ERROR_NOT_SUPPORTED;
      return FALSE;
    }
    const DWORD answer = 0x2000;
    if (out != nullptr && outSize >= sizeof answer) {
      std::memcpy(out, &answer, sizeof answer);
      *returned = sizeof answer;
    } else {
      *returned = 0;
    }
    return TRUE;
  }

  static constexpr DWORD kRefusedCode = 0x80002008;
  // Keeps the pointers as passed, not what they point to: compare them for identity, as the
  // buffers may be gone later.
  struct Call {
    DWORD code;
    void* in;
    DWORD in_size;
    void* out;
    DWORD out_size;
  };
  std::vector<Call> calls;
};

// Fixture for calls on devices. It installs a lookup that knows one name, DSK1:, and owns the
// device behind it.
class CeDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CurrentServices().find_device = [this](std::u16string_view name) -> sim::Device* {
      // The length is tested first because a string view need not end in a zero. It also keeps
      // longer names that begin with DSK1: from matching; case is ignored.
      return name.size() == 5 && _wcsnicmp(name.data(), u"DSK1:", 5) == 0 ? &device_ : nullptr;
    };
  }
  ServicesGuard services_guard_;
  FakeDevice device_;
};

TEST_F(CeDeviceTest, DeviceIoControlForwardsToTheDevice) {
  HANDLE disk = CreateFileW(u"dsk1:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(disk, INVALID_HANDLE_VALUE);
  BYTE request[28] = {1, 2, 3};
  DWORD out = 0;
  DWORD returned = 99;
  EXPECT_TRUE(DeviceIoControl(disk, 0x80002014, request, sizeof request, &out, sizeof out, &returned, nullptr));
  EXPECT_EQ(out, 0x2000u);
  EXPECT_EQ(returned, 4u);
  ASSERT_EQ(device_.calls.size(), 1u);
  EXPECT_EQ(device_.calls[0].code, 0x80002014u);
  // The device gets the caller's own buffers, not copies, so what it writes arrives in `out`
  // directly.
  EXPECT_EQ(device_.calls[0].in, request);
  EXPECT_EQ(device_.calls[0].in_size, 28u);
  EXPECT_EQ(device_.calls[0].out, &out);
  EXPECT_EQ(device_.calls[0].out_size, 4u);

  EXPECT_FALSE(DeviceIoControl(disk, FakeDevice::kRefusedCode, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  // The fake does not touch the count when it refuses, so DeviceIoControl itself has to set it to
  // 0.
  EXPECT_EQ(returned, 0u);

  // File calls on a device handle are not functions it has.
  char buffer[4];
  EXPECT_FALSE(ReadFile(disk, buffer, sizeof buffer, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  EXPECT_TRUE(CloseHandle(disk));
  // Once closed, the handle is rejected as invalid, although the device is still registered.
  EXPECT_FALSE(DeviceIoControl(disk, 0x80002014, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(CeDeviceTest, UnknownDevicesAndMissingServiceFail) {
  // Two different failures: a lookup that does not know the name gives ERROR_FILE_NOT_FOUND, while
  // having no lookup installed gives ERROR_NOT_READY, even for DSK1:.
  EXPECT_EQ(CreateFileW(u"DSK9:", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  CurrentServices().find_device = nullptr;
  EXPECT_EQ(CreateFileW(u"DSK1:", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
}

TEST_F(CeDeviceTest, DeviceIoControlOnAFileHandleIsNotAFunction) {
  TempDir dir;
  DWORD error = ERROR_GEN_FAILURE;
  // This fixture sets up devices and no files, so the case brings its own namespace; it must
  // outlive the handle opened through it.
  std::unique_ptr<FileNamespace> names = FileNamespace::Open(dir.path(), "", &error);
  ASSERT_NE(names, nullptr);
  CurrentServices().files = names.get();
  HANDLE file = CreateFileW(u"\\f.bin", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(file, 0x80002014, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  // The request is turned away because of the kind of handle, before any device sees it.
  EXPECT_TRUE(device_.calls.empty());
  EXPECT_TRUE(CloseHandle(file));
}

}  // namespace
}  // namespace nimbrel::host
