/*
 * Drives a simulated module's storage through the Windows CE store, partition, volume and file
 * calls, and checks the results, the last error and the host files behind them. The
 * StorageManagerTest cases start from a preset i.MX6 module, whose "files" folder on the host
 * backs the CE namespace and whose partitions.txt keeps the partition table. The space tests first
 * shrink the store to one volume of 4096 bytes, then measure what is left by filling a probe file
 * until the disk is full. The plain tests open a session or a StorageManager over host files they
 * arranged themselves, or ask a board for its store's extent. A store must be dismounted before it
 * is formatted, and a partition before its volume is.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>

#include "ce/windows.h"
#include "sim/board.h"
#include "sim/storage_manager.h"
#include "storage_test_support.h"

namespace nimbrel::testing {
namespace {

class StorageManagerTest : public ::testing::Test {
 protected:
  // gtest constructs the fixture class anew for each test, so partitions and files changed by one
  // test do not carry over through this member.
  ModuleFixture module_{Imx6Config()};
};

TEST_F(StorageManagerTest, PresetStoreHasOneHardDiskPartition) {
  HANDLE store = OpenStore(u"DSK1:");
  ASSERT_NE(store, INVALID_HANDLE_VALUE);
  STOREINFO info = {};
  // The size field has to be filled in before the call; a size that does not match is refused with
  // ERROR_INVALID_PARAMETER.
  info.cbSize = sizeof info;
  ASSERT_TRUE(GetStoreInfo(store, &info));
  EXPECT_EQ(std::u16string(info.szDeviceName), u"DSK1:");
  EXPECT_EQ(std::u16string(info.sdi.szProfile), u"BootMMC");
  // The store counts the whole medium, 8388608 * 512 bytes = 4 GiB, including the 0x50000 sectors
  // in front of the partition space.
  EXPECT_EQ(info.snNumSectors, 8388608u);
  EXPECT_EQ(info.dwBytesPerSector, 512u);
  EXPECT_EQ(info.dwPartitionCount, 1u);
  // Nothing more can be created because the preset partition already takes everything from sector
  // 0x50000 to the end, 8060928 sectors.
  EXPECT_EQ(info.snBiggestPartCreatable, 0u);

  PARTINFO part = {};
  part.cbSize = sizeof part;
  HANDLE search = FindFirstPartition(store, &part);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  EXPECT_EQ(std::u16string(part.szPartitionName), u"Part00");
  EXPECT_EQ(std::u16string(part.szVolumeName), u"\\Hard Disk");
  EXPECT_EQ(part.snNumSectors, 8388608u - 0x50000u);
  // The failing second step is what proves there is a single partition; the search handle stays
  // open after it and still needs its own close.
  EXPECT_FALSE(FindNextPartition(search, &part));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  EXPECT_TRUE(FindClosePartition(search));
  EXPECT_TRUE(CloseHandle(store));
  EXPECT_EQ(GetFileAttributesW(u"\\Hard Disk"), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(OpenStore(u"DSK2:"), INVALID_HANDLE_VALUE);
}

TEST_F(StorageManagerTest, WrongStructureSizesAreRefused) {
  HANDLE store = OpenStore(u"DSK1:");
  STOREINFO info = {};
  // The store handle is a good one, so the wrong size is the only thing that can make this call
  // fail.
  info.cbSize = 200;
  EXPECT_FALSE(GetStoreInfo(store, &info));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(store);
}

TEST_F(StorageManagerTest, LibrariesExportTheirFunctionsByName) {
  HMODULE coredll = LoadLibraryW(u"COREDLL.DLL");
  ASSERT_NE(coredll, nullptr);
  // The lookup must yield the address of the very function the test links against, so code that
  // loads it by name and code that calls it directly reach the same implementation.
  EXPECT_EQ(GetProcAddressW(coredll, u"OpenStore"), reinterpret_cast<FARPROC>(&OpenStore));
  EXPECT_EQ(GetProcAddressW(coredll, u"CreatePartitionEx"), reinterpret_cast<FARPROC>(&CreatePartitionEx));
  EXPECT_EQ(GetProcAddressW(coredll, u"FormatVolumeEx"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  // Library names ignore case, as the upper-case load above shows, but export names must match
  // exactly.
  EXPECT_EQ(GetProcAddressW(coredll, u"openstore"), nullptr);
  EXPECT_TRUE(FreeLibrary(coredll));
  // One load is paid back by one free, so a second free of the same handle has nothing left to
  // release and must fail.
  EXPECT_FALSE(FreeLibrary(coredll));

  HMODULE fatutil = LoadLibraryW(u"fatutil.dll");
  ASSERT_NE(fatutil, nullptr);
  EXPECT_EQ(GetProcAddressW(fatutil, u"FormatVolumeEx"), reinterpret_cast<FARPROC>(&FormatVolumeEx));
  // Each library answers just for its own functions: FormatVolumeEx is absent from coredll above,
  // and OpenStore is absent here.
  EXPECT_EQ(GetProcAddressW(fatutil, u"OpenStore"), nullptr);
  FreeLibrary(fatutil);
  EXPECT_EQ(LoadLibraryW(u"ceddk.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(StorageManagerTest, DismountedVolumeIsOutOfReachUntilMounted) {
  // Created while the volume is mounted, so the failed lookups below come from the dismount and
  // not from a file that never existed.
  MakeFile(u"\\Hard Disk\\a.txt", "abc");
  HANDLE store = OpenStore(u"DSK1:");
  // The partition is named "Part00"; the lower-case spelling checks that partition names are
  // matched without regard to case.
  HANDLE partition = OpenPartition(store, u"part00");
  ASSERT_NE(partition, INVALID_HANDLE_VALUE);
  // A link elsewhere in the namespace does not reach a dismounted volume either.
  std::filesystem::create_directory_symlink("../Hard Disk", module_.dir() / "files" / "FlashDisk" / "hd");
  ASSERT_TRUE(DismountPartition(partition));
  // The error is "path not found" rather than "file not found", since the volume's folder itself
  // is out of reach.
  EXPECT_EQ(GetFileAttributesW(u"\\Hard Disk\\a.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(GetFileAttributesW(u"\\FlashDisk\\hd\\a.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // A delete that got through the link would change the volume while it is dismounted, when its
  // contents have to stay as they are.
  EXPECT_FALSE(DeleteFileW(u"\\FlashDisk\\hd\\a.txt"));
  EXPECT_EQ(Find(u"\\FlashDisk\\hd\\*"), std::vector<std::u16string>{});
  EXPECT_EQ(Find(u"\\*"), (std::vector<std::u16string>{u"FlashDisk", u"USB HD", u"Windows"}));
  // FormatVolumeEx empties only a dismounted volume, with options FAT can have.
  FORMAT_PARAMS params = {};
  // Everything but the size is still zero here. The volume is already dismounted, so the refusal
  // that follows is about the options and not about a busy volume.
  params.cbSize = sizeof params;
  EXPECT_EQ(FormatVolumeEx(partition, &params), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  params.fo = {4096, 512, 32, 2, 0x12};
  EXPECT_EQ(FormatVolumeEx(partition, &params), ERROR_SUCCESS);
  ASSERT_TRUE(MountPartition(partition));
  // Mounting again does not bring a.txt back, which shows that the format really emptied the
  // folder.
  EXPECT_EQ(Find(u"\\Hard Disk\\*"), std::vector<std::u16string>{});
  // The same parameters succeeded a moment ago, so being mounted is the sole reason for
  // ERROR_BUSY. FormatVolumeEx returns the error code itself, not a BOOL with a last error.
  EXPECT_EQ(FormatVolumeEx(partition, &params), static_cast<DWORD>(ERROR_BUSY));
  CloseHandle(partition);
  CloseHandle(store);
}

// Use is counted in exact bytes, not rounded up to clusters, and a folder costs nothing: 1000 + 24
// = 1024 bytes, with the file in the subfolder included.
TEST_F(StorageManagerTest, FreeSpaceIsThePartitionLessItsFiles) {
  MakeFile(u"\\Hard Disk\\a.bin", std::string(1000, 'a'));
  ASSERT_TRUE(CreateDirectoryW(u"\\Hard Disk\\d", nullptr));
  MakeFile(u"\\Hard Disk\\d\\b.bin", std::string(24, 'b'));
  ULARGE_INTEGER free = {}, total = {}, caller = {};
  ASSERT_TRUE(GetDiskFreeSpaceExW(u"\\Hard Disk", &caller, &total, &free));
  EXPECT_EQ(total.QuadPart, (8388608ull - 0x50000) * 512);
  EXPECT_EQ(total.QuadPart - free.QuadPart, 1024u);
  EXPECT_EQ(caller.QuadPart, free.QuadPart);
}

TEST_F(StorageManagerTest, AVolumeTakesNoMoreThanItsPartitionHolds) {
  const uint64_t capacity = (8388608ull - 0x50000) * 512;
  MakeFile(u"\\Hard Disk\\other.bin", std::string(1000, 'o'));
  HANDLE file = CreateFileW(u"\\Hard Disk\\big.bin", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // Up to 6 bytes before the end, with the other file's 1000 bytes counted.
  const uint64_t at = capacity - 1000 - 6;
  // The offset is 4127194130, which is above the largest positive LONG, so the low half turns
  // negative in the cast. Passing the high half as well makes SetFilePointer read the low half as
  // unsigned; without it this would be a seek backwards.
  LONG high = static_cast<LONG>(at >> 32);
  ASSERT_EQ(SetFilePointer(file, static_cast<LONG>(at & 0xFFFFFFFF), &high, FILE_BEGIN), static_cast<DWORD>(at));
  DWORD written = 99;
  EXPECT_FALSE(WriteFile(file, "0123456789", 10, &written, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  // The write fails yet still moves what fits. The gap before the offset counts as used, so 1000 +
  // (capacity - 1006) leaves 6 of the 10 bytes.
  EXPECT_EQ(written, 6u);
  // Rewriting bytes the file already holds needs no room.
  high = static_cast<LONG>(at >> 32);
  // SetFilePointer stores the new high half through its pointer argument, so the variable is set
  // again before each seek.
  SetFilePointer(file, static_cast<LONG>(at & 0xFFFFFFFF), &high, FILE_BEGIN);
  EXPECT_TRUE(WriteFile(file, "abcdef", 6, &written, nullptr));
  // The rewrite ended exactly at the end of the file, so this one byte would have to extend it,
  // and no room is left.
  EXPECT_FALSE(WriteFile(file, "g", 1, &written, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  EXPECT_EQ(written, 0u);
  CloseHandle(file);
  ULARGE_INTEGER free = {};
  ASSERT_TRUE(GetDiskFreeSpaceExW(u"\\Hard Disk", nullptr, nullptr, &free));
  EXPECT_EQ(free.QuadPart, 0u);
  // Outside the volumes the host's own space is the limit.
  MakeFile(u"\\FlashDisk\\f.bin", std::string(10, 'f'));
}

// A store made anew with one partition of 8 sectors (4096 bytes) at
// "\Hard Disk".
void MakeSmallVolume() {
  HANDLE store = OpenStore(u"DSK1:");
  // The order matters: FormatStore refuses a store with a mounted partition, and the old partition
  // has to go before the new one can take its space. Creating the partition also mounts it, so no
  // separate mount follows.
  ASSERT_TRUE(DismountStore(store));
  ASSERT_TRUE(FormatStore(store));
  ASSERT_TRUE(CreatePartitionEx(store, u"Small", 0x0B, 8));
  CloseHandle(store);
}

// Writes `bytes` bytes at the handle's position in pieces of at most
// `piece`; what the writes moved, and the last error of the first that
// failed (ERROR_SUCCESS when none did).
std::pair<uint64_t, DWORD> WriteInPieces(HANDLE file, uint64_t bytes, DWORD piece) {
  const std::string data(piece, 'x');
  uint64_t done = 0;
  while (done < bytes) {
    // The last piece is cut to what remains: 4097 bytes in pieces of 1000 end with one of 97. With
    // 0 bytes the loop never runs and the file stays empty. A piece of 0 would never finish.
    const DWORD size = static_cast<DWORD>(std::min<uint64_t>(piece, bytes - done));
    DWORD written = 0;
    const BOOL ok = WriteFile(file, data.data(), size, &written, nullptr);
    // Added before the result is looked at, because a write that fails with a full disk may still
    // have moved part of its piece.
    done += written;
    if (!ok) return {done, GetLastError()};
  }
  return {done, ERROR_SUCCESS};
}

HANDLE OpenForWriting(const char16_t* path, DWORD creation) {
  return CreateFileW(path, GENERIC_WRITE, 0, nullptr, creation, 0, nullptr);
}

// How many bytes a new file of the volume may still take.
uint64_t RoomLeft() {
  HANDLE probe = OpenForWriting(u"\\Hard Disk\\probe", CREATE_ALWAYS);
  EXPECT_NE(probe, INVALID_HANDLE_VALUE);
  // One write of 5000 bytes is larger than the whole 4096-byte volume, so it has to end in
  // ERROR_DISK_FULL, and the count it moved is the room. On a volume with 5000 bytes or more free
  // this measure would not work.
  const auto [written, error] = WriteInPieces(probe, 5000, 5000);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_DISK_FULL));
  CloseHandle(probe);
  // The probe gives its bytes back, so measuring leaves the room unchanged and can be followed by
  // other checks.
  EXPECT_TRUE(DeleteFileW(u"\\Hard Disk\\probe"));
  return written;
}

// CREATE_ALWAYS empties a file that already exists, so calling this on an existing path replaces
// its contents and frees its old bytes.
void MakeVolumeFile(const char16_t* path, uint64_t bytes) {
  HANDLE file = OpenForWriting(path, CREATE_ALWAYS);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(WriteInPieces(file, bytes, 1000), std::make_pair(bytes, DWORD{ERROR_SUCCESS}));
  CloseHandle(file);
}

// Writes `bytes` into a.bin of the volume from `at`, in pieces of `piece`.
void RewriteAt(LONG at, uint64_t bytes, DWORD piece) {
  HANDLE file = OpenForWriting(u"\\Hard Disk\\a.bin", OPEN_EXISTING);
  // No high half is passed, so the offset is a signed 32-bit distance, which is ample for a volume
  // of 4096 bytes. An offset past the end leaves a gap that counts as used.
  SetFilePointer(file, at, nullptr, FILE_BEGIN);
  EXPECT_EQ(WriteInPieces(file, bytes, piece), std::make_pair(bytes, DWORD{ERROR_SUCCESS}));
  CloseHandle(file);
}

TEST_F(StorageManagerTest, AVolumeFullOfFilesOfOneRunTakesNoMore) {
  struct Case {
    uint64_t bytes;  // written into one new file, in pieces of 1000
    uint64_t written;
    DWORD error;
  };
  for (const Case& c : {Case{4096, 4096, ERROR_SUCCESS}, Case{4097, 4096, ERROR_DISK_FULL},
                        Case{3000, 3000, ERROR_SUCCESS}}) {
    SCOPED_TRACE(c.bytes);
    MakeSmallVolume();
    // An empty file takes no room, so a.bin can still grow to the full 4096 bytes beside it.
    MakeVolumeFile(u"\\Hard Disk\\first", 0);
    HANDLE file = OpenForWriting(u"\\Hard Disk\\a.bin", CREATE_ALWAYS);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // For 4097 bytes the last piece is 97 long, of which 96 go in before the disk is full, giving
    // 4096 written.
    EXPECT_EQ(WriteInPieces(file, c.bytes, 1000), std::make_pair(c.written, c.error));
    // The piece that found no room moved nothing, and neither does any after it.
    DWORD written = 99;
    // After 3000 bytes there is room for one more, so the write succeeds; after 4096 it must fail
    // and report 0 bytes written instead of leaving the 99 in place.
    EXPECT_EQ(WriteFile(file, "y", 1, &written, nullptr), c.written < 4096);
    EXPECT_EQ(written, c.written < 4096 ? 1u : 0u);
    CloseHandle(file);
    // The extra byte above is counted too: after 3000 the room is 4096 - 3000 - 1 = 1095.
    EXPECT_EQ(RoomLeft(), c.written < 4096 ? 4096 - c.written - 1 : 0);
  }
}

TEST_F(StorageManagerTest, WhatAFileGivesUpWithinARunIsRoomAgain) {
  struct Case {
    const char* what;
    // Each change starts with 3096 bytes free, and "room" is 4096 less what the volume's files
    // hold afterwards. Written past its end, for example, a.bin becomes 2000 + 1 bytes long and
    // leaves 2095.
    std::function<void()> change;  // on a volume holding a.bin of 1000 bytes
    uint64_t room;
  };
  const Case cases[] = {
      {"nothing", [] {}, 3096},
      {"grown at its end", [] { RewriteAt(1000, 500, 1000); }, 2596},
      {"rewritten in place", [] { RewriteAt(0, 1000, 300); }, 3096},
      {"written past its end", [] { RewriteAt(2000, 1, 1); }, 2095},
      {"made anew", [] { MakeVolumeFile(u"\\Hard Disk\\a.bin", 10); }, 4086},
      {"truncated", [] { CloseHandle(OpenForWriting(u"\\Hard Disk\\a.bin", TRUNCATE_EXISTING)); }, 4096},
      {"truncated by a reader",
       [] {
         // CREATE_ALWAYS empties the file even when the handle can only read, so the room must
         // come back without any write taking place.
         CloseHandle(CreateFileW(u"\\Hard Disk\\a.bin", GENERIC_READ, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
       },
       4096},
      {"deleted", [] { EXPECT_TRUE(DeleteFileW(u"\\Hard Disk\\a.bin")); }, 4096},
      {"deleted, then written through a handle still open",
       [] {
         // The handle is opened before the delete and outlives it. The 100 bytes written through
         // it belong to a file that no longer has a name, so they must not reduce the volume's
         // room.
         HANDLE file = OpenForWriting(u"\\Hard Disk\\a.bin", OPEN_EXISTING);
         EXPECT_TRUE(DeleteFileW(u"\\Hard Disk\\a.bin"));
         SetFilePointer(file, 0, nullptr, FILE_END);
         EXPECT_EQ(WriteInPieces(file, 100, 100).first, 100u);
         CloseHandle(file);
       },
       4096},
      {"moved off the volume", [] { EXPECT_TRUE(MoveFileW(u"\\Hard Disk\\a.bin", u"\\FlashDisk\\a.bin")); }, 4096},
      {"replaced by a smaller one",
       [] {
         MakeVolumeFile(u"\\Hard Disk\\b.bin", 100);
         // The file named second takes the place of the first, so the 1000 bytes go and the 100
         // remain: 4096 - 100 = 3996.
         EXPECT_TRUE(DeleteAndRenameFile(u"\\Hard Disk\\a.bin", u"\\Hard Disk\\b.bin"));
       },
       3996},
      {"joined by one written through a link elsewhere",
       [this] {
         // The error code overload keeps an already existing link from throwing. The file written
         // through the link lands on the volume and counts there: 4096 - 1000 - 300 = 2796.
         std::error_code exists;
         std::filesystem::create_directory_symlink("../Hard Disk", module_.dir() / "files" / "FlashDisk" / "hd",
                                                   exists);
         MakeVolumeFile(u"\\FlashDisk\\hd\\l.bin", 300);
       },
       2796},
      {"joined by one moved in",
       [] {
         MakeFile(u"\\FlashDisk\\c.bin", std::string(700, 'c'));
         EXPECT_TRUE(MoveFileW(u"\\FlashDisk\\c.bin", u"\\Hard Disk\\c.bin"));
       },
       2396},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MakeSmallVolume();
    // MoveFileW does not overwrite an existing target, so a copy left outside the volume would
    // make the "moved off" case fail; making the small volume anew does not touch that folder.
    std::filesystem::remove(module_.dir() / "files" / "FlashDisk" / "a.bin");
    MakeVolumeFile(u"\\Hard Disk\\a.bin", 1000);
    c.change();
    EXPECT_EQ(RoomLeft(), c.room);
    ULARGE_INTEGER free = {};
    ASSERT_TRUE(GetDiskFreeSpaceExW(u"\\Hard Disk", nullptr, nullptr, &free));
    // The reported free space and the room found by actually writing must agree, so neither can
    // drift from the other unnoticed.
    EXPECT_EQ(free.QuadPart, c.room);
  }
}

TEST_F(StorageManagerTest, FilesChangedBetweenRunsCountInTheNextRun) {
  MakeSmallVolume();
  MakeVolumeFile(u"\\Hard Disk\\a.bin", 1000);
  EXPECT_EQ(RoomLeft(), 3096u);
  module_.Close();
  const std::filesystem::path folder = module_.dir() / "files" / "Hard Disk";
  // Changed directly on the host while the session is closed, so no file call can have counted it.
  // The next run must find 3000 + 96 bytes, the file in the new subfolder included, leaving 1000.
  std::filesystem::resize_file(folder / "a.bin", 3000);
  std::filesystem::create_directory(folder / "d");
  std::ofstream(folder / "d" / "b.bin", std::ios::binary) << std::string(96, 'b');
  module_.Open();
  EXPECT_EQ(RoomLeft(), 1000u);
  // So does what changed while the volume was dismounted.
  HANDLE store = OpenStore(u"DSK1:");
  HANDLE partition = OpenPartition(store, u"Small");
  ASSERT_TRUE(DismountPartition(partition));
  std::filesystem::resize_file(folder / "a.bin", 1000);
  ASSERT_TRUE(MountPartition(partition));
  CloseHandle(partition);
  CloseHandle(store);
  // The mount has to count the files afresh: 1000 + 96 bytes are in use, which leaves 3000. A
  // total kept from before the dismount would still give 1000.
  EXPECT_EQ(RoomLeft(), 3000u);
}

TEST_F(StorageManagerTest, FormattedStoreTakesNewPartitionsThatPersist) {
  HANDLE store = OpenStore(u"DSK1:");
  EXPECT_FALSE(FormatStore(store));  // still mounted
  EXPECT_EQ(GetLastError(), ERROR_BUSY);
  ASSERT_TRUE(DismountStore(store));
  ASSERT_TRUE(FormatStore(store));
  PARTINFO part = {};
  part.cbSize = sizeof part;
  EXPECT_EQ(FindFirstPartition(store, &part), INVALID_HANDLE_VALUE);
  ASSERT_TRUE(CreatePartitionEx(store, u"First", 0x0B, 1000));
  // The name differs from the first only in case, which is enough to collide.
  EXPECT_FALSE(CreatePartitionEx(store, u"FIRST", 0x0B, 1000));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  STOREINFO info = {};
  info.cbSize = sizeof info;
  ASSERT_TRUE(GetStoreInfo(store, &info));
  // One sector too many is refused, while exactly the largest size is accepted below; together
  // they pin the limit from both sides.
  EXPECT_FALSE(CreatePartitionEx(store, u"Big", 0x0B, info.snBiggestPartCreatable + 1));
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  ASSERT_TRUE(CreatePartitionEx(store, u"Second", 0x0C, info.snBiggestPartCreatable));
  CloseHandle(store);
  // The second partition starts right after the first, at 327680 + 1000 = 328680, and takes the
  // remaining 8060928 - 1000 = 8059928 sectors. Its volume folder gets a number because "Hard
  // Disk" is taken.
  EXPECT_EQ(ReadHostFile(module_.dir() / "partitions.txt"),
            "# Partitions of the module's stores: store, partition, type, first sector, sectors,\n"
            "# mounted or dismounted, volume folder.\n"
            "\"DSK1:\" \"First\" 0x0b 327680 1000 mounted \"\\\\Hard Disk\"\n"
            "\"DSK1:\" \"Second\" 0x0c 328680 8059928 mounted \"\\\\Hard Disk2\"\n");
  module_.Close();
  module_.Open();
  // Found after reopening, so both the partition and its mounted state were read back from the
  // table.
  EXPECT_EQ(GetFileAttributesW(u"\\Hard Disk2"), FILE_ATTRIBUTE_DIRECTORY);
}

TEST(UsbFolderTest, TheRootListsTheShownUsbFolderAndNoUnspellableName) {
  TempDir temp;
  std::string error;
  ASSERT_TRUE(sim::Module::Create(temp.path() / "module", Imx6Config(), &error)) << error;
  std::filesystem::remove_all(temp.path() / "module" / "files" / "USB HD");
  std::filesystem::create_directories(temp.path() / "usb" / "IMAGES");
  // On a host where the backslash is an ordinary character this is a single file name, but in a CE
  // path it separates folders. The listing at the end must therefore leave the file out.
  WriteHostFile(temp.path() / "module" / "files" / "FlashDisk" / "a\\b", "no CE path names me");
  host::SessionOptions options;
  options.module_dir = temp.path() / "module";
  options.usb_dir = temp.path() / "usb";
  std::unique_ptr<host::Session> session = host::Session::Open(options, &error);
  ASSERT_NE(session, nullptr) << error;
  // The module's own "USB HD" folder was removed, so the entry comes from the folder given in the
  // session options, and it is listed after the module's own folders.
  EXPECT_EQ(Find(u"\\*"), (std::vector<std::u16string>{u"FlashDisk", u"Hard Disk", u"Windows", u"USB HD"}));
  EXPECT_EQ(Find(u"\\USB HD\\*"), std::vector<std::u16string>{u"IMAGES"});
  EXPECT_EQ(Find(u"\\FlashDisk\\*"), std::vector<std::u16string>{});
}

TEST(PartitionTableTest, DamagedTableIsReportedWithItsLine) {
  TempDir temp;
  std::string error;
  ASSERT_TRUE(sim::Module::Create(temp.path(), Imx6Config(), &error)) << error;
  // Sector 100 lies before 0x50000, where the store's partition space begins, so the table is
  // refused at its first line.
  WriteHostFile(temp.path() / "partitions.txt", "\"DSK1:\" \"P\" 0x0b 100 10 mounted \"\\\\Hard Disk\"\n");
  host::SessionOptions options;
  options.module_dir = temp.path();
  EXPECT_EQ(host::Session::Open(options, &error), nullptr);
  EXPECT_EQ(error, (temp.path() / "partitions.txt").string() +
                       ":1: the partition does not lie in the free space of its store");

  // A volume folder that leads out of the namespace or onto the USB folder,
  // whose host folder a format would empty, is refused.
  for (const char* volume : {"\\\\..", "\\\\.", "\\\\../..", "\\\\a/b", "\\\\usb hd"}) {
    // The start and size are valid here, so the volume folder alone causes the refusal. The last
    // name also checks that the USB folder is recognised in lower case.
    WriteHostFile(temp.path() / "partitions.txt",
                  std::string("\"DSK1:\" \"P\" 0x0b 327680 1000 mounted \"") + volume + "\"\n");
    EXPECT_EQ(host::Session::Open(options, &error), nullptr) << volume;
    EXPECT_EQ(error, (temp.path() / "partitions.txt").string() +
                         ":1: bad or repeated partition name, or bad volume folder")
        << volume;
  }
  EXPECT_TRUE(std::filesystem::exists(temp.path() / "module.conf"));
}

// Each board's store: where it lies and how large it is, from the preset
// geometry and the layout record's flash size (128 KiB NAND blocks, 256
// sectors of 512 bytes each).
TEST(StoreExtent, EachBoardSaysWhereItsStoreLies) {
  struct Case {
    sim::SocKind soc;
    sim::StorageKind storage;
    uint32_t flash_size_mb;
    const char16_t* device;
    uint64_t sectors;
    uint64_t first_partition_sector;
  };
  // The eMMC rows give the whole medium with partitions starting at 0x50000; the NAND rows give
  // just the blocks left for the disk and start at 0. Blocks 33 to 4095, for example, are 4063
  // blocks of 256 sectors, or 1040128 sectors.
  const Case cases[] = {
      {sim::SocKind::kImx6, sim::StorageKind::kEmmc, 64, u"DSK1:", 8388608, 0x50000},
      {sim::SocKind::kImx7, sim::StorageKind::kEmmc, 0, u"DSK1:", 8388608, 0x50000},
      {sim::SocKind::kImx7, sim::StorageKind::kNand, 512, u"DSK0:", 4063 * 256, 0},  // blocks 33-4095
      {sim::SocKind::kImx7, sim::StorageKind::kNand, 0xFFFFFFFF, u"DSK0:", 4063 * 256, 0},
      {sim::SocKind::kImx7, sim::StorageKind::kNand, 64, u"DSK0:", 480 * 256, 0},  // blocks 33-512
      {sim::SocKind::kVybrid, sim::StorageKind::kNand, 64, u"DSK0:", 1535 * 256, 0},  // blocks 513-2047
      {sim::SocKind::kVybrid, sim::StorageKind::kNand, 0, u"DSK0:", 2047 * 256, 0},   // N = 0
      {sim::SocKind::kVybrid, sim::StorageKind::kNand, 0xFFFFFFFF, u"DSK0:", 0, 0},
  };
  for (const Case& c : cases) {
    const sim::ModuleConfig config = sim::PresetConfig(c.soc, c.storage);
    const sim::PartitionedStore& store = sim::BoardOf(config).store;
    SCOPED_TRACE(sim::BoardOf(config).name + std::string(" ") + std::to_string(c.flash_size_mb));
    ASSERT_NE(store.extent, nullptr);
    EXPECT_EQ(std::u16string(store.device), c.device);
    const sim::StoreExtent extent = store.extent(config, c.flash_size_mb);
    EXPECT_EQ(extent.sectors, c.sectors);
    EXPECT_EQ(extent.first_partition_sector, c.first_partition_sector);
  }
  // A board that is not known has no store, which shows as a null device name, so callers must
  // check it before using the store.
  EXPECT_EQ(sim::BoardOf(sim::PresetConfig(sim::SocKind::kUnknown)).store.device, nullptr);
}

// partitions.txt on a NAND board: a table written before the flash disk had
// a store still opens (the store has no partition then); a partition past a
// store that shrank is cut or dropped.
TEST(PartitionTableTest, FlashDiskTablesOfOtherTimesStillOpen) {
  const sim::ModuleConfig config = sim::PresetConfig(sim::SocKind::kImx7);
  const uint64_t sectors = 4063 * 256;
  struct Case {
    const char* table;
    uint32_t flash_size_mb;
    std::vector<uint64_t> partition_sectors;  // what opens
  };
  // At 64 MiB the store has 480 * 256 = 122880 sectors. A partition of 1040128 sectors from 0 is
  // cut to that, while one starting at sector 200000 lies wholly past the end and is dropped,
  // leaving its neighbour untouched.
  const Case cases[] = {
      {"# Partitions of the module's stores\n", 512, {}},
      {"", 512, {}},
      {"\"DSK0:\" \"Part00\" 0x0b 0 1040128 mounted \"\\\\FlashDisk\"\n", 512, {sectors}},
      // The config block named 64 MiB since: blocks 33-512 remain.
      {"\"DSK0:\" \"Part00\" 0x0b 0 1040128 mounted \"\\\\FlashDisk\"\n", 64, {480 * 256}},
      {"\"DSK0:\" \"A\" 0x0b 0 1000 mounted \"\\\\FlashDisk\"\n"
       "\"DSK0:\" \"B\" 0x0b 200000 1000 mounted \"\\\\FlashDisk2\"\n",
       64, {1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    TempDir temp;
    std::filesystem::create_directories(temp.path() / "files");
    WriteHostFile(temp.path() / sim::StorageManager::kFile, c.table);
    std::string error;
    std::unique_ptr<sim::StorageManager> manager =
        sim::StorageManager::Open(temp.path(), config, c.flash_size_mb, &error);
    ASSERT_NE(manager, nullptr) << error;
    const std::optional<sim::StoreState> store = manager->Store(u"DSK0:");
    // The store is expected even when the table names no partition, because it comes from the
    // board and the flash size and not from the table.
    ASSERT_TRUE(store.has_value());
    EXPECT_EQ(store->profile, u"MSFlash");
    EXPECT_EQ(store->folder, u"FlashDisk");
    std::vector<uint64_t> got;
    for (const sim::PartitionState& p : store->partitions) got.push_back(p.sectors);
    EXPECT_EQ(got, c.partition_sectors);
  }
  // A Vybrid layout that covers the whole chip leaves the disk no block:
  // no store, and its old line goes.
  TempDir temp;
  std::filesystem::create_directories(temp.path() / "files");
  WriteHostFile(temp.path() / sim::StorageManager::kFile,
                "\"DSK0:\" \"Part00\" 0x0b 0 392960 mounted \"\\\\FlashDisk\"\n");
  std::string error;
  std::unique_ptr<sim::StorageManager> manager =
      sim::StorageManager::Open(temp.path(), sim::PresetConfig(sim::SocKind::kVybrid), 256, &error);
  // Opening succeeds even though the table names a store that is gone; a line that no longer
  // applies must not keep the module from starting.
  ASSERT_NE(manager, nullptr) << error;
  EXPECT_TRUE(manager->Stores().empty());
}

}  // namespace
}  // namespace nimbrel::testing
