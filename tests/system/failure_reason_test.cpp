// The line the host prints after a failed command, through the built
// binary on an i.MX6 module: for each refusal, the exact reason, on stderr
// after the tool's own texts and at the end of the module's debug log.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "run_process.h"
#include "sim/module.h"
#include "sim/module_config.h"
#include "test_files.h"

namespace nimbrel {
namespace {

using testing::ProcessResult;
using testing::RunProcess;
using testing::TempDir;

// The cast to char keeps the low byte of each shifted value, so the order does not depend on the
// host: Le32(0x80001000) gives 00 10 00 80. NUL bytes are ordinary content here, which is why the
// string is built by size and not from a literal.
std::string Le32(uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

// The same shift as Le32 with the byte index turned round, so the high byte comes first: Be32(100)
// gives 00 00 00 64. Legacy uses it for its size field alone.
std::string Be32(uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (8 * (3 - i)));
  return bytes;
}

// One record as a test states it. The length written to the file comes from data.size() in Bin, so
// a record whose length disagrees with its bytes has to be made by cutting the finished image.
struct BinRecord {
  uint32_t address;
  std::string data;
};

// A BIN image: sync bytes, start and length, records (checksum 1 so that a
// record at address 0 is not taken for the end), and the end record.
std::string Bin(uint32_t start, uint32_t length, const std::vector<BinRecord>& records, bool end = true) {
  // The seven sync bytes and the two words make the 15-byte header. The length is written as given
  // and is not worked out from the records, so a test can claim 0 or a size over the limit while
  // holding only a few bytes of data.
  std::string bytes = "B000FF\n" + Le32(start) + Le32(length);
  for (const BinRecord& record : records) {
    // Each record is a 12-byte head (address, length, checksum) followed at once by its data, with
    // no padding. Tests that cut an image at a chosen byte count on these sizes.
    bytes += Le32(record.address) + Le32(static_cast<uint32_t>(record.data.size())) + Le32(1) + record.data;
  }
  // Address 0 marks the end; the second word then holds 0x80001000 where a data record has its
  // length. With `end` false the image stops after its last data record, which is the input for
  // the missing-end reason.
  if (end) bytes += Le32(0) + Le32(0x80001000) + Le32(0);
  return bytes;
}

// An i.MX boot image: the IVT at offset 0 with its boot data record right
// behind it (IVT taken at 0x907400), whose length counts from 0x400 bytes
// before the IVT.
std::string Spl(uint32_t imageLength, size_t fileBytes, uint32_t bootData = 0x907400 + 32) {
  // The parts add up to 4 + 12 + 4 + 12 = 32 bytes, with the pointer to the boot data at offset
  // 16. The default pointer is therefore 0x907400 + 32 = 0x907420, the place where the next line
  // puts the boot data. Any part that changes size here moves that record away from its pointer.
  std::string bytes = Le32(0x402000D1) + std::string(12, '\0') + Le32(bootData) + std::string(12, '\0');
  // 0x907000 is 0x400 below the address taken for the IVT, so the SPL proper is imageLength -
  // 0x400 bytes long: a length of 0x2400 means 8192 bytes of SPL.
  bytes += Le32(0x907000) + Le32(imageLength);
  // The file size is set apart from the length in the header, so a file can be shorter than it
  // claims. resize pads with zeros but also cuts, so fileBytes must be at least 40 to keep the
  // boot data whole.
  bytes.resize(fileBytes, '\0');
  return bytes;
}

// Builds the header with its two fields in different byte orders: the magic goes out
// little-endian, so 0x56190527 becomes the bytes 27 05 19 56 that the reason text quotes, while
// the data size at offset 12 is big-endian.
std::string Legacy(uint32_t magic, uint32_t dataBytes, size_t fileBytes) {
  std::string bytes = Le32(magic) + std::string(8, '\0') + Be32(dataBytes);
  // fileBytes covers header and data together: 80 is the 64-byte header plus 16 bytes. It is
  // independent of dataBytes, so the two can be made to disagree.
  bytes.resize(fileBytes, '\0');
  return bytes;
}

// A bitmap file: signature, the pixel offset at 10, a 124-byte header from
// 14 with width, height, bits per pixel and compression.
std::string Bitmap(const std::string& signature, uint32_t offset, uint32_t width, uint32_t height, uint16_t bpp) {
  // A signature of two characters is needed for the layout to hold: 2 + 8 puts the offset at byte
  // 10 and ends this part at byte 14, where the header starts.
  std::string bytes = signature + std::string(8, '\0') + Le32(offset);
  // 14 + 124 = 138 is where the pixels really begin, and the pixel offset a valid file must state.
  // The `offset` argument changes only the field, not where the pixels lie.
  std::string header(124, '\0');
  header.replace(0, 4, Le32(124));
  header.replace(4, 4, Le32(width));
  header.replace(8, 4, Le32(height));
  // Only the low byte of the field is written, and the high byte stays zero. That is enough for
  // the 16 and 24 used here; a depth above 255 would be cut.
  header[14] = static_cast<char>(bpp);
  // Compression 3 stands for bit fields. It is the same for each bitmap, so the case with 24 bits
  // per pixel is wrong in its depth alone.
  header.replace(16, 4, Le32(3));
  // The 64 bytes of pixels cover 4 x 4 at 16 bits (32 bytes) but not 64 x 64 (8192 bytes), which
  // is what makes the larger bitmap end early.
  return bytes + header + std::string(64, '\0');
}

// Writes a 16-byte header and then zeros. The two lengths are only claimed in the header;
// payloadBytes alone sets the file size, so Compressed(marker, 8, 0, 4) is a file of 20 bytes
// whose header gives 24.
std::string Compressed(uint32_t marker, uint32_t imageLength, uint32_t splashLength, size_t payloadBytes) {
  return Le32(marker) + Le32(0) + Le32(imageLength) + Le32(splashLength) + std::string(payloadBytes, '\0');
}

// What Check needs for one run. The bytes in `file` go to \USB HD\f.img whatever the command
// names, so a case that needs its file read must name that path.
struct Case {
  std::string command;  // as typed; its file, when it has one, is \USB HD\f.img
  std::string file;     // the file's bytes; none is written when empty
  std::string reason;   // the line's end after "failed: "
};

// 68 x 1024 bytes. The test goes one byte over it, and the expected reasons spell the numbers out
// as text, so a change here must be made in those strings too.
constexpr uint32_t kMaxSpl = 69632;

// Holds the module directory that the commands run on. SetUp makes an i.MX6 module, and a test for
// another board calls UseModule, which points module_ at a new directory for the runs that follow.
// Each command runs in its own process, so whatever passes from one run to the next does so
// through that directory.
class FailureReasonLine : public ::testing::Test {
 protected:
  void SetUp() override { UseModule(sim::SocKind::kImx6); }
  // The directory takes the name of the SoC, so two modules of one SoC in the same test need the
  // overload below with names of their own.
  void UseModule(sim::SocKind soc) { UseModule(sim::PresetConfig(soc), sim::SocKindName(soc)); }
  void UseModule(const sim::ModuleConfig& config, const std::string& name) {
    // module_ changes before the module is made, and an ASSERT in a helper leaves only the helper.
    // If Create fails, the test body goes on with a path that holds no usable module, so the first
    // failure printed is the one to read.
    module_ = temp_.path() / name;
    std::string error;
    ASSERT_TRUE(sim::Module::Create(module_, config, &error)) << error;
  }
  // Runs one command on the current module and compares the end of stderr and of debug.log with
  // the one expected line. The command must be given exactly as typed, since the line repeats it
  // before the reason.
  void Check(const Case& c) {
    SCOPED_TRACE(c.command);
    const std::filesystem::path file = module_ / "files" / "USB HD" / "f.img";
    // The file of the case before must go first: an empty `file` means that none exists, and a
    // leftover would turn "the file does not exist" into a complaint about its contents, or make a
    // save ask about overwriting. Removing a file that is not there is no error.
    std::filesystem::remove(file);
    if (!c.file.empty()) testing::WriteHostFile(file, c.file);
    // The command is one element of the argument list, so the blank in "USB HD" stays inside it.
    ProcessResult run = RunProcess({NIMBREL_BINARY, "--module", module_.string(), "--ui", "text", c.command});
    // A refused command is expected to exit with 0, whereas the `/fu` run in
    // ReasonsSayWhatToDoNext is expected to exit with 1. Do not read 0 as success here.
    EXPECT_EQ(run.exit_code, 0);
    const std::string line = "nimbrel: " + c.command + " failed: " + c.reason + "\n";
    // The size check has to stop the helper: with a shorter text the unsigned subtraction below
    // would wrap round and substr would throw, hiding the text that was really printed.
    ASSERT_GE(run.err.size(), line.size()) << run.err;
    // Only the tail is compared because the tool's own texts come before it. The line ends in a
    // newline, so this also proves that nothing is printed after the reason.
    EXPECT_EQ(run.err.substr(run.err.size() - line.size()), line) << run.err;
    const std::string log = testing::ReadHostFile(module_ / "debug.log");
    ASSERT_GE(log.size(), line.size()) << log;
    // Comparing the tail also keeps the check independent of what earlier runs on the same module
    // left in the log.
    EXPECT_EQ(log.substr(log.size() - line.size()), line) << log;
  }
  TempDir temp_;
  std::filesystem::path module_;
};

// The path is in lower case because the reason quotes the parsed argument, while the start of the
// line repeats the command as typed. It is a char array, so it must be wrapped in std::string
// before a literal can be added to it.
const char kOsBin[] = "section os, format bin, file \\usb hd\\f.img: ";

// These refusals rest on the argument, the section, the format or the file's presence, not on its
// contents. Where the argument cannot be split into its three parts, the reason comes without the
// "section, format, file" prefix.
TEST_F(FailureReasonLine, CommandsTheFrontEndOrTheBackEndRefuse) {
  // Ten bytes that are no valid image of any kind. The reasons expected with them name the section
  // or the format, which shows that those are judged before the contents.
  const std::string any = "0123456789";
  const Case cases[] = {
      {"/u os,bin,\\USB HD\\IMAGES\\nk.bin", "",
       "section os, format bin, file \\usb hd\\images\\nk.bin: the file does not exist"},
      {"/s os,bin,\\USB HD\\f.img", "", "section os, format bin, file \\usb hd\\f.img: the section os has no backup"},
      {"/su registry,bin,\\USB HD\\f.img", "",
       "section registry, format bin, file \\usb hd\\f.img: the backup of registry takes format raw, not bin"},
      {"/u os,zip,\\USB HD\\f.img", any,
       "section os, format zip, file \\usb hd\\f.img: no format zip on i.MX6 (raw, compressed, bin, spl); section os "
       "takes compressed, bin"},
      {"/u kernel,bin,\\USB HD\\f.img", any, "section kernel, format bin, file \\usb hd\\f.img: no section kernel on i.MX6"},
      {"/u os,raw,\\USB HD\\f.img", any, "section os, format raw, file \\usb hd\\f.img: os takes format bin or compressed"},
      {"/u bootloader,bin,\\USB HD\\f.img", any,
       "section bootloader, format bin, file \\usb hd\\f.img: bootloader takes format raw or spl"},
      {"/u splashscreen,bin,\\USB HD\\f.img", any,
       "section splashscreen, format bin, file \\usb hd\\f.img: the splash screen takes format raw only"},
      {"/u registry,bin,\\USB HD\\f.img", any,
       "section registry, format bin, file \\usb hd\\f.img: the registry takes format raw only"},
      {"/u os", "", "the argument is not SECTION,FORMAT,FILE"},
      {"/s configblock,raw,\\USB HD\\f.img", "keep me",
       "section configblock, format raw, file \\usb hd\\f.img: the file exists and the question to overwrite it was "
       "answered No (/su overwrites without asking)"},
      {"/u os,bin,\\FlashDisk\\..\\..\\x", "",
       "section os, format bin, file \\flashdisk\\..\\..\\x: the file may not be opened (access denied)"},
  };
  for (const Case& c : cases) Check(c);
}

// Where a reason alone would leave the user guessing, it says what was
// wrong and what to do next, after the refusal's own words.
TEST_F(FailureReasonLine, ReasonsSayWhatToDoNext) {
  // The folder that the file-system backup cases fill with links. It is emptied and made again
  // before each case.
  const std::filesystem::path volume = module_ / "files" / "Hard Disk";
  std::filesystem::create_directories(volume);
  // This path is only named and is not created, so the last run of the test meets a module
  // directory that does not exist.
  const std::filesystem::path missing = temp_.path() / "nonexist";
  // Carries the whole expected line instead of a reason, because the command in it is not always
  // the one typed: with forward slashes the tool ends the first command at "/u os,bin," and takes
  // the rest as new ones. Check, which builds the line from the typed command, would not fit.
  struct Guided {
    std::string command;
    // A case that gives nullptr leaves this empty, and calling an empty std::function throws, so
    // the loop tests it first.
    std::function<void()> setup;  // what the module holds for this case
    std::string last_line;
  };
  // Shared by the cases that differ only in what their setup puts on the module, so the same
  // command has to give a different reason each time.
  const std::string backup = "/su filesystem,raw,\\USB HD\\fs.i6f";
  const std::string backup_failed =
      "nimbrel: " + backup + " failed: section filesystem, format raw, file \\usb hd\\fs.i6f: ";
  // Blanks beside the commas stay in the parsed parts: "/u os, bin, ..." has the format " bin", so
  // the expected text shows two blanks in "format  bin". The lambdas capture by reference and run
  // later, in the loop, so the folder they use is the freshly made one.
  const Guided cases[] = {
      {"/u os,bin,/USB HD/IMAGES/nk.bin", nullptr,
       "nimbrel: /u os,bin, failed: the argument is not SECTION,FORMAT,FILE: nothing follows its last comma (a / "
       "starts a new command, so module paths use backslashes: \\USB HD\\IMAGES\\nk.bin)"},
      {"/u os,bin,USB HD\\IMAGES\\nk.bin", nullptr,
       "nimbrel: /u os,bin,USB HD\\IMAGES\\nk.bin failed: section os, format bin, file usb hd\\images\\nk.bin: the "
       "file cannot be opened (error 123): the name is not a valid module path: it does not start with \\ (as "
       "\\USB HD\\IMAGES\\nk.bin)"},
      {"/u os,bin,\\USB HD\\nk?.bin", nullptr,
       "nimbrel: /u os,bin,\\USB HD\\nk?.bin failed: section os, format bin, file \\usb hd\\nk?.bin: the file cannot "
       "be opened (error 123): the name is not a valid module path: its names may not hold / : * ? \" < > or |"},
      {"/su registry,raw,\\USB HD\\BACKUPS\\reg.i6r", nullptr,
       "nimbrel: /su registry,raw,\\USB HD\\BACKUPS\\reg.i6r failed: section registry, format raw, file "
       "\\usb hd\\backups\\reg.i6r: no temporary file can be made beside the file (error 3): the folder "
       "\\usb hd\\backups does not exist"},
      {"/u os, bin, \\USB HD\\IMAGES\\nk.bin", nullptr,
       "nimbrel: /u os, bin, \\USB HD\\IMAGES\\nk.bin failed: section os, format  bin, file  "
       "\\usb hd\\images\\nk.bin: no format  bin on i.MX6 (raw, compressed, bin, spl); section os takes compressed, "
       "bin; the format \" bin\" holds a blank: write SECTION,FORMAT,FILE with no blanks beside the commas"},
      {backup, [&] { std::filesystem::create_directory_symlink("/etc", volume / "etc"); },
       backup_failed + "\\Hard Disk\\etc cannot be reached: it is a symbolic link to /etc, which leads out of the "
                       "module's files"},
      {backup, [&] { std::filesystem::create_symlink("gone.txt", volume / "old"); },
       backup_failed + "\\Hard Disk\\old cannot be reached: it is a symbolic link to gone.txt, where nothing is"},
      {backup,
       [&] {
         // The registry as a module without the eMMC's storage profile keeps it.
         ASSERT_EQ(RunProcess({NIMBREL_BINARY, "--module", module_.string(), "--ui", "text", "-q", "/fu"}).exit_code, 1);
         // Read after the `/fu` run above has ended, so the text filtered here is the registry as
         // that run left it.
         std::istringstream registry(testing::ReadHostFile(module_ / "registry.txt"));
         std::string kept;
         bool in_profile = false;
         for (std::string line; std::getline(registry, line);) {
           // Each key header sets the flag afresh, so dropping stops at the next header that does
           // not contain the profile's path. A subkey repeats the path in its own header and is
           // dropped as well.
           if (!line.empty() && line[0] == '[') in_profile = line.find("Profiles\\BootMMC") != std::string::npos;
           // The flag is set before this test, so the header goes together with its values.
           // getline removes the newline, which is put back here.
           if (!in_profile) kept += line + "\n";
         }
         testing::WriteHostFile(module_ / "registry.txt", kept);
       },
       backup_failed + "the registry has no storage profile HKLM\\System\\StorageManager\\Profiles\\BootMMC (its "
                       "Folder names the volume)"},
  };
  for (const Guided& c : cases) {
    SCOPED_TRACE(c.command);
    // Links from the case before must not be met by the next one. remove_all deletes a symbolic
    // link itself and does not follow it, so the target of the /etc link is left alone.
    std::filesystem::remove_all(volume);
    std::filesystem::create_directories(volume);
    if (c.setup) c.setup();
    ProcessResult run = RunProcess({NIMBREL_BINARY, "--module", module_.string(), "--ui", "text", c.command});
    EXPECT_EQ(run.exit_code, 0);
    const std::string line = c.last_line + "\n";
    // The same guard as in Check: substr must not be reached with a text shorter than the line.
    ASSERT_GE(run.err.size(), line.size()) << run.err;
    EXPECT_EQ(run.err.substr(run.err.size() - line.size()), line) << run.err;
  }
  // Without a module directory there is no debug log to read, so only stderr is compared.
  ProcessResult no_module = RunProcess({NIMBREL_BINARY, "--module", missing.string(), "/f"});
  EXPECT_EQ(no_module.exit_code, 0);
  // The whole of stderr is compared here, not its tail, so any other text printed before or after
  // this message fails the test.
  EXPECT_EQ(no_module.err, "nimbrel: " + missing.string() + ": no such module directory (make one with nimbrel-sim create " +
                               missing.string() + " --soc imx6|imx7|vybrid)\n");
}

// Each image breaks one rule of the format, and the expected reason gives the value that broke it,
// so a changed limit or message shows up here as text.
TEST_F(FailureReasonLine, BinImageChecks) {
  // The lowest address of the OS area. A record at start - 16 is therefore at 0x7FFFFFF0, just
  // below it.
  const uint32_t start = 0x80000000;
  // The limit 134217216 is 128 MiB less 512 bytes, and 0x7FFFE01 is one above it. The last image
  // is cut to 15 + 12 + 2 = 29 bytes: header, record head and two of the four data bytes. In
  // "MZ\x90 not" the blank ends the hex escape, which would otherwise take in any hex digits that
  // followed.
  const Case cases[] = {
      {"/u os,bin,\\USB HD\\f.img", "MZ\x90 not a bin image at all",
       std::string(kOsBin) + "not a BIN image (it does not start with \"B000FF\")"},
      {"/u os,bin,\\USB HD\\f.img", "B000FF\n", std::string(kOsBin) + "not a BIN image (shorter than its 15-byte header)"},
      {"/u os,bin,\\USB HD\\f.img", Bin(start, 0, {{start, "data"}}), std::string(kOsBin) + "BIN image length 0"},
      {"/u os,bin,\\USB HD\\f.img", Bin(start, 0x7FFFE01, {{start, "data"}}),
       std::string(kOsBin) + "BIN image length 134217217 above 134217216, the most the OS area takes"},
      {"/u os,bin,\\USB HD\\f.img", Bin(start, 16, {{start - 16, "data"}}),
       std::string(kOsBin) + "BIN record at 0x7FFFFFF0 outside the OS area (below 0x80000000)"},
      {"/u os,bin,\\USB HD\\f.img", Bin(start, 16, {{start + 0x8000000, "data"}}),
       std::string(kOsBin) + "BIN record outside the OS area (it ends past its 134217216 bytes)"},
      {"/u os,bin,\\USB HD\\f.img", Bin(start, 16, {{start, "data"}}, false),
       std::string(kOsBin) + "BIN image without an end record"},
      {"/u os,bin,\\USB HD\\f.img", Bin(start, 16, {{start, "data"}}, false).substr(0, 15 + 12 + 2),
       std::string(kOsBin) + "BIN record at 0x80000000 runs past the end of the file"},
  };
  for (const Case& c : cases) Check(c);
}

TEST_F(FailureReasonLine, BootAreaChecks) {
  const std::string spl = "section spl, format raw, file \\usb hd\\f.img: ";
  // The data size excludes the 64-byte header and the reasons include it: 0x80000 becomes 524352,
  // above the region's 524288, and 100 becomes 164, more than the 80 bytes in the file.
  const std::string legacy = "section bootloader, format spl, file \\usb hd\\f.img: ";
  const std::string raw = "section bootloader, format raw, file \\usb hd\\f.img: ";
  // For the SPL images the reason counts from the IVT, 1024 bytes less than the header's length:
  // 0x400 leaves nothing, and 0x2400 gives 8192, more than the file's 4096. The pointer 0x900000
  // lies below 0x907400, so no offset in the file matches it. The text "U-Bo" read as a
  // little-endian word is 0x6F422D55.
  const Case cases[] = {
      {"/u spl,raw,\\USB HD\\f.img", "U-Boot image, not an IVT",
       spl + "not an i.MX boot image (IVT header 0x6F422D55, not 0x402000D1)"},
      {"/u spl,raw,\\USB HD\\f.img", Spl(0x400 + kMaxSpl + 1, 0x400 + kMaxSpl + 1), spl + "SPL length 69633 above 69632"},
      {"/u spl,raw,\\USB HD\\f.img", Spl(0x400, 0x1000), spl + "SPL image length 1024 leaves no SPL (at most the 1024 bytes before the IVT)"},
      {"/u spl,raw,\\USB HD\\f.img", Spl(0x400 + 0x2000, 0x1000), spl + "SPL file of 4096 bytes, shorter than its SPL length 8192"},
      {"/u spl,raw,\\USB HD\\f.img", Spl(0x2000, 0x1000, 0x900000),
       spl + "boot data at 0x00900000 lies outside the file (IVT taken at 0x00907400)"},
      {"/u bootloader,spl,\\USB HD\\f.img", Legacy(0x12345678, 16, 80),
       legacy + "not a legacy boot image (magic 78 56 34 12, not 27 05 19 56)"},
      {"/u bootloader,spl,\\USB HD\\f.img", Legacy(0x56190527, 0, 80), legacy + "legacy boot image data size 0"},
      {"/u bootloader,spl,\\USB HD\\f.img", Legacy(0x56190527, 0x80000, 80),
       legacy + "legacy boot image of 524352 bytes above 524288, the most its region takes"},
      {"/u bootloader,spl,\\USB HD\\f.img", Legacy(0x56190527, 100, 80),
       legacy + "legacy boot image file of 80 bytes, shorter than the 164 its header gives"},
      {"/u bootloader,spl,\\USB HD\\f.img", "short", legacy + "not a legacy boot image (shorter than its 64-byte header)"},
      {"/u bootloader,raw,\\USB HD\\f.img", std::string(4096, 'U'),
       raw + "no \"KAVOLIN\" mark at the start of the bootloader file"},
      {"/u bootloader,raw,\\USB HD\\f.img", "KAVOLIN" + std::string(3000, '\0'),
       raw + "bootloader file of 3007 bytes ends before its image at byte 3584"},
  };
  for (const Case& c : cases) Check(c);
}

// Goes through the remaining i.MX6 file kinds, mostly one fault a file. Where a file has several,
// the expected reason fixes the order of the checks: the "BM" bitmap also has a wrong pixel
// offset, yet the signature is what gets named.
TEST_F(FailureReasonLine, CompressedSplashConfigRegistryAndFileSystemChecks) {
  const std::string compressed = "section os, format compressed, file \\usb hd\\f.img: ";
  const std::string splash = "section splashscreen, format raw, file \\usb hd\\f.img: ";
  const std::string config = "section configblock, format raw, file \\usb hd\\f.img: ";
  const std::string fs = "section filesystem, format raw, file \\usb hd\\f.img: ";
  // The bytes "HORW" as a little-endian word. The four-byte file "HORW" thus has the right marker
  // and is refused for its length alone.
  const uint32_t horw = 0x57524F48;
  // The limit 134217200 is the area's 134217216 less the 16-byte header. A splash of 2048 x 2048
  // at two bytes a pixel takes 8388608 bytes, and the reason gives 512 more. The last image has 12
  // + 332 = 344 bytes, a whole header, so that its version and partition count are reached.
  const Case cases[] = {
      {"/u os,compressed,\\USB HD\\f.img", Compressed(0x11223344, 4, 0, 4),
       compressed + "not a compressed image (marker 0x11223344)"},
      {"/u os,compressed,\\USB HD\\f.img", "HORW", compressed + "not a compressed image (shorter than its 16-byte header)"},
      {"/u os,compressed,\\USB HD\\f.img", Compressed(horw, 8, 0, 4),
       compressed + "compressed image file of 20 bytes, where its header gives 24"},
      {"/u os,compressed,\\USB HD\\f.img", Compressed(horw, 0x8000000, 0, 4),
       compressed + "compressed image length 134217728 above 134217200, the most the OS area takes"},
      {"/u os,compressed,\\USB HD\\f.img", Compressed(horw, 4, 0x400001, 4),
       compressed + "compressed splash length 4194305 above 4194304, the most the splash area takes"},
      {"/u splashscreen,raw,\\USB HD\\f.img", Bitmap("BM", 54, 4, 4, 16),
       splash + "bitmap signature \"BM\" where \"KV\" is wanted"},
      {"/u splashscreen,raw,\\USB HD\\f.img", Bitmap("KV", 54, 4, 4, 16),
       splash + "bitmap pixel offset 54 where 138 is wanted"},
      {"/u splashscreen,raw,\\USB HD\\f.img", Bitmap("KV", 138, 4, 4, 24),
       splash + "bitmap of 24 bits per pixel, compression 3, where 16 with bit fields (3) is wanted"},
      {"/u splashscreen,raw,\\USB HD\\f.img", Bitmap("KV", 138, 1921, 4, 16),
       splash + "bitmap of 1921 x 4 pixels, outside 1-1920 x 1-1080"},
      {"/u splashscreen,raw,\\USB HD\\f.img", Bitmap("KV", 138, 4, 0, 16),
       splash + "bitmap of 4 x 0 pixels, outside 1-1920 x 1-1080"},
      {"/u splashscreen,raw,\\USB HD\\f.img", Bitmap("KV", 138, 64, 64, 16),
       splash + "splash file ends before its 64 x 64 pixels"},
      {"/u splashscreen,raw,\\USB HD\\f.img", "ECEC" + Le32(0) + Le32(4), splash + "splash block of 0 x 4 pixels"},
      {"/u splashscreen,raw,\\USB HD\\f.img", "ECEC" + Le32(2048) + Le32(2048),
       splash + "splash of 2048 x 2048 pixels needs 8389120 bytes, above the area's 4194304"},
      {"/u configblock,raw,\\USB HD\\f.img", "KVLIMX", config + "config block file shorter than its 16-byte header"},
      {"/u configblock,raw,\\USB HD\\f.img", "KVLIMXCFGBLK0.99" + std::string(100, '\0'),
       config + "config block file header is not \"KVLIMXCFGBLK1.00\""},
      {"/u configblock,raw,\\USB HD\\f.img", "KVLIMXCFGBLK1.00" + std::string(100, '\0'),
       config + "config block file ends before its 64512 bytes of block"},
      {"/u registry,raw,\\USB HD\\f.img", std::string(4096, '\0'),
       "section registry, format raw, file \\usb hd\\f.img: registry file of 4096 bytes, shorter than one copy of 8388608"},
      {"/u filesystem,raw,\\USB HD\\f.img", "HSXK", fs + "not a file-system image (shorter than its 344-byte header)"},
      {"/u filesystem,raw,\\USB HD\\f.img", std::string(344, 'x'),
       fs + "not a file-system image (magic 0x78787878, not 0x4B585348)"},
      {"/u filesystem,raw,\\USB HD\\f.img", Le32(0x4B585348) + Le32(1) + Le32(344) + std::string(332, '\0'),
       fs + "file-system image version 1, header of 344 bytes, 0 partitions (wanted: version 2, 344 bytes, at least "
            "one partition)"},
  };
  for (const Case& c : cases) Check(c);
}

// A record past the OS area is refused on every board with the same line;
// the eMMC areas end before their descriptor sector, where the last window
// would be cut short.
TEST_F(FailureReasonLine, ARecordPastTheOsAreaIsRefusedOnEveryBoard) {
  // Storage is stated beside the SoC because i.MX7 appears with both kinds, and the size of the
  // area follows the storage as well as the board.
  struct BoardCase {
    sim::SocKind soc;
    sim::StorageKind storage;
    uint32_t areaBytes;
  };
  const BoardCase boards[] = {{sim::SocKind::kImx6, sim::StorageKind::kEmmc, 0x7FFFE00},
                              {sim::SocKind::kImx7, sim::StorageKind::kEmmc, 0x7FFFE00},
                              {sim::SocKind::kImx7, sim::StorageKind::kNand, 110 << 20},
                              {sim::SocKind::kVybrid, sim::StorageKind::kNand, 60 << 20}};
  const uint32_t start = 0x80200000;
  // Gives each module a directory of its own, board0 and up. The SoC's name would not do, since
  // i.MX7 is used twice.
  int index = 0;
  for (const BoardCase& board : boards) {
    UseModule(sim::PresetConfig(board.soc, board.storage), "board" + std::to_string(index++));
    // The expected text takes its number from the same field that places the record, so the
    // address and the message cannot drift apart.
    const std::string reason =
        std::string(kOsBin) + "BIN record outside the OS area (it ends past its " + std::to_string(board.areaBytes) + " bytes)";
    // At the area's end (on eMMC the descriptor sector), and reaching past it.
    Check({"/u os,bin,\\USB HD\\f.img", Bin(start, 16, {{start, "data"}, {start + board.areaBytes, "data"}}), reason});
    // The four data bytes begin two bytes before the end of the area, so two fit and two do not. A
    // check of the record's start address alone would let this one through.
    Check({"/u os,bin,\\USB HD\\f.img", Bin(start, 16, {{start + board.areaBytes - 2, "data"}}), reason});
  }
}

// The same line on an i.MX7 module on NAND, from its own back end.
TEST_F(FailureReasonLine, AnImx7ModuleSaysWhyToo) {
  // Replaces the i.MX6 module from SetUp, and the checks below run on this one.
  UseModule(sim::SocKind::kImx7);
  // The same inputs can meet different rules here: os takes only bin, so the "HORW" file is
  // refused by its format and its short header goes unmentioned. The config record has another
  // signature and is 8208 bytes long, of which the file holds just the 16 of the signature.
  const Case cases[] = {
      {"/u os,compressed,\\USB HD\\f.img", "HORW",
       "section os, format compressed, file \\usb hd\\f.img: os takes format bin"},
      {"/u os,bin,\\USB HD\\f.img", Bin(0x80200000, 4, {{0x80200000, "data"}}, false),
       "section os, format bin, file \\usb hd\\f.img: BIN image without an end record"},
      {"/u splashscreen,raw,\\USB HD\\f.img", Bitmap("BM", 54, 4, 4, 16),
       "section splashscreen, format raw, file \\usb hd\\f.img: bitmap signature \"BM\" where \"KV\" is wanted"},
      {"/u configblock,raw,\\USB HD\\f.img", "KAVOLINCONFIGBLK",
       "section configblock, format raw, file \\usb hd\\f.img: config block file of 16 bytes, shorter than its 8208-byte "
       "record"},
      {"/s os,bin,\\USB HD\\f.img", "", "section os, format bin, file \\usb hd\\f.img: the section os has no backup"},
  };
  for (const Case& c : cases) Check(c);
}

// A Vybrid module gives the same line from its own back end, also where its
// flash driver or kernel refuses: each case runs on a fresh module with its
// faults.
TEST_F(FailureReasonLine, AVybridModuleSaysWhyToo) {
  // A case together with the faults its module is made with. The three lists lead to differently
  // worded reasons, so a code has to be put in the right one.
  struct FaultCase {
    // A request listed here is refused by the driver, which the line reports as "refused request"
    // with error 31.
    std::vector<uint32_t> refused_flash_codes;
    // A request listed here is answered, but with 0xFFFFFFFF, and the line says "answered" and
    // gives no error number.
    std::vector<uint32_t> failing_flash_codes;
    // Kernel requests have this one list; the reason for them says "refused" with error 31.
    std::vector<uint32_t> failing_kernel_codes;
    Case c;
  };
  const std::string os = "section os, format bin, file \\usb hd\\f.img: ";
  const std::string boot = "section bootloader, format raw, file \\usb hd\\f.img: ";
  const std::string splash = "section splashscreen, format raw, file \\usb hd\\f.img: ";
  const std::string config = "section configblock, format raw, file \\usb hd\\f.img: ";
  // A well-formed image with a single record of four bytes. It has to pass the file checks, or the
  // line would name the file and the flash fault would not be reached.
  const std::string image = Bin(0x80000000, 16, {{0x80000000, "data"}});
  // 16 bytes of signature and 8192 of zeros make the full 8208-byte record, so that the faults in
  // erasing and programming are what stops the update.
  const std::string record = "KAVOLINCONFIGBLK" + std::string(8192, '\0');
  // The expected lines repeat these codes as text, so a changed value must be changed there as
  // well.
  const uint32_t erase = 0x80002018, readPage = 0x80002024, writePage = 0x80002028, badBlockQuery = 0x8000202C;
  // With 64 pages a block, the pages named are the first of their blocks: 32768 is block 512,
  // 32704 is block 511, 320 is block 5 and 64 is block 1. The oversized files are one byte above 2
  // MiB and 512 KiB. `/c` works on no section, so its reason has no prefix.
  const FaultCase cases[] = {
      {{}, {}, {}, {"/u os,raw,\\USB HD\\f.img", "HORW",
                    "section os, format raw, file \\usb hd\\f.img: os takes format bin"}},
      {{}, {}, {}, {"/u bootloader,bin,\\USB HD\\f.img", "x",
                    "section bootloader, format bin, file \\usb hd\\f.img: bootloader takes format raw"}},
      {{}, {}, {}, {"/u staticcfgblock,raw,\\USB HD\\f.img", "x",
                    "section staticcfgblock, format raw, file \\usb hd\\f.img: the section cannot be updated on Vybrid "
                    "(one section a command)"}},
      {{}, {}, {}, {"/u os,bin,\\USB HD\\f.img", "", os + "the file does not exist"}},
      {{}, {}, {}, {"/u os,bin,\\USB HD\\f.img", "MZ\x90 not a bin image at all",
                    os + "not a BIN image (it does not start with \"B000FF\")"}},
      {{}, {}, {}, {"/u splashscreen,raw,\\USB HD\\f.img", std::string(2097153, '\0'),
                    splash + "splash file of 2097153 bytes above 2097152, the most the splash area takes"}},
      {{}, {}, {}, {"/u bootloader,raw,\\USB HD\\f.img", std::string(524289, '\0'),
                    boot + "bootloader of 524289 bytes above 524288, the most its blocks take"}},
      {{}, {}, {}, {"/u configblock,raw,\\USB HD\\f.img", "KAVOLINCONFIGBLK",
                    config + "config block file shorter than its 8208-byte record"}},
      {{}, {}, {}, {"/u configblock,raw,\\USB HD\\f.img", std::string(8208, 'x'),
                    config + "config block file does not start with \"KAVOLINCONFIGBLK\""}},
      {{badBlockQuery}, {}, {}, {"/u os,bin,\\USB HD\\f.img", image,
                                 os + "the flash driver refused request 0x8000202C (bad-block query of NAND block "
                                      "512, error 31)"}},
      {{}, {badBlockQuery}, {}, {"/u os,bin,\\USB HD\\f.img", image,
                                 os + "the flash driver answered 0xFFFFFFFF to request 0x8000202C (bad-block query of NAND block 512)"}},
      {{}, {readPage}, {}, {"/u os,bin,\\USB HD\\f.img", image, os + "the flash driver answered 0xFFFFFFFF to request 0x80002024 (read of NAND page 32768)"}},
      {{}, {erase}, {}, {"/u os,bin,\\USB HD\\f.img", image, os + "the flash driver answered 0xFFFFFFFF to request 0x80002018 (erase of NAND block 511)"}},
      {{}, {writePage}, {}, {"/u splashscreen,raw,\\USB HD\\f.img", "x",
                             splash + "the flash driver answered 0xFFFFFFFF to request 0x80002028 (program of NAND page 32704)"}},
      {{}, {erase}, {}, {"/u bootloader,raw,\\USB HD\\f.img", "x",
                         boot + "the flash driver answered 0xFFFFFFFF to request 0x80002018 (erase of NAND block 1)"}},
      {{}, {writePage}, {}, {"/u bootloader,raw,\\USB HD\\f.img", "x",
                             boot + "the flash driver answered 0xFFFFFFFF to request 0x80002028 (program of NAND page 64)"}},
      {{}, {erase}, {}, {"/u configblock,raw,\\USB HD\\f.img", record, config + "the flash driver answered 0xFFFFFFFF to request 0x80002018 (erase of NAND block 5)"}},
      {{}, {writePage}, {}, {"/u configblock,raw,\\USB HD\\f.img", record,
                             config + "the flash driver answered 0xFFFFFFFF to request 0x80002028 (program of NAND page 320)"}},
      {{}, {readPage}, {}, {"/s configblock,raw,\\USB HD\\f.img", "",
                            config + "the flash driver answered 0xFFFFFFFF to request 0x80002024 (read of NAND page 320)"}},
      {{}, {}, {0x01012330}, {"/u splashscreen,raw,\\USB HD\\f.img", "x",
                              splash + "the kernel refused to prepare the NAND layout record (error 31)"}},
      {{}, {}, {0x0101202C}, {"/u splashscreen,raw,\\USB HD\\f.img", "x",
                              splash + "the kernel refused the NAND layout record (error 31)"}},
      {{}, {}, {0x01012328}, {"/s registry,raw,\\USB HD\\f.img", "",
                              "section registry, format raw, file \\usb hd\\f.img: the kernel refused to read the "
                              "registry (error 31)"}},
      {{}, {}, {0x01012330}, {"/c", "", "the kernel refused to prepare the NAND layout record (error 31)"}},
  };
  int index = 0;
  for (const FaultCase& fault : cases) {
    // The configuration starts from the preset on every pass, so the faults of one case do not
    // carry over to the next. They have to be set before UseModule, which hands them to the module
    // as it is made.
    sim::ModuleConfig module = sim::PresetConfig(sim::SocKind::kVybrid);
    module.refused_flash_codes = fault.refused_flash_codes;
    module.failing_flash_codes = fault.failing_flash_codes;
    module.failing_kernel_codes = fault.failing_kernel_codes;
    UseModule(module, "vybrid" + std::to_string(index++));
    Check(fault.c);
  }
}

// A library open that fails keeps every command from running; the line
// says why, from where the open was refused, on each board that can refuse.
TEST_F(FailureReasonLine, AFailedLibraryOpenSaysWhy) {
  // The name serves both as the directory of the module and as the trace shown on a failure, so it
  // must differ from case to case.
  struct OpenCase {
    std::string name;
    sim::ModuleConfig config;
    std::string reason;
  };
  // Starts from the unknown preset and changes only the processor's ID value. The plain unknown
  // preset is a case of its own, so "not recognised" and "recognised but without a back end" are
  // told apart.
  sim::ModuleConfig a9 = sim::PresetConfig(sim::SocKind::kUnknown);
  a9.midr = 0x411FC091;  // a Cortex-A9 r1: recognised, without a back end
  sim::ModuleConfig no_geometry = sim::PresetConfig(sim::SocKind::kVybrid);
  // This code goes in the refusing list, and the expected reason shows that it is the geometry
  // request: without the geometry the library does not open.
  no_geometry.refused_flash_codes = {0x80002030};
  sim::ModuleConfig unknown_nand = sim::PresetConfig(sim::SocKind::kImx7);
  unknown_nand.nand_faults.id = {0xAB, 0xCD, 0xEF};
  sim::ModuleConfig no_layout = sim::PresetConfig(sim::SocKind::kImx7);
  no_layout.failing_kernel_codes = {0x01012004};  // reading the BSP data area
  const OpenCase cases[] = {
      {"unknown", sim::PresetConfig(sim::SocKind::kUnknown), "the processor is not recognised"},
      {"a9", a9, "the processor (SoC id 2) has no back end in this tool"},
      {"vybrid", no_geometry, "the flash driver \"DSK0:\" refused its geometry (error 31)"},
      {"imx7-id", unknown_nand, "no NAND part of a known type answered"},
      {"imx7-layout", no_layout, "the kernel refused to give the NAND layout record (error 31)"},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    UseModule(c.config, c.name);
    // Two unrelated commands must give the same line. No f.img is written for the second, yet the
    // line does not mention a missing file, because the open fails before any command looks at its
    // argument.
    for (const char* commands : {"/cue", "/u os,bin,\\USB HD\\f.img"}) {
      ProcessResult run = RunProcess({NIMBREL_BINARY, "--module", module_.string(), "--ui", "text", commands});
      EXPECT_EQ(run.exit_code, 0);
      // The line names the library and no command, so Check cannot be used here.
      const std::string line = "nimbrel: the update library did not open: " + c.reason + "\n";
      ASSERT_GE(run.err.size(), line.size()) << run.err;
      EXPECT_EQ(run.err.substr(run.err.size() - line.size()), line) << run.err;
      // A failed command's line begins with "nimbrel: " and then the command's own slash. Finding
      // that text would mean that a command was tried after the open had failed.
      EXPECT_EQ(run.err.find("nimbrel: /"), std::string::npos) << "no command ran: " << run.err;
      const std::string log = testing::ReadHostFile(module_ / "debug.log");
      ASSERT_GE(log.size(), line.size()) << log;
      EXPECT_EQ(log.substr(log.size() - line.size()), line) << log;
    }
  }
}

// A reboot the kernel refuses says so.
TEST_F(FailureReasonLine, ARefusedRebootSaysWhy) {
  sim::ModuleConfig config = sim::PresetConfig(sim::SocKind::kImx6);
  // The fault is part of the configuration, so a new module is needed; the one from SetUp would
  // not refuse the reboot.
  config.failing_kernel_codes = {0x0101003C};
  UseModule(config, "no-reboot");
  Check({"/r", "", "the kernel refused the reboot (error 31)"});
}

// A registry save or clear that fails names only the command; a later
// command of the batch is named as typed, with its own blanks trimmed.
TEST_F(FailureReasonLine, TheFailedCommandOfABatchIsNamedAsTyped) {
  // Written by hand because this test does not go through Check. The 64 bytes are more than the
  // 15-byte BIN header, so the reason is the missing sync bytes and not the length.
  testing::WriteHostFile(module_ / "files" / "USB HD" / "f.img", "MZ" + std::string(62, '\0'));
  // The commands are separate arguments of one run. The second has capitals and two trailing
  // blanks: the line must keep the capitals in the command and drop the blanks, while the reason
  // shows section, format and path in lower case.
  ProcessResult run = RunProcess({NIMBREL_BINARY, "--module", module_.string(), "--ui", "text", "/fu", "/U OS,BIN,\\USB HD\\f.img  "});
  EXPECT_EQ(run.exit_code, 0);
  const std::string line =
      "nimbrel: /U OS,BIN,\\USB HD\\f.img failed: section os, format bin, file \\usb hd\\f.img: not a BIN image (it "
      "does not start with \"B000FF\")\n";
  ASSERT_GE(run.err.size(), line.size()) << run.err;
  // The tail names the second command alone, so `/fu` before it must not change which command is
  // blamed.
  EXPECT_EQ(run.err.substr(run.err.size() - line.size()), line);
}

}  // namespace
}  // namespace nimbrel
