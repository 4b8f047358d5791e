// dump: every section of a module read back into a file, flashed into a
// fresh module of the board, gives a module verify and diff call the same;
// where the file's form differs from what was flashed, its exact bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "lab_tools.h"
#include "test_files.h"

namespace nimbrel::testing {
namespace {

namespace fs = std::filesystem;

// Bytes that end in a byte neither 0x00 nor 0xFF, so that no reader's fill
// can be taken for them.
std::string Pattern(size_t length, int seed) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 31 + i / 253 + seed) & 0xFF);
  if (!bytes.empty()) bytes.back() = 0x5A;
  return bytes;
}

// The maker's splash bitmap from its published layout: "KV", the pixel
// offset 138, a 124-byte version-5 header (width, height, 16 bits per
// pixel, bit fields), the pixels.
std::string SplashBitmap(uint32_t width, uint32_t height) {
  std::string file(138, '\0');
  file[0] = 'K';
  file[1] = 'V';
  auto put = [&file](size_t at, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) file[at + i] = static_cast<char>(value >> (8 * i));
  };
  put(2, 138 + width * height * 2, 4);
  put(10, 138, 4);
  put(14, 124, 4);
  put(18, width, 4);
  put(22, height, 4);
  put(26, 1, 2);
  put(28, 16, 2);
  put(30, 3, 4);
  return file + Pattern(width * height * 2, 3);
}

// The i.MX6 SPL with its vector table first: the boot data right behind
// the table, giving the length counted from 0x400 bytes before it.
std::string Imx6Spl(uint32_t length) {
  std::string spl = Pattern(length, 9);
  const uint32_t words[] = {0x402000D1, 0, 0, 0, 0x907400 + 0x20, 0, 0, 0, 0, 0x400 + length};
  for (uint32_t w = 0; w < sizeof words / sizeof words[0]; ++w) spl.replace(4 * w, 4, Le32Bytes(words[w]));
  return spl;
}

struct Flashed {
  const char* section;
  const char* format;
  std::string content;
  // The file dump gives where it is not the content (the prefix of it
  // otherwise: a reader that keeps no length reads to its fill).
  std::string dumped = {};
};

struct Board {
  const char* name;
  std::vector<std::string> create;
  const char* volume;  // the folder of the volume the file system backs up
  // The OS image's bytes read back: on eMMC the descriptor's length (the BIN
  // header's), on NAND up to the last byte before the erased fill.
  uint32_t os_bytes;
  // What diff still sees: the eMMC registry writer invalidates copy B,
  // where the first module's saves left a valid one.
  std::string diff;
  // The splash file dump gives for the bitmap flashed: the stored "ECEC"
  // block (eMMC), a bitmap of the same pixels (i.MX7 NAND), the file itself
  // (Vybrid).
  enum class Splash { kBlock, kBitmap, kFile } splash;
  std::vector<Flashed> files;
};

constexpr uint32_t kImageStart = 0x80200000;

std::string NandConfigBlock() { return "KAVOLINCONFIGBLK" + Pattern(8192, 5); }
std::string EmmcConfigBlock() { return "KVLIMXCFGBLK1.00" + Pattern(0x7E * 512, 5); }
std::string TestBin() {
  return BinImage(kImageStart, 0x3000, {{kImageStart, Pattern(1000, 1)}, {kImageStart + 0x1000, Pattern(3001, 2)}});
}

// The maker's bootloader mirrors the boot area from byte 0; its writer
// takes the bytes from sector 7 on, 0x9F200 of them, zeros after the file.
std::string Imx6Bootloader() { return "KAVOLIN" + Pattern(7 * 512 + 5000, 6); }
std::string Imx6BootloaderDumped() {
  std::string dumped = "KAVOLIN" + std::string(7 * 512 - 7, '\0') + Imx6Bootloader().substr(7 * 512);
  return dumped + std::string(7 * 512 + 0x9F200 - dumped.size(), '\0');
}

constexpr uint32_t kNandOsBytes = 0x1000 + 3001;
constexpr uint32_t kEmmcOsBytes = 0x3000;
const char kSame[] = "the modules hold the same\n";
const char kCopyB[] = "region registry copy B: first at byte 0x0\n";

std::vector<Board> Boards() {
  return {
      {"imx7-nand",
       {"--soc", "imx7", "--nand-bad-block", "5"},  // inside the first bootloader copy
       "FlashDisk",
       kNandOsBytes,
       kSame,
       Board::Splash::kBitmap,
       {{"os", "bin", TestBin()},
        {"bootloader", "raw", Imx7BootImage(100000, 4)},
        {"splashscreen", "raw", SplashBitmap(40, 30)},
        {"configblock", "raw", NandConfigBlock()}}},
      {"imx6-emmc",
       {"--soc", "imx6", "--emmc-user-sectors", "0x100000"},
       "Hard Disk",
       kEmmcOsBytes,
       kCopyB,
       Board::Splash::kBlock,
       {{"os", "bin", TestBin()},
        {"bootloader", "raw", Imx6Bootloader(), Imx6BootloaderDumped()},
        {"splashscreen", "raw", SplashBitmap(40, 30)},
        {"configblock", "raw", EmmcConfigBlock()}}},
      {"imx7-emmc",
       {"--soc", "imx7", "--storage", "emmc", "--emmc-user-sectors", "0x100000"},
       "Hard Disk",
       kEmmcOsBytes,
       kCopyB,
       Board::Splash::kBlock,
       {{"os", "bin", TestBin()},
        {"bootloader", "raw", Pattern(70000, 7)},
        {"splashscreen", "raw", SplashBitmap(40, 30)},
        {"configblock", "raw", EmmcConfigBlock()}}},
      {"vybrid",
       {"--soc", "vybrid"},
       "FlashDisk",
       kNandOsBytes,
       kSame,
       Board::Splash::kFile,
       {{"os", "bin", TestBin()},
        {"bootloader", "raw", Imx7BootImage(100000, 8)},
        {"splashscreen", "raw", SplashBitmap(40, 30)},
        {"configblock", "raw", NandConfigBlock()}}},
  };
}

void PrintTo(const Board& board, std::ostream* out) { *out << board.name; }

class DumpTest : public ::testing::TestWithParam<Board> {
 protected:
  void Create(const std::string& module) {
    std::vector<std::string> args = {"create", module};
    args.insert(args.end(), GetParam().create.begin(), GetParam().create.end());
    ASSERT_EQ(Sim(args).exit_code, 0);
  }
  // nimbrel on `module` with `usb` as "\USB HD", exit 0 on success.
  ProcessResult Run(const std::string& module, const fs::path& usb, const std::vector<std::string>& commands) {
    std::vector<std::string> args = {"--usb", usb.string(), "--exit-status", "unix"};
    args.insert(args.end(), commands.begin(), commands.end());
    return Nimbrel(module, args);
  }
  ProcessResult Dump(const std::string& section, const fs::path& file, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"dump", first_, section, file.string()};
    args.insert(args.end(), more.begin(), more.end());
    return Sim(args);
  }
  TempDir temp_;
  std::string first_ = (temp_.path() / "first").string();
  std::string second_ = (temp_.path() / "second").string();
  fs::path given_ = temp_.path() / "given";
  fs::path dumped_ = temp_.path() / "dumped";
};

std::string Update(const std::string& section, const std::string& format, const std::string& name) {
  return "/u " + section + "," + format + ",\\USB HD\\" + name;
}

TEST_P(DumpTest, EverySectionFlashedElsewhereIsTheSame) {
  const Board& board = GetParam();
  Create(first_);
  Create(second_);
  fs::create_directories(given_);
  fs::create_directories(dumped_);
  std::vector<std::string> updates = {"/f"};  // the registry saved, and the volume made
  for (const Flashed& f : board.files) {
    WriteHostFile(given_ / f.section, f.content);
    updates.push_back(Update(f.section, f.format, f.section));
  }
  const ProcessResult flashed = Run(first_, given_, updates);
  ASSERT_EQ(flashed.exit_code, 0) << flashed.out << flashed.err;
  const fs::path volume = fs::path(first_) / "files" / board.volume;
  WriteHostFile(volume / "dir" / "a.txt", "alpha");
  WriteHostFile(volume / "b.bin", Pattern(5000, 11));

  std::vector<std::string> sections;
  for (const Flashed& f : board.files) sections.push_back(f.section);
  for (const char* s : {"registry", "filesystem"}) sections.push_back(s);
  // Every command on a module writes its pid into the lock; nothing else.
  auto module_state = [this] {
    auto tree = HostTree(first_);
    tree.erase("module.lock");
    return tree;
  };
  const auto before = module_state();
  std::vector<std::string> into_second;
  for (const std::string& section : sections) {
    const ProcessResult dump =
        Dump(section, dumped_ / section, section == "os" ? std::vector<std::string>{"--address", "0x80200000"}
                                                         : std::vector<std::string>{});
    ASSERT_EQ(dump.exit_code, 0) << section << ": " << dump.err;
    into_second.push_back(Update(section, section == "os" ? "bin" : "raw", section));
  }
  EXPECT_TRUE(module_state() == before) << "dump changed the module";
  for (const std::string& section : sections) {
    const ProcessResult verify = Sim({"verify", first_, section, (dumped_ / section).string()});
    EXPECT_EQ(verify.exit_code, 0) << section << ": " << verify.out;
  }
  const ProcessResult second = Run(second_, dumped_, into_second);
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  for (const std::string& section : sections) {
    const ProcessResult verify = Sim({"verify", second_, section, (dumped_ / section).string()});
    EXPECT_EQ(verify.exit_code, 0) << section << ": " << verify.out;
  }
  const ProcessResult diff = Sim({"diff", first_, second_});
  EXPECT_EQ(diff.out, board.diff) << diff.err;

  // Each copy is read as the loader reads it, bad blocks passed over.
  if (board.name == std::string("imx7-nand")) {
    ASSERT_EQ(Dump("bootloader", dumped_ / "copy2", {"--copy", "2"}).exit_code, 0);
    EXPECT_TRUE(ReadHostFile(dumped_ / "copy2") == ReadHostFile(dumped_ / "bootloader"));
  }
  // The OS image comes back as one record over the bytes its records placed,
  // the gap as the medium holds it.
  const std::string os = ReadHostFile(dumped_ / "os");
  ASSERT_EQ(os.size(), 7u + 8 + 12 + board.os_bytes + 12);
  EXPECT_EQ(os.substr(0, 7 + 16), "B000FF\n" + Le32Bytes(kImageStart) + Le32Bytes(board.os_bytes) +
                                      Le32Bytes(kImageStart) + Le32Bytes(board.os_bytes));
  uint32_t sum = 0;  // the record's checksum: the byte sum of its data
  for (char c : os.substr(7 + 20, board.os_bytes)) sum += static_cast<uint8_t>(c);
  EXPECT_EQ(os.substr(7 + 16, 4), Le32Bytes(sum));
  EXPECT_EQ(os.substr(7 + 20, 1000), Pattern(1000, 1));
  EXPECT_EQ(os.substr(7 + 20 + 0x1000, 3001), Pattern(3001, 2));
  EXPECT_EQ(os.substr(os.size() - 12), Le32Bytes(0) + Le32Bytes(kImageStart) + Le32Bytes(0));
  const std::string bitmap = SplashBitmap(40, 30), splash = ReadHostFile(dumped_ / "splashscreen");
  switch (board.splash) {
    case Board::Splash::kBlock:
      EXPECT_TRUE(splash == "ECEC" + Le32Bytes(40) + Le32Bytes(30) + bitmap.substr(138));
      break;
    case Board::Splash::kBitmap:
      ASSERT_EQ(splash.size(), bitmap.size());
      EXPECT_EQ(splash.substr(0, 2), "KV");
      EXPECT_EQ(splash.substr(10, 4), Le32Bytes(138));
      EXPECT_EQ(splash.substr(18, 8), Le32Bytes(40) + Le32Bytes(30));
      EXPECT_EQ(splash.substr(28, 6), bitmap.substr(28, 6));  // 16 bits per pixel, bit fields
      EXPECT_TRUE(splash.substr(138) == bitmap.substr(138));
      break;
    case Board::Splash::kFile:
      EXPECT_TRUE(splash == bitmap);
      break;
  }
  // The sections whose file is the one flashed come back as they were.
  for (const Flashed& f : board.files) {
    const std::string section = f.section;
    if (section == "os" || section == "splashscreen") continue;
    const std::string dumped = ReadHostFile(dumped_ / section);
    const bool as_expected =
        f.dumped.empty() ? dumped.substr(0, f.content.size()) == f.content : dumped == f.dumped;
    EXPECT_TRUE(as_expected) << section << ": " << dumped.size() << " bytes";
  }
}

// The i.MX6's other boot scheme, an SPL and a legacy image, and a
// compressed OS image with its splash data, each back as the file flashed.
TEST(DumpImx6Test, SplLegacyImageAndCompressedImageComeBackAsFlashed) {
  TempDir temp;
  const std::string first = (temp.path() / "first").string(), second = (temp.path() / "second").string();
  const fs::path given = temp.path() / "given", dumped = temp.path() / "dumped";
  for (const std::string& module : {first, second}) {
    ASSERT_EQ(Sim({"create", module, "--soc", "imx6", "--emmc-user-sectors", "0x100000"}).exit_code, 0);
  }
  std::string legacy(64, '\0');
  legacy.replace(0, 4, "\x27\x05\x19\x56");
  legacy.replace(12, 4, std::string("\0\0\x0b\xb8", 4));  // 3000 bytes, big-endian
  legacy += Pattern(3000, 12);
  std::string compressed = "HORW" + Le32Bytes(0) + Le32Bytes(5000) + Le32Bytes(700) + Pattern(5700, 13);
  const Flashed files[] = {{"spl", "raw", Imx6Spl(3000)},
                           {"bootloader", "spl", legacy},
                           {"os", "compressed", compressed}};
  std::vector<std::string> updates = {"--usb", given.string(), "--exit-status", "unix"};
  for (const Flashed& f : files) {
    WriteHostFile(given / f.section, f.content);
    updates.push_back(Update(f.section, f.format, f.section));
  }
  ASSERT_EQ(Nimbrel(first, updates).exit_code, 0);
  std::vector<std::string> into_second = {"--usb", dumped.string(), "--exit-status", "unix"};
  fs::create_directories(dumped);
  for (const Flashed& f : files) {
    std::vector<std::string> args = {"dump", first, f.section, (dumped / f.section).string()};
    if (std::string(f.section) == "os") args.insert(args.end(), {"--address", "0x80000000"});
    const ProcessResult dump = Sim(args);
    ASSERT_EQ(dump.exit_code, 0) << dump.err;
    EXPECT_TRUE(ReadHostFile(dumped / f.section) == f.content) << f.section;
    into_second.push_back(Update(f.section, f.format, f.section));
  }
  EXPECT_EQ(Sim({"dump", first, "os", (dumped / "os").string(), "--address", "0"}).out,
            (dumped / "os").string() + ": compressed image, 5000 image bytes, 700 splash bytes\n");
  ASSERT_EQ(Nimbrel(second, into_second).exit_code, 0);
  const ProcessResult diff = Sim({"diff", first, second});
  EXPECT_EQ(diff.out, "the modules hold the same\n") << diff.err;
}

// Refusals: usage (exit 2) for what the command line gets wrong or the
// board does not have, failure (exit 1) for a section the module does not
// hold; no file is left behind either way.
TEST(DumpErrorsTest, RefusalsSayWhy) {
  TempDir temp;
  const std::string nand = (temp.path() / "nand").string(), emmc = (temp.path() / "emmc").string();
  const std::string vybrid = (temp.path() / "vybrid").string();
  ASSERT_EQ(Sim({"create", nand, "--soc", "imx7"}).exit_code, 0);
  ASSERT_EQ(Sim({"create", emmc, "--soc", "imx6"}).exit_code, 0);
  ASSERT_EQ(Sim({"create", vybrid, "--soc", "vybrid"}).exit_code, 0);
  const std::string out = (temp.path() / "out").string();
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  const Case cases[] = {
      {{nand, "os", out}, 2, "the os section needs --address: no module keeps the image's start address"},
      {{nand, "kernel", out}, 2, "the imx7-nand board keeps no kernel section"},
      {{nand, "spl", out}, 2, "the imx7-nand board keeps no spl section"},
      {{nand, "bootloader", out, "--copy", "3"}, 2, "--copy: 3 is not a copy (1 or 2)"},
      {{nand, "registry", out, "--copy", "2"}, 2, "--copy names a bootloader copy; the registry section has none"},
      {{nand, "configblock", out, "--address", "1"}, 2,
       "--address is the OS image's start; the configblock section takes none"},
      {{emmc, "bootloader", out, "--copy", "2"}, 2, "the imx6-emmc board keeps one bootloader copy"},
      {{vybrid, "bootloader", out, "--copy", "2"}, 2, "the vybrid-nand board keeps one bootloader copy"},
      {{nand, "os", out, "--address", "0x80000000"}, 1, "os: the layout record lists no OS image block"},
      {{emmc, "spl", out}, 1, "spl: the SPL area holds no image vector table"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"dump"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult result = Sim(args);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.err;
    const std::string suffix = c.exit_code == 2 ? " (see 'nimbrel-sim dump --help')\n" : "\n";
    EXPECT_EQ(result.err, "nimbrel-sim: dump: " + c.err + suffix);
    EXPECT_FALSE(fs::exists(out)) << c.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Boards, DumpTest, ::testing::ValuesIn(Boards()),
                         [](const ::testing::TestParamInfo<Board>& info) {
                           std::string name = info.param.name;
                           for (char& c : name) c = c == '-' ? '_' : c;
                           return name;
                         });

}  // namespace
}  // namespace nimbrel::testing
