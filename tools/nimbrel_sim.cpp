// nimbrel-sim: the module lab. Makes simulated modules, shows what they are
// and reads or writes their media. A thin main over a table of commands;
// every command that opens a module holds its lock and saves before exit.
//
// Exit codes: 0 success, 1 failure, 2 bad usage.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frontend/front_end.h"
#include "sim/module.h"
#include "sim/module_schema.h"
#include "src/common/module_products.h"
#include "tools/boot_command.h"
#include "tools/check_command.h"
#include "tools/diff_command.h"
#include "tools/dump_command.h"
#include "tools/inspect_command.h"
#include "tools/lab_bytes.h"
#include "tools/mksplash_command.h"
#include "tools/nand_page_command.h"
#include "tools/nand_pages.h"
#include "tools/splash_command.h"
#include "tools/verify_command.h"

namespace {

using nimbrel::sim::ConfigKey;
using nimbrel::sim::Medium;
using nimbrel::sim::MediumDescription;
using nimbrel::sim::Module;
using nimbrel::sim::ModuleConfig;
using nimbrel::sim::ParseConfigNumber;

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// One mebibyte. ReadMedium moves no more than this per step, and RunWrite asks standard input for
// no more than this per call.
constexpr size_t kCopyChunkBytes = 1u << 20;

using Args = std::vector<std::string>;

// One row of kCommands. main finds the row by name, answers --help from help and otherwise returns
// the result of run as the process's exit status.
struct Command {
  const char* name;
  const char* summary;
  // A function rather than a fixed text, because the help of create, read and write is put
  // together from the board and medium tables when asked for.
  std::string (*help)();
  // Gets the arguments after the command's name, so args[0] is the first thing the user typed
  // behind it.
  int (*run)(const Args& args);
};

// Returns the exit code so that a caller can report and leave in one statement, as in `return
// Fail(...)`. OpenModule drops the code and signals with null instead.
int Fail(const char* command, const std::string& message) {
  std::fprintf(stderr, "nimbrel-sim: %s: %s\n", command, message.c_str());
  return kExitFailure;
}

// The counterpart of Fail for a wrong command line: exit code 2, and the message points to the
// command's own help, which is why the name is printed twice.
int Usage(const char* command, const std::string& message) {
  std::fprintf(stderr, "nimbrel-sim: %s: %s (see 'nimbrel-sim %s --help')\n", command, message.c_str(), command);
  return kExitUsage;
}

// ---- create ----------------------------------------------------------------

int RunCreate(const Args& args) {
  // Empty means no directory has been seen yet, so an empty argument counts as a missing DIR.
  std::string dir;
  // The board's options first (they pick the preset), the others after it in
  // the order given.
  std::vector<std::pair<const ConfigKey*, std::string>> board_options, chosen;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // rfind with position 0 matches at the very start and nowhere else, so this is a prefix test.
    // An argument with a single dash, such as -x, is therefore taken as the directory.
    if (arg.rfind("--", 0) != 0) {
      if (!dir.empty()) return Usage("create", "unexpected argument '" + arg + "'");
      dir = arg;
      continue;
    }
    const ConfigKey* option = nimbrel::sim::FindCreateOption(arg);
    if (option == nullptr) return Usage("create", "unknown option '" + arg + "'");
    const bool takes_value = option->value_form != nullptr;
    // Must stand before the ++i below, which reads the next argument without a check of its own.
    if (takes_value && i + 1 == args.size()) return Usage("create", arg + " needs a value");
    // The next argument is consumed as the value whatever it looks like: `--soc --storage` hands
    // "--storage" to the parser of --soc. An option without a value form gets an empty string.
    const std::string value = takes_value ? args[++i] : std::string();
    (option->group == nimbrel::sim::SchemaGroup::kBoard ? board_options : chosen).emplace_back(option, value);
  }
  if (dir.empty()) return Usage("create", "missing DIR");
  // Serves to choose the board: after the lookup its soc and storage are no longer used, since the
  // final configuration starts from the board's preset.
  ModuleConfig picked;
  bool soc_given = false, storage_given = false;
  for (const auto& [option, value] : board_options) {
    std::string problem;
    if (!option->parse(value, &picked, &problem)) return Usage("create", std::string(option->option) + ": " + problem);
    // The flags record that the user named the key, so the checks below don't depend on what a
    // fresh ModuleConfig holds in these two fields.
    soc_given = soc_given || std::string_view(option->key) == "soc";
    storage_given = storage_given || std::string_view(option->key) == "storage";
  }
  if (!soc_given) return Usage("create", "missing --soc");
  // The default storage follows from the SoC, so this has to come after the check that --soc was
  // given.
  if (!storage_given) picked.storage = nimbrel::sim::DefaultStorage(picked.soc);
  // Null when the SoC has no board with that storage. Both values parsed well on their own by now;
  // it is the pair that is refused.
  const nimbrel::sim::Board* board = nimbrel::sim::FindBoard(picked.soc, picked.storage);
  if (board == nullptr) {
    return Usage("create", std::string("--storage: ") + nimbrel::sim::SocKindName(picked.soc) + " modules keep their "
                           "sections on " + nimbrel::sim::StorageChoices(picked.soc) + ", not " +
                           nimbrel::sim::StorageKindName(picked.storage));
  }
  // The preset has to be in place before the loop, or it would overwrite the user's settings. That
  // is why the options were collected first instead of being applied while parsing.
  ModuleConfig config = nimbrel::sim::PresetConfig(board->soc, board->storage);
  for (const auto& [option, value] : chosen) {
    if (!nimbrel::sim::BoardHasKey(*board, *option)) {
      return Usage("create", std::string(option->option) + ": the " + board->name + " board (" + board->title +
                                 ") has no such setting");
    }
    std::string problem;
    // A schema key may bring its own apply step for the command line; without one, its plain
    // parser sets the field.
    const auto apply = option->apply != nullptr ? option->apply : option->parse;
    if (!apply(value, &config, &problem)) return Usage("create", std::string(option->option) + ": " + problem);
  }
  std::string problem;
  // Checked once all options are in, because any of them may have changed the product fields.
  // Testing inside the loop would judge a half-built configuration.
  if (!nimbrel::sim::ProductMatchesBoard(config, &problem)) {
    return Usage("create", problem + "; give --storage to match, or a product id of the board");
  }
  std::string error;
  // The usage checks above return before this call, so a refused command line makes no module.
  if (!Module::Create(dir, config, &error)) return Fail("create", error);
  std::printf("created %s module in %s\n", board->name, dir.c_str());
  return kExitSuccess;
}

// ---- commands on an existing module ---------------------------------------

// Opens the module of a command; prints the error and returns null on failure.
std::unique_ptr<Module> OpenModule(const char* command, const std::string& dir) {
  // Module::Open fills this on failure. The message is printed here, so callers just return
  // kExitFailure on null and must not report again.
  std::string error;
  auto module = Module::Open(dir, &error);
  if (!module) Fail(command, error);
  return module;
}

// The last step of a command that succeeded. The given code gets through only when the save works;
// a failed save turns it into 1, so a caller never sees 0 for state that was not stored.
int SaveAndExit(const char* command, Module& module, int code) {
  std::string error;
  if (!module.Save(&error)) return Fail(command, error);
  return code;
}

int RunInfo(const Args& args) {
  // The empty test comes first because args[1] exists only when two or more arguments were given.
  if (args.size() != 1) return Usage("info", args.empty() ? "missing DIR" : "unexpected argument '" + args[1] + "'");
  auto module = OpenModule("info", args[0]);
  if (!module) return kExitFailure;
  // The first 16 bytes of the data area go to DescribeConfig together with the configuration, so
  // info can show what the medium holds now and not just what the module was created with.
  uint8_t data[16];
  if (!module->data_area().Read(0, data, sizeof(data))) return Fail("info", "cannot read the BSP data area");

  // Pads the label to 20 columns so the values line up. A longer label is printed whole and pushes
  // its value to the right.
  auto line = [](const std::string& label, const std::string& value) {
    std::printf("%-20s%s\n", label.c_str(), value.c_str());
  };
  line("module:", module->dir().string());
  for (const nimbrel::sim::InfoLine& info : nimbrel::sim::DescribeConfig({module->config(), data})) {
    line(info.label, info.value);
  }
  line("files:", module->files_root().string());
  line("debug log:", module->debug_log_path().string());
  return SaveAndExit("info", *module, kExitSuccess);
}

// The medium a read or write names, on the module's board; prints why not
// and returns null when the board has no such medium.
const MediumDescription* FindMedium(const char* command, const Module& module, const std::string& name) {
  // On null the usage message is already out, so RunRead and RunWrite return kExitUsage without
  // printing more.
  const MediumDescription* medium = module.board().FindMedium(name);
  if (medium == nullptr) {
    Usage(command, "'" + name + "' is not a medium of this module (" + module.board().name + ": " +
                       module.board().MediumNames() + ")");
  }
  return medium;
}

// The bytes as the medium holds them, from or to its image file (a NAND
// image is stored inverted).
void ToOrFromImage(const MediumDescription& medium, uint8_t* bytes, size_t length) {
  // Inverting twice gives the original back, so one function serves both directions: ReadMedium
  // calls it after reading, RunWrite before writing. The complement is computed as an int and the
  // cast keeps its low byte, so 0xF0 becomes 0x0F.
  if (!medium.stored_inverted) return;
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(~bytes[i]);
}

std::string RangeError(uint64_t offset, uint64_t length, const char* description, uint64_t size) {
  return std::to_string(length) + " bytes at offset " + std::to_string(offset) + " do not fit in " + description +
         " (" + std::to_string(size) + " bytes)";
}

// Subtracts instead of adding, because offset + length could wrap around in 64 bits and pass as
// small. With size 100 and offset 90, length 10 fits and 11 does not. The first test keeps size -
// offset from going below zero. Length 0 at offset == size fits.
bool Fits(uint64_t offset, uint64_t length, uint64_t size) { return offset <= size && length <= size - offset; }

// Writes `length` bytes of the medium from `offset` to standard output as
// its image file holds them.
int ReadMedium(const MediumDescription& description, Medium& medium, uint64_t offset, uint64_t length) {
  // A short read gets a buffer of just its length. Length 0 gives an empty buffer, and the loop
  // below is then skipped.
  std::vector<uint8_t> chunk(std::min<uint64_t>(length, kCopyChunkBytes));
  for (uint64_t done = 0; done < length;) {
    // The last step takes what is left: 2.5 MiB goes out as 1 MiB, 1 MiB and 0.5 MiB. The buffer
    // is not empty whenever the loop runs, so each pass makes progress.
    const size_t bytes = static_cast<size_t>(std::min<uint64_t>(length - done, chunk.size()));
    if (!medium.Read(offset + done, chunk.data(), bytes)) {
      return Fail("read", std::string("cannot read ") + description.description);
    }
    ToOrFromImage(description, chunk.data(), bytes);
    if (std::fwrite(chunk.data(), 1, bytes, stdout) != bytes) return Fail("read", "cannot write to standard output");
    done += bytes;
  }
  return kExitSuccess;
}

// Writes `length` bytes of the raw NAND from `offset` to standard output as
// a read of the chip senses its pages (nand_pages.h).
int ReadNand(Module& module, nimbrel::tools::ReadFaults faults, uint64_t offset, uint64_t length) {
  std::string error;
  // Opened with the caller's choice of faults, which decides whether the pages come back with the
  // module's read faults or without them.
  const std::unique_ptr<nimbrel::tools::NandPages> nand = nimbrel::tools::NandPages::Open(module, &error, faults);
  if (!nand) return Fail("read", error);
  const uint32_t page_bytes = nand->raw_page_bytes();
  std::vector<uint8_t> raw;
  // The sum cannot wrap, because RunRead has checked the range with Fits. A new caller must do the
  // same.
  for (uint64_t at = offset; at < offset + length;) {
    // Pages are read whole and the wanted part is cut out. With raw pages of 2112 bytes, offset
    // 2000 and length 300 take 112 bytes from position 2000 of page 0, then 188 from the start of
    // page 1. After the first page `from` is 0.
    const uint64_t page = at / page_bytes;
    const uint64_t from = at % page_bytes;
    const size_t bytes = static_cast<size_t>(std::min<uint64_t>(page_bytes - from, offset + length - at));
    if (!nand->RawPage(static_cast<uint32_t>(page), &raw)) return Fail("read", "cannot read the NAND page " + std::to_string(page));
    if (std::fwrite(raw.data() + from, 1, bytes, stdout) != bytes) return Fail("read", "cannot write to standard output");
    at += bytes;
  }
  return kExitSuccess;
}

int RunRead(const Args& all_args) {
  bool no_faults = false;
  // Taken out before the count, so the four positional arguments keep their places in args.
  const Args args = nimbrel::tools::WithoutFlag(all_args, nimbrel::tools::kNoFaultsFlag, &no_faults);
  if (args.size() != 4) return Usage("read", "expected DIR MEDIUM OFFSET LENGTH");
  uint64_t offset, length;
  // Both numbers are parsed before the module is opened, so a mistyped one is reported without
  // touching the module.
  if (!ParseConfigNumber(args[2], UINT64_MAX, &offset)) return Usage("read", "'" + args[2] + "' is not an offset");
  if (!ParseConfigNumber(args[3], UINT64_MAX, &length)) return Usage("read", "'" + args[3] + "' is not a length");
  auto module = OpenModule("read", args[0]);
  if (!module) return kExitFailure;
  const MediumDescription* description = FindMedium("read", *module, args[1]);
  if (description == nullptr) return kExitUsage;
  const bool nand = description->kind == nimbrel::sim::MediumKind::kNand;
  // Has to wait until the module is open, since the medium's kind is known only from its board.
  if (no_faults && !nand) return Usage("read", "--no-faults reads the nand medium only");
  Medium* medium = module->medium(description->kind);
  // Guards both readers below, which do no range check of their own. A range outside the medium
  // counts as a failure (1), not as bad usage (2).
  if (!Fits(offset, length, medium->size())) {
    return Fail("read", RangeError(offset, length, description->description, medium->size()));
  }
  const int code = nand ? ReadNand(*module, no_faults ? nimbrel::tools::ReadFaults::kLeftOut
                                                     : nimbrel::tools::ReadFaults::kApplied,
                                    offset, length)
                         : ReadMedium(*description, *medium, offset, length);
  if (code != kExitSuccess) return code;
  // fwrite may have left the last bytes in stdio's buffer, so an error such as a full disk can
  // first show here. Without the flush the command could return 0 for truncated output.
  if (std::fflush(stdout) != 0) return Fail("read", "cannot write to standard output");
  return SaveAndExit("read", *module, kExitSuccess);
}

int RunWrite(const Args& args) {
  if (args.size() != 3) return Usage("write", "expected DIR MEDIUM OFFSET, and the bytes on standard input");
  uint64_t offset;
  if (!ParseConfigNumber(args[2], UINT64_MAX, &offset)) return Usage("write", "'" + args[2] + "' is not an offset");
  auto module = OpenModule("write", args[0]);
  if (!module) return kExitFailure;
  const MediumDescription* description = FindMedium("write", *module, args[1]);
  if (description == nullptr) return kExitUsage;
  Medium* medium = module->medium(description->kind);
  // All of the input first, so that nothing is written when it does not fit.
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> chunk(kCopyChunkBytes);
  while (true) {
    // A pipe may deliver fewer bytes than asked for, so a short count is normal; 0 alone marks the
    // end of the input.
    const ssize_t n = read(STDIN_FILENO, chunk.data(), chunk.size());
    // A signal interrupted the call before any byte arrived. Nothing is lost, so it is simply
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("write", std::string("cannot read standard input: ") + std::strerror(errno));
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
    // Stops as soon as the input is too long, so an endless stream cannot fill the memory: no more
    // than one chunk beyond the free space is kept.
    if (!Fits(offset, bytes.size(), medium->size())) break;
  }
  // Repeats the test for both ways out of the loop. It also catches an offset beyond the medium
  // with empty input, which leaves the loop before the test there. For input cut short, the
  // message gives the bytes read so far, not the full length.
  if (!Fits(offset, bytes.size(), medium->size())) {
    return Fail("write", "the input does not fit: " +
                             RangeError(offset, bytes.size(), description->description, medium->size()));
  }
  ToOrFromImage(*description, bytes.data(), bytes.size());
  // Empty input is no error: the write is skipped and the command still saves and succeeds.
  if (!bytes.empty() && !medium->Write(offset, bytes.data(), bytes.size())) {
    return Fail("write", std::string("cannot write ") + description->description);
  }
  return SaveAndExit("write", *module, kExitSuccess);
}

// ---- the command table ------------------------------------------------------

std::string CreateHelp() {
  std::string boards;
  for (const nimbrel::sim::Board& board : nimbrel::sim::Boards()) {
    // The --storage part is shown where the text from StorageChoices contains a space, which is
    // taken to mean that there is more than one storage to choose from.
    const std::string call = std::string("--soc ") + nimbrel::sim::SocKindName(board.soc) +
                             (nimbrel::sim::StorageChoices(board.soc).find(' ') != std::string::npos
                                  ? std::string(" --storage ") + nimbrel::sim::StorageKindName(board.storage)
                                  : std::string());
    // Pads the call to 28 columns: 10 characters get 18 spaces. From 28 characters on a single
    // space is used, which also keeps the unsigned subtraction from wrapping.
    boards += "  " + call + std::string(call.size() < 28 ? 28 - call.size() : 1, ' ') + board.name + ": " +
              board.title + "\n";
  }
  return "usage: nimbrel-sim create DIR --soc imx6|imx7|vybrid|unknown\n"
         "                          [--storage emmc|nand] [options]\n"
         "\n"
         "Makes a simulated module in DIR (created when missing; refused when DIR\n"
         "already holds a module.conf or the media of one). --soc and --storage\n"
         "pick the board; the module starts as the board's preset and the other\n"
         "options change it, applied in the order given. An option the board does\n"
         "not have (its boards are named in brackets) is refused.\n"
         "\n"
         "Boards:\n" +
         boards + "\n" + nimbrel::sim::CreateOptionsHelp() +
         "\n"
         "On the i.MX7 the product id says the storage: the eMMC board carries product\n"
         "id " + std::to_string(EmmcProductId) +
         ", the NAND board any other; a --product-id or --product-info that\n"
         "says otherwise is refused. Numbers are decimal or 0x hex. Example:\n"
         "  nimbrel-sim create /tmp/m6 --soc imx6 --os-version 1.4.7 --boot-partition\n";
}

// The media of every board, for the help of read and write.
std::string MediaHelp() {
  std::string text;
  for (nimbrel::sim::MediumKind kind : nimbrel::sim::kMediumKinds) {
    std::string boards;
    size_t count = 0;
    for (const nimbrel::sim::Board& board : nimbrel::sim::Boards()) {
      if (!board.HasMedium(kind)) continue;
      boards += (boards.empty() ? "" : ", ") + std::string(board.name);
      ++count;
    }
    // When no board was skipped, the list of names gives way to one phrase.
    if (count == nimbrel::sim::Boards().size()) boards = "every board";
    const MediumDescription& medium = nimbrel::sim::DescribeMedium(kind);
    // The name column is 8 wide, so a four-letter name gets 4 spaces. A medium name must not
    // exceed 8 characters: the subtraction is unsigned, and a longer name would ask for an
    // enormous string.
    text += "  " + std::string(medium.name) + std::string(8 - std::string_view(medium.name).size(), ' ') +
            medium.description + " [" + boards + "]\n";
  }
  return text + "A module has only its board's media; another name is refused. The NAND\n"
                "reads and writes as the chip holds it (erased bytes are 0xff), raw page p\n"
                "at p * (data + spare bytes).\n";
}

// PrintToolHelp lists the rows in this order, and main takes the first match, so names must be
// unique. The help lambdas capture nothing, which lets them convert to the plain function pointers
// of Command.
const Command kCommands[] = {
    {"create", "make a module directory", CreateHelp, RunCreate},
    {"info", "show what a module is",
     [] {
       // The conversion is needed: a bare literal would make the lambda return const char*, which
       // does not match the type of help. In read and write, adding MediaHelp() already yields a
       // string.
       return std::string(
           "usage: nimbrel-sim info DIR\n"
           "\n"
           "Prints the module's SoC and board, MIDR, BSP answers, family, versions,\n"
           "MAC address and product information (as the data area holds them now),\n"
           "boot information, RAM, the sizes of its media, fault knobs and where its\n"
           "files and debug log are.\n");
     },
     RunInfo},
    {"read", "copy bytes of a medium to standard output",
     [] {
       return "usage: nimbrel-sim read DIR MEDIUM OFFSET LENGTH [--no-faults]\n"
              "\n"
              "Writes LENGTH raw bytes of MEDIUM from OFFSET to standard output.\n"
              "OFFSET and LENGTH are decimal or 0x hex; a range outside the medium is\n"
              "refused. The nand medium is read as a read of the chip senses its\n"
              "pages: the factory's bad-block marks and the module's read faults (bit\n"
              "flips, random flips), which --no-faults leaves out. The media:\n" +
              MediaHelp() +
              "Example:\n"
              "  nimbrel-sim read /tmp/m6 bsp 0 16 | xxd\n";
     },
     RunRead},
    {"write", "copy standard input into a medium",
     [] {
       return "usage: nimbrel-sim write DIR MEDIUM OFFSET < FILE\n"
              "\n"
              "Writes the bytes of standard input into MEDIUM at OFFSET. Nothing is\n"
              "written when the input would not fit. The media:\n" +
              MediaHelp() +
              "Example:\n"
              "  nimbrel-sim write /tmp/m6 boot 0x400 < spl.bin\n";
     },
     RunWrite},
    {"inspect", "show what each region of a module holds", [] { return std::string(nimbrel::tools::kInspectHelp); },
     nimbrel::tools::RunInspect},
    {"splash", "render the stored splash screen into a PNG", [] { return std::string(nimbrel::tools::kSplashHelp); },
     nimbrel::tools::RunSplash},
    {"mksplash", "make a splash bitmap from a PNG or BMP", [] { return std::string(nimbrel::tools::kMksplashHelp); },
     nimbrel::tools::RunMksplash},
    {"check", "say what an image file is and which section takes it",
     [] { return std::string(nimbrel::tools::kCheckHelp); }, nimbrel::tools::RunCheck},
    {"verify", "say whether a section holds a file's content",
     [] { return std::string(nimbrel::tools::kVerifyHelp); }, nimbrel::tools::RunVerify},
    {"diff", "say which regions and files of two modules differ",
     [] { return std::string(nimbrel::tools::kDiffHelp); }, nimbrel::tools::RunDiff},
    {"dump", "read a section back into a file the tool takes",
     [] { return std::string(nimbrel::tools::kDumpHelp); }, nimbrel::tools::RunDump},
    {"boot", "say whether a module boots, and into what", [] { return std::string(nimbrel::tools::kBootHelp); },
     nimbrel::tools::RunBoot},
    {"nand-page", "decode one NAND page as the BCH engine would",
     [] { return std::string(nimbrel::tools::kNandPageHelp); }, nimbrel::tools::RunNandPage},
};

// The stream is the caller's choice: stdout when help was asked for, stderr when the command is
// missing and the text serves as an error message.
void PrintToolHelp(FILE* out) {
  std::fprintf(out,
               "usage: nimbrel-sim COMMAND ARGS...\n"
               "\n"
               "The module lab: makes simulated modules for nimbrel and looks inside them.\n"
               "A command on a module holds the module's lock, so it is refused while a\n"
               "nimbrel session runs on that module.\n"
               "\n"
               "Commands:\n");
  for (const Command& command : kCommands) std::fprintf(out, "  %-10s %s\n", command.name, command.summary);
  std::fprintf(out, "\nRun 'nimbrel-sim COMMAND --help' for a command's arguments;\n"
                    "'nimbrel-sim --version' for the version.\n"
                    "Exit codes: 0 success, 1 failure, 2 bad usage.\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    PrintToolHelp(stderr);
    return kExitUsage;
  }
  const std::string name = argv[1];
  // These words are handled before the table is searched, so a command with one of these names
  // could not be reached.
  if (name == "--help" || name == "-h" || name == "help") {
    PrintToolHelp(stdout);
    return kExitSuccess;
  }
  if (name == "--version") {
    std::printf("nimbrel-sim %d.%d.%d\n", kToolVersionMajor, kToolVersionMinor, kToolVersionBuild);
    return kExitSuccess;
  }
  // Compares text, not pointers, since name is a std::string. No match gives the end of the table,
  // which must be ruled out before command is used.
  const auto command = std::find_if(std::begin(kCommands), std::end(kCommands),
                                    [&](const Command& c) { return name == c.name; });
  if (command == std::end(kCommands)) {
    std::fprintf(stderr, "nimbrel-sim: unknown command '%s' (see 'nimbrel-sim --help')\n", name.c_str());
    return kExitUsage;
  }
  // Leaves out the program's and the command's name. argc is at least 2 here, so the range is
  // valid, and empty when nothing follows the command.
  const Args args(argv + 2, argv + argc);
  // Looked for in any position, even where an option's value would stand, and before run is
  // called. Asking for help thus opens no module and takes no lock.
  if (std::find(args.begin(), args.end(), "--help") != args.end()) {
    std::fputs(command->help().c_str(), stdout);
    return kExitSuccess;
  }
  return command->run(args);
}
