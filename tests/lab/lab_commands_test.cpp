// The lab's file commands through the built binaries: check on files that
// outside tools and the tool's own backups made, and mksplash -> update ->
// splash compared pixel by pixel with a picture made by ImageMagick.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "lab_tools.h"
#include "test_files.h"

namespace nimbrel::testing {
namespace {

namespace fs = std::filesystem;

// Runs the built nimbrel-sim and nimbrel programs as child processes and judges them by exit code
// and exact output, with no direct calls into their code. Input files are written to a temporary
// folder. Those meant for flashing go under the module's files/USB HD/IMAGES folder, which nimbrel
// is given as \USB HD\IMAGES. The two programs count success differently: these tests expect 0
// from nimbrel-sim but 1 from a nimbrel session that did its work. Order matters within a test,
// since later steps read files or module contents that earlier ones made.
class LabCommandsTest : public ::testing::Test {
 protected:
  // Only joins the name to the folder; nothing is created, so the result can also name a file that
  // must be absent.
  fs::path Path(const std::string& name) const { return temp_.path() / name; }
  // GoogleTest builds a new fixture object for each test, so names such as "module" and "nk.bin"
  // can recur in several tests without meeting.
  TempDir temp_;
};

// One run of check with an explicit section and format. The kind line depends on the file alone,
// while the verdict also depends on the section and format asked for, which is why a file appears
// in several rows.
struct CheckCase {
  const char* name;     // the file under the test folder
  const char* section;  // with its format
  const char* format;
  // That of check: 0 when the file is taken, 1 when it is refused.
  int exit_code;
  const char* kind_line;     // the first line after "FILE: "
  const char* verdict_line;  // the last line
};

TEST_F(LabCommandsTest, CheckJudgesFilesOfOutsideToolsAsTheUpdateDoes) {
  if (!HaveTool("mkimage") || !HaveTool("convert")) GTEST_SKIP() << "mkimage or ImageMagick's convert is missing";
  const std::string dir = temp_.path().string();
  WriteHostFile(Path("payload"), std::string(3000, '\x5A'));
  WriteHostFile(Path("big"), std::string(100000, '\x5A'));  // more than an SPL holds
  WriteHostFile(Path("imx.cfg"), "IMAGE_VERSION 2\nBOOT_FROM sd\n");
  WriteHostFile(Path("nk.bin"), TwoRecordBin());
  const ProcessResult made =
      Shell("cd '" + dir + "' && mkimage -A arm -O u-boot -T firmware -C none -a 0x17800000 -e 0x17800000 -n lab "
            "-d payload u-boot.img >/dev/null && mkimage -n imx.cfg -T imximage -e 0x908000 -d payload u-boot.imx "
            ">/dev/null && mkimage -n imx.cfg -T imximage -e 0x908000 -d big big.imx >/dev/null && convert -size 4x3 xc:red logo.bmp && convert -size 4x3 xc:red logo.png");
  ASSERT_EQ(made.exit_code, 0) << made.err;
  ASSERT_EQ(Sim({"mksplash", Path("logo.png").string(), Path("logo.kss").string()}).exit_code, 0);

  const CheckCase cases[] = {
      {"u-boot.img", "bootloader", "spl", 0, "legacy U-Boot image", "bootloader,spl on imx6-emmc: taken"},
      {"u-boot.img", "spl", "raw", 1, "legacy U-Boot image",
       "spl,raw on imx6-emmc: refused: not an i.MX boot image (IVT header 0x56190527, not 0x402000D1)"},
      {"u-boot.imx", "spl", "raw", 0, "i.MX boot image", "spl,raw on imx6-emmc: taken"},
      {"u-boot.imx", "bootloader", "raw", 1, "i.MX boot image",
       "bootloader,raw on imx6-emmc: refused: no \"KAVOLIN\" mark at the start of the bootloader file"},
      {"big.imx", "spl", "raw", 1, "i.MX boot image", "spl,raw on imx6-emmc: refused: SPL length 105472 above 69632"},
      {"big.imx", "bootloader", "raw", 0, "i.MX boot image", "bootloader,raw on imx7-nand: taken"},
      {"logo.bmp", "splashscreen", "raw", 1, "ordinary bitmap (\"BM\")",
       "splashscreen,raw on imx6-emmc: refused: bitmap signature \"BM\" where \"KV\" is wanted"},
      {"logo.kss", "splashscreen", "raw", 0, "splash bitmap (\"KV\")", "splashscreen,raw on imx6-emmc: taken"},
      {"nk.bin", "os", "bin", 0, "BIN image", "os,bin on imx6-emmc: taken"},
      {"nk.bin", "os", "compressed", 1, "BIN image",
       "os,compressed on imx6-emmc: refused: not a compressed image (marker 0x30303042)"},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " as " + c.section + "," + c.format);
    const std::string file = Path(c.name).string();
    std::vector<std::string> args = {"check", file, "--section", c.section, "--format", c.format};
    if (std::string(c.verdict_line).find(" on imx7-nand") != std::string::npos) {
      args.insert(args.end(), {"--board", "imx7-nand"});
    }
    const ProcessResult run = Sim(args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_EQ(run.out.substr(0, run.out.find('\n')), file + ": " + c.kind_line);
    EXPECT_EQ(LastLine(run.out), c.verdict_line);
  }
  // Without a section: only what the board's sections take, and why the
  // others do not.
  const std::string imx = Path("big.imx").string();
  const ProcessResult big = Sim({"check", imx});
  EXPECT_EQ(big.exit_code, 0);
  EXPECT_EQ(big.out.substr(big.out.find("  not taken")),
            "  not taken by spl,raw: SPL length 105472 above 69632\n"
            "  not taken by bootloader,raw: no \"KAVOLIN\" mark at the start of the bootloader file\n"
            "  taken by: no section as it stands\n");
  const ProcessResult small = Sim({"check", Path("u-boot.imx").string(), "--board", "imx7-nand"});
  EXPECT_EQ(LastLine(small.out), "  taken by on imx7-nand: bootloader,raw");
  // Cut short anywhere in its headers, every kind is still described
  // without a crash, and "taken by" still ends the description.
  for (const char* name : {"u-boot.img", "u-boot.imx", "logo.bmp", "logo.kss", "nk.bin"}) {
    const std::string whole = ReadHostFile(Path(name));
    for (size_t length : {1, 2, 4, 7, 12, 15, 16, 20, 31, 40, 54, 63, 64, 137, 200}) {
      if (length >= whole.size()) continue;
      SCOPED_TRACE(std::string(name) + " cut to " + std::to_string(length) + " bytes");
      WriteHostFile(Path("cut"), whole.substr(0, length));
      const ProcessResult run = Sim({"check", Path("cut").string()});
      EXPECT_TRUE(run.exit_code == 0 || run.exit_code == 1) << run.err;
      EXPECT_EQ(LastLine(run.out).rfind("  taken by: ", 0), 0u) << run.out;
    }
  }
}

TEST_F(LabCommandsTest, CheckDescribesHeadersExactly) {
  // The first record's checksum right (the sum of "abcd"), the second's 0.
  std::string bin = TwoRecordBin();
  bin.replace(23, 4, Le32Bytes('a' + 'b' + 'c' + 'd'));
  WriteHostFile(Path("nk.bin"), bin);
  const std::string file = Path("nk.bin").string();
  const ProcessResult run = Sim({"check", file});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, file + ": BIN image\n"
                            "  image start 0x80000000, length 0x200 (512 bytes)\n"
                            "  end record at file offset 0x33, entry 0x80000000\n"
                            "  warning: record 2 at 0x80000100 has checksum 0x0, the sum of its bytes is 0x344 (the "
                            "tool does not verify it)\n"
                            "  2 records, 1 gaps between them\n"
                            "  records cover 0x80000000 to 0x80000108; the image needs a window of 0x108 bytes "
                            "from its start\n"
                            "  taken by: os,bin\n");
  // Another board: the line names the board whose update took it.
  const ProcessResult other = Sim({"check", file, "--board", "imx7-nand"});
  EXPECT_EQ(other.exit_code, 0) << other.err;
  EXPECT_EQ(LastLine(other.out), "  taken by on imx7-nand: os,bin");
}

// Backups of a module by the tool itself, checked against the sections that
// made them; the file-system image lists its volume's files.
TEST_F(LabCommandsTest, CheckTakesTheToolsOwnBackups) {
  const std::string module = Path("module").string();
  ASSERT_EQ(Sim({"create", module, "--soc", "imx6"}).exit_code, 0);
  WriteHostFile(Path("module") / "files" / "Hard Disk" / "logs" / "boot.txt", "hello\n");
  const ProcessResult backup =
      Nimbrel(module, {"/f", "/s registry,raw,\\USB HD\\IMAGES\\reg.i6r", "/s configblock,raw,\\USB HD\\IMAGES\\cb.cfg",
                       "/s filesystem,raw,\\USB HD\\IMAGES\\fs.i6f"});
  ASSERT_EQ(backup.exit_code, 1) << backup.err;
  const struct {
    const char* name;
    const char* section;
    const char* kind;
  } cases[] = {
      {"reg.i6r", "registry", "registry image"},
      {"cb.cfg", "configblock", "config-block file"},
      {"fs.i6f", "filesystem", "file-system image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = (Path("module") / "files" / "USB HD" / "IMAGES" / c.name).string();
    const ProcessResult run = Sim({"check", file, "--section", c.section, "--format", "raw"});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(run.out.substr(0, run.out.find('\n')), file + ": " + c.kind);
    EXPECT_EQ(LastLine(run.out), std::string(c.section) + ",raw on imx6-emmc: taken");
  }
  const std::string fs_image = (Path("module") / "files" / "USB HD" / "IMAGES" / "fs.i6f").string();
  EXPECT_EQ(Sim({"check", fs_image}).out, fs_image + ": file-system image\n"
                                                     "  version 2, 1 partitions\n"
                                                     "  partition Part00: the rest of the store, volume \\Hard Disk\n"
                                                     "    \\Hard Disk\\logs\\boot.txt: 6 bytes\n"
                                                     "    1 folders, 1 files, 6 bytes\n"
                                                     "  taken by: filesystem,raw\n");
}

// The NAND boards' own backups are named for what they are and taken only
// where a board's update takes them; a refusal gives the update's reason.
TEST_F(LabCommandsTest, CheckNamesNandBackupsAndGivesEveryRefusalItsReason) {
  const std::string module = Path("nand").string();
  ASSERT_EQ(Sim({"create", module, "--soc", "imx7"}).exit_code, 0);
  ASSERT_EQ(Nimbrel(module, {"/s configblock,raw,\\USB HD\\cb.cfg", "/s registry,raw,\\USB HD\\reg.i7r"}).exit_code, 1);
  const std::string config = (Path("nand") / "files" / "USB HD" / "cb.cfg").string();
  const std::string registry = (Path("nand") / "files" / "USB HD" / "reg.i7r").string();
  const size_t registry_bytes = ReadHostFile(registry).size();
  WriteHostFile(Path("logo.png"), std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, '\0'));
  WriteHostFile(Path("huge.bin"), "B000FF\n" + Le32Bytes(0x80000000) + Le32Bytes(0x7F000000));
  WriteHostFile(Path("empty.i6r"), std::string(0x800200, '\0'));
  const struct {
    std::vector<std::string> args;
    int exit_code;
    std::string out;  // after "FILE: "
  } cases[] = {
      {{config, "--board", "imx7-nand"}, 0,
       "NAND config-block file\n"
       "  8208 bytes; the NAND boards write the marker and 8192 bytes (8208)\n"
       "  taken by on imx7-nand: configblock,raw\n"},
      {{config}, 0,
       "NAND config-block file\n"
       "  8208 bytes; the NAND boards write the marker and 8192 bytes (8208)\n"
       "  not taken by configblock,raw: config block file header is not \"KVLIMXCFGBLK1.00\"\n"
       "  taken by: no section as it stands\n"},
      {{registry, "--board", "vybrid-nand"}, 0,
       "NAND registry image\n  " + std::to_string(registry_bytes) +
           " bytes, the registry as the NAND boards' kernel keeps it\n"
           "  taken by on vybrid-nand: registry,raw\n"},
      {{Path("logo.png").string()}, 0,
       "PNG image\n"
       "  a splash screen needs the maker's bitmap: make one with 'nimbrel-sim mksplash FILE OUT.kss'\n"
       "  taken by: no section as it stands\n"},
      {{Path("huge.bin").string(), "--section", "os", "--format", "bin"}, 1,
       "BIN image\n"
       "  image start 0x80000000, length 0x7f000000 (2130706432 bytes)\n"
       "  no end record: the file ends after 0 records\n"
       "  0 records, 0 gaps between them\n"
       "  not taken by os,bin: BIN image length 2130706432 above 134217216, the most the OS area takes\n"
       "  taken by: no section as it stands\n"
       "os,bin on imx6-emmc: refused: BIN image length 2130706432 above 134217216, the most the OS area takes\n"},
      {{Path("empty.i6r").string()}, 0,
       "registry image with no valid copy\n"
       "  0x800200 bytes, the size of a registry backup\n"
       "  no valid copy: its first word 0x0 is no registry marker, so the module would load no registry from it\n"
       "  taken by: registry,raw\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args = {"check"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult run = Sim(args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_EQ(run.out, c.args[0] + ": " + c.out);
  }
}

// A registry backup of a module whose copies are both invalid holds no
// registry: check says so, and names a backup of a saved registry plainly.
TEST_F(LabCommandsTest, CheckSaysARegistryBackupHoldsNoValidCopy) {
  const std::string module = Path("module").string();
  ASSERT_EQ(Sim({"create", module, "--soc", "imx6"}).exit_code, 0);
  ASSERT_EQ(Nimbrel(module, {"/s registry,raw,\\USB HD\\empty.i6r"}).exit_code, 1);
  ASSERT_EQ(Nimbrel(module, {"/f", "/s registry,raw,\\USB HD\\saved.i6r"}).exit_code, 1);
  const fs::path usb = Path("module") / "files" / "USB HD";
  const ProcessResult check_empty = Sim({"check", (usb / "empty.i6r").string()});
  EXPECT_EQ(check_empty.out.substr(0, check_empty.out.find('\n')),
            (usb / "empty.i6r").string() + ": registry image with no valid copy");
  const ProcessResult check_saved = Sim({"check", (usb / "saved.i6r").string()});
  EXPECT_EQ(check_saved.out, (usb / "saved.i6r").string() + ": registry image\n"
                             "  0x800200 bytes, the size of a registry backup\n"
                             "  taken by: registry,raw\n");
}

// Exit code 2 marks a call that could not be judged, apart from 1 for a refused file. The file "f"
// exists so that the middle calls fail for their arguments: a section without a format, an unknown
// board, an unknown option.
TEST_F(LabCommandsTest, CheckRefusesBadUsage) {
  WriteHostFile(Path("f"), "x");
  const std::vector<std::vector<std::string>> calls = {
      {"check"},
      {"check", Path("f").string(), "--section", "os"},
      {"check", Path("f").string(), "--board", "imx9"},
      {"check", Path("f").string(), "--frobnicate"},
      {"check", Path("missing").string()},
  };
  for (const auto& call : calls) EXPECT_EQ(Sim(call).exit_code, 2) << call.back();
}

// verify after an update: equal; the same image with one byte changed, and
// a fresh module: the first difference, named.
TEST_F(LabCommandsTest, VerifyComparesEveryRecordAndTheDescriptor) {
  const std::string module = Path("module").string();
  ASSERT_EQ(Sim({"create", module, "--soc", "imx6"}).exit_code, 0);
  const std::string bin = TwoRecordBin();
  WriteHostFile(Path("module") / "files" / "USB HD" / "IMAGES" / "nk.bin", bin);
  WriteHostFile(Path("nk.bin"), bin);
  // A separate copy, because the unchanged image is the one flashed and the changed one is only
  // compared.
  std::string changed = bin;
  // The offset skips the 15-byte file header, the first record's 12-byte header and 4 data bytes,
  // and the second record's header. That is byte 46, 'h' or 0x68, which becomes 0x69.
  changed[15 + 12 + 4 + 12 + 3] ^= 1;  // the fourth byte of the second record
  WriteHostFile(Path("changed.bin"), changed);
  // Has to run before the update, while the module is still blank; the file's first byte is 'a',
  // 0x61.
  const std::string fresh = Sim({"verify", module, "os", Path("nk.bin").string()}).out;
  EXPECT_EQ(fresh, "differs: record 1 at 0x80000000: byte 0 (user area offset 0x14c0000) is 0x0, the file has 0x61\n");
  const ProcessResult update = RunProcess({NIMBREL_BINARY, "--module", module, "--ui", "text",
                                           "/u os,bin,\\USB HD\\IMAGES\\nk.bin"});
  ASSERT_EQ(update.exit_code, 1) << update.err;
  const ProcessResult same = Sim({"verify", module, "os", Path("nk.bin").string()});
  EXPECT_EQ(same.exit_code, 0);
  EXPECT_EQ(same.out, "  record 1 at 0x80000000: 4 bytes equal\n  record 2 at 0x80000100: 8 bytes equal\n"
                      "  descriptor: 512 bytes equal\nthe os section holds " + Path("nk.bin").string() + "\n");
  const ProcessResult other = Sim({"verify", module, "os", Path("changed.bin").string(), "--json"});
  EXPECT_EQ(other.exit_code, 1);
  // The offset is the image's place 0x14c0000 plus 0x100 for the second record plus byte 3. Record
  // 1 is equal and so is not mentioned.
  EXPECT_EQ(other.out, "{\"section\":\"os\",\"equal\":false,\"difference\":\"record 2 at 0x80000100: byte 3 "
                       "(user area offset 0x14c0103) is 0x68, the file has 0x69\"}\n");
  EXPECT_EQ(Sim({"verify", module, "staticcfgblock", Path("nk.bin").string()}).exit_code, 2);
  EXPECT_EQ(Sim({"verify", Path("nowhere").string(), "os", Path("nk.bin").string()}).exit_code, 2);
}

// RGB565 of an 8-bit colour, rounded to the nearest level, and back to 8
// bits with the top bits repeated, as the renderer draws it.
std::string Through565(uint8_t r, uint8_t g, uint8_t b) {
  // Adding 127, about half of 255, before dividing rounds to the nearest level. For the colour
  // 130, 70, 10 the levels are 16, 17 and 1.
  const unsigned r5 = (r * 31 + 127) / 255, g6 = (g * 63 + 127) / 255, b5 = (b * 31 + 127) / 255;
  // Repeating the top bits maps level 31 to 255 and 0 to 0, so pure colours come back unchanged,
  // while 130, 70, 10 returns as 132, 69, 8. The casts are needed because braces do not allow
  // narrowing to char.
  return {static_cast<char>(r5 << 3 | r5 >> 2), static_cast<char>(g6 << 2 | g6 >> 4),
          static_cast<char>(b5 << 3 | b5 >> 2)};
}

// A picture whose top row differs from its bottom row, made by ImageMagick
// as PNG and as BMP (bottom-up rows), flashed and rendered back.
TEST_F(LabCommandsTest, MksplashUpdateSplashRoundTripsThePicture) {
  if (!HaveTool("convert")) GTEST_SKIP() << "ImageMagick's convert is missing";
  // Five pixels are pure colours that survive RGB565 exactly; the last one does not, so it shows
  // the rounding. Rows and columns all differ, so a flipped or mirrored picture cannot match.
  const uint8_t rgb[2][3][3] = {{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}}, {{255, 255, 255}, {0, 0, 0}, {130, 70, 10}}};
  std::string raw, expected;
  for (const auto& row : rgb) {
    for (const auto& p : row) {
      raw.append({static_cast<char>(p[0]), static_cast<char>(p[1]), static_cast<char>(p[2])});
      expected += Through565(p[0], p[1], p[2]);
    }
  }
  WriteHostFile(Path("picture.rgb"), raw);
  const std::string module = Path("module").string();
  ASSERT_EQ(Sim({"create", module, "--soc", "imx6"}).exit_code, 0);
  const fs::path images = Path("module") / "files" / "USB HD" / "IMAGES";
  // Both inputs must give the same expected pixels although their rows are stored in opposite
  // order.
  for (const char* input : {"picture.png", "picture.bmp"}) {
    SCOPED_TRACE(input);
    const std::string in = Path(input).string();
    // Raw RGB data has no header, so convert must be told the size and depth.
    ASSERT_EQ(Shell("convert -size 3x2 -depth 8 rgb:'" + Path("picture.rgb").string() + "' '" + in + "'").exit_code, 0);
    const ProcessResult made = Sim({"mksplash", in, (images / "logo.kss").string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    EXPECT_EQ(made.out, "3 x 2 splash bitmap written to " + (images / "logo.kss").string() + "\n");
    const std::string kss = ReadHostFile(images / "logo.kss");
    // 138 bytes of headers, then 3 x 2 pixels of 2 bytes each. Rows of 6 bytes are not padded to 8
    // as in an ordinary bitmap.
    ASSERT_EQ(kss.size(), 138u + 12u);
    EXPECT_EQ(kss.substr(0, 2), "KV");
    // The first stored pixel is the top-left one: full red.
    EXPECT_EQ(kss.substr(138, 2), std::string("\x00\xF8", 2));
    const ProcessResult update = RunProcess({NIMBREL_BINARY, "--module", module, "--ui", "text",
                                             "/u splashscreen,raw,\\USB HD\\IMAGES\\logo.kss"});
    ASSERT_EQ(update.exit_code, 1) << update.err;
    const std::string png = Path("rendered.png").string();
    ASSERT_EQ(Sim({"splash", module, png}).exit_code, 0);
    // Turns the PNG back into bare RGB bytes, so that pixels are compared and not the PNG's
    // encoding.
    const ProcessResult pixels = Shell("convert '" + png + "' -depth 8 rgb:-");
    ASSERT_EQ(pixels.exit_code, 0) << pixels.err;
    EXPECT_EQ(pixels.out, expected);
  }
}

// Every board that keeps a splash screen renders it: the eMMC area of the
// i.MX7 eMMC board, the splash list's blocks on the NAND boards (the Vybrid
// stores the file's bytes, so it gets the block itself).
TEST_F(LabCommandsTest, SplashRendersTheStoredScreenOnEveryBoard) {
  if (!HaveTool("convert")) GTEST_SKIP() << "ImageMagick's convert is missing";
  const std::string pixels = std::string("\x00\xF8\xE0\x07\x1F\x00", 6);  // red, green, blue
  std::string bitmap = "KV" + std::string(8, '\0') + Le32Bytes(138) + Le32Bytes(124) + Le32Bytes(3) + Le32Bytes(1);
  bitmap += std::string("\x01\x00\x10\x00", 4) + Le32Bytes(3) + std::string(124 - 20, '\0') + pixels;
  const std::string block = "ECEC" + Le32Bytes(3) + Le32Bytes(1) + pixels;
  const struct {
    std::vector<std::string> create;
    const char* file;
    std::string content;
  } boards[] = {
      {{"--soc", "imx7", "--storage", "emmc"}, "logo.kss", bitmap},
      {{"--soc", "imx7"}, "logo.kss", bitmap},
      {{"--soc", "vybrid"}, "logo.dat", block},
  };
  for (const auto& b : boards) {
    SCOPED_TRACE(b.create.back());
    const std::string module = Path("m-" + b.create.back()).string();
    std::vector<std::string> create = {"create", module};
    create.insert(create.end(), b.create.begin(), b.create.end());
    ASSERT_EQ(Sim(create).exit_code, 0);
    WriteHostFile(fs::path(module) / "files" / "USB HD" / b.file, b.content);
    const ProcessResult update = Nimbrel(module, {std::string("/u splashscreen,raw,\\USB HD\\") + b.file});
    ASSERT_EQ(update.exit_code, 1) << update.err;
    const std::string png = Path("rendered.png").string();
    const ProcessResult render = Sim({"splash", module, png});
    ASSERT_EQ(render.exit_code, 0) << render.err;
    EXPECT_EQ(render.out, "3 x 1 splash screen written to " + png + "\n");
    EXPECT_EQ(Shell("convert '" + png + "' -depth 8 rgb:-").out, std::string("\xFF\x00\x00\x00\xFF\x00\x00\x00\xFF", 9));
  }
  const std::string fresh = Path("m-fresh").string();
  ASSERT_EQ(Sim({"create", fresh, "--soc", "vybrid"}).exit_code, 0);
  const ProcessResult none = Sim({"splash", fresh, Path("none.png").string()});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, "nimbrel-sim: splash: the layout record lists no splash block\n");
}

// Unusable input gives exit code 1 and a wrong call gives 2. The messages are compared whole, so a
// change of wording must be made here too.
TEST_F(LabCommandsTest, MksplashRefusesWhatItCannotMake) {
  WriteHostFile(Path("text.txt"), "not a picture");
  WriteHostFile(Path("short.bmp"), "BM\x10");
  const struct {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  } cases[] = {
      {{"mksplash", Path("text.txt").string(), Path("o.kss").string()}, 1,
       "nimbrel-sim: mksplash: " + Path("text.txt").string() + " is neither a PNG nor a bitmap (\"BM\")\n"},
      {{"mksplash", Path("short.bmp").string(), Path("o.kss").string()}, 1,
       "nimbrel-sim: mksplash: " + Path("short.bmp").string() + ": the bitmap ends inside its headers\n"},
      {{"mksplash", Path("text.txt").string()}, 2,
       "nimbrel-sim: mksplash: expected IN OUT.kss (see 'nimbrel-sim mksplash --help')\n"},
  };
  for (const auto& c : cases) {
    const ProcessResult run = Sim(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.err, c.err);
  }
  // The first two calls name this output, and a refusal must not leave even an empty or partial
  // file there.
  EXPECT_FALSE(fs::exists(Path("o.kss")));
}

}  // namespace
}  // namespace nimbrel::testing
