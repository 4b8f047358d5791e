// The host entry of nimbrel: takes the host options, opens the module, runs
// the tool's own entry on the rest of the line and returns its exit code
// (1 success, 0 failure, as on the module; or 0 and 1 for scripts).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/front_end.h"
#include "frontend/nimbrel.h"
#include "frontend/tool_state.h"
#include "host/debug_output.h"
#include "host/failure_line.h"
#include "host/progress_notes.h"
#include "host/session.h"
#include "host/utf_convert.h"
#include "sim/module.h"
#include "ui/dialog_manager.h"
#include "ui/terminal_renderer.h"
#include "ui/text_renderer.h"

namespace {

// The tool's own exit code for success.
constexpr int kToolSuccess = 1;

// What the process returns for success and failure.
struct ExitCodes {
  int success;
  int failure;
};
constexpr ExitCodes kModuleExitCodes{1, 0};
constexpr ExitCodes kUnixExitCodes{0, 1};

constexpr char kUsageLine[] = "usage: nimbrel [HOST OPTIONS] [COMMANDS]\n";

const char kUsage[] =
    "usage: nimbrel [HOST OPTIONS] [COMMANDS]\n"
    "\n"
    "Runs the flash maintenance tool on a simulated module. Host options come\n"
    "first; everything after them is the tool's own command line.\n"
    "\n"
    "Host options:\n"
    "  --module DIR    the module to run on (made with nimbrel-sim create). Without\n"
    "                  it: the default module in $XDG_DATA_HOME/nimbrel/module\n"
    "                  (~/.local/share/nimbrel/module), made on first use as an\n"
    "                  i.MX6 Kestrin module.\n"
    "  --usb DIR       show the host folder DIR as \\USB HD\n"
    "  --ui tui|text   the terminal dialogs, or text: message boxes as lines on\n"
    "                  stderr, questions answered No, file dialogs cancelled.\n"
    "                  Default: tui on a terminal, text otherwise.\n"
    "  --log FILE      append the debug output to FILE instead of the module's\n"
    "                  debug.log\n"
    "  --exit-status unix|module\n"
    "                  unix: exit 0 on success and 1 on failure, for scripts.\n"
    "                  Default: module (see Exit code), or $NIMBREL_EXIT_STATUS.\n"
    "  -q, --quiet     no progress lines and no result lines of the host\n"
    "  -v, --verbose   in text mode, all of the debug output on stderr too\n"
    "  --help          this text\n"
    "  --version       the tool's version\n"
    "\n"
    "Commands (letters and arguments are case-insensitive):\n"
    "  /u[e] SECTION,FORMAT,FILE   update a flash section from FILE\n"
    "                              (e: no error boxes)\n"
    "  /s[u[e]] SECTION,FORMAT,FILE  back a section up into FILE\n"
    "                              (u: unattended, no questions or success boxes)\n"
    "  /f[u[e]]                    save the running registry\n"
    "  /c[u[e]]                    clear the persistent registry\n"
    "  /r                          reboot now\n"
    "  /rc[MS]                     reboot after MS milliseconds (default 1)\n"
    "Module paths use backslashes (\\USB HD\\IMAGES\\nk.bin): a / starts the next\n"
    "command.\n"
    "Up to 20 commands run in order (more are ignored, with a warning); the\n"
    "first failure stops the batch. An unknown letter lists the sections and\n"
    "formats of the module's SoC. Without commands the main dialog opens (it\n"
    "needs a terminal). Host options after the first command are refused.\n"
    "In text mode each progress line names the section and the file, and a\n"
    "successful update or backup ends with a line saying what was written or\n"
    "saved and how many bytes; a registry save or clear, with what it did. A\n"
    "failed command (or library open) ends with a line saying why.\n"
    "The debug output always goes whole to debug.log (or --log). In text mode\n"
    "stderr shows of it only the lines of a command that failed (before the\n"
    "line saying why) and what is written before any command (the list of an\n"
    "unknown letter); -v shows all of it.\n"
    "\n"
    "Examples:\n"
    "  nimbrel '/u os,bin,\\USB HD\\IMAGES\\nk.bin' /r\n"
    "  nimbrel --module lab/imx6 '/su registry,raw,\\USB HD\\reg.i6r'\n"
    "  nimbrel /x          (lists the supported formats)\n"
    "\n"
    "Exit code: 1 when every command (or the main dialog) succeeded, 0 otherwise,\n"
    "as on the module. A reboot ends the process with 1 after the module is saved.\n"
    "SIGINT, SIGTERM and SIGHUP end the run as a failure, the module saved as it\n"
    "is at that moment (\"nimbrel: ended by SIGINT\").\n"
    "With --exit-status unix (or NIMBREL_EXIT_STATUS=unix): 0 for success and\n"
    "1 for failure. --help and --version exit 0.\n";

const std::string_view kHostOptionNames[] = {
    "--module", "--usb", "--ui", "--log", "--exit-status", "-q", "--quiet", "-v", "--verbose", "--help", "--version",
};

bool IsHostOption(std::string_view arg) {
  return std::ranges::find(kHostOptionNames, arg) != std::end(kHostOptionNames);
}

struct HostOptions {
  std::optional<std::filesystem::path> module_dir;
  std::optional<std::filesystem::path> usb_dir;
  std::optional<std::filesystem::path> log_file;
  std::string ui;
  ExitCodes exit_codes = kModuleExitCodes;
  bool quiet = false;
  bool verbose = false;
  std::string command_line;
};

enum class ParseResult { kRun, kExitZero, kExitFailure };

bool ParseExitStatus(const std::string& value, ExitCodes* codes) {
  if (value == "unix") *codes = kUnixExitCodes;
  if (value == "module") *codes = kModuleExitCodes;
  return value == "unix" || value == "module";
}

ParseResult ParseHostOptions(int argc, char** argv, HostOptions* options) {
  const char* from_environment = std::getenv("NIMBREL_EXIT_STATUS");
  if (from_environment != nullptr && from_environment[0] != 0 &&
      !ParseExitStatus(from_environment, &options->exit_codes)) {
    std::fprintf(stderr, "nimbrel: NIMBREL_EXIT_STATUS takes unix or module, not %s\n", from_environment);
    return ParseResult::kExitFailure;
  }
  int i = 1;
  bool separated = false;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("-", 0) != 0) break;
    if (arg == "--") {
      ++i;
      separated = true;
      break;
    }
    if (arg == "--help") {
      std::fputs(kUsage, stdout);
      return ParseResult::kExitZero;
    }
    if (arg == "--version") {
      std::printf("nimbrel %d.%d.%d\n", kToolVersionMajor, kToolVersionMinor, kToolVersionBuild);
      return ParseResult::kExitZero;
    }
    if (!IsHostOption(arg)) {
      std::fprintf(stderr, "nimbrel: unknown host option %s (see nimbrel --help)\n", arg.c_str());
      return ParseResult::kExitFailure;
    }
    if (arg == "-q" || arg == "--quiet") {
      options->quiet = true;
      continue;
    }
    if (arg == "-v" || arg == "--verbose") {
      options->verbose = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "nimbrel: %s needs a value (see nimbrel --help)\n", arg.c_str());
      return ParseResult::kExitFailure;
    }
    std::string value = argv[++i];
    if (arg == "--module") options->module_dir = value;
    if (arg == "--usb") options->usb_dir = value;
    if (arg == "--log") options->log_file = value;
    if (arg == "--ui") {
      if (value != "tui" && value != "text") {
        std::fprintf(stderr, "nimbrel: --ui takes tui or text, not %s\n", value.c_str());
        return ParseResult::kExitFailure;
      }
      options->ui = value;
    }
    if (arg == "--exit-status" && !ParseExitStatus(value, &options->exit_codes)) {
      std::fprintf(stderr, "nimbrel: --exit-status takes unix or module, not %s\n", value.c_str());
      return ParseResult::kExitFailure;
    }
  }
  // A host option among the commands would reach the tool as part of a
  // file name; after "--" everything is the tool's.
  for (int j = i; j < argc && !separated; ++j) {
    if (IsHostOption(argv[j])) {
      std::fprintf(stderr, "nimbrel: the host option %s comes after the commands; host options come first\n%s",
                   argv[j], kUsageLine);
      return ParseResult::kExitFailure;
    }
  }
  for (; i < argc; ++i) {
    if (!options->command_line.empty()) options->command_line += ' ';
    options->command_line += argv[i];
  }
  return ParseResult::kRun;
}

// The commands of `line` that the tool ignores: it runs at most
// kMaxCommands, each starting at a '/' (its arguments hold none). Empty when
// none are ignored.
std::string IgnoredCommands(const std::string& line) {
  if (line.empty() || line[0] != '/') return "";
  size_t at = 0;
  for (DWORD seen = 0; at != std::string::npos && seen < kMaxCommands; ++seen) at = line.find('/', at + 1);
  if (at == std::string::npos) return "";
  return line.substr(at);
}

std::filesystem::path DefaultModuleDir() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] != 0) return std::filesystem::path(data) / "nimbrel" / "module";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : ".") / ".local" / "share" / "nimbrel" / "module";
}

// Makes the default module on first use: only where nothing is yet, so a
// default module that lost its config is reported, never made anew over its
// media; several first uses at once make it once. The one that made it keeps
// its lock in *made for its own session, so it is never refused as in use.
bool EnsureDefaultModule(const std::filesystem::path& dir, nimbrel::sim::ModuleLock* made, std::string* error) {
  const nimbrel::sim::ModuleConfig preset = nimbrel::sim::PresetConfig(nimbrel::sim::SocKind::kImx6);
  if (!nimbrel::sim::Module::CreateDefault(dir, preset, made, error)) return false;
  if (made->valid()) std::fprintf(stderr, "nimbrel: made the default module %s (i.MX6 Kestrin)\n", dir.string().c_str());
  return true;
}

// True when `inner` is `outer` or lies inside it, by their canonical paths
// (links resolved as far as the paths exist).
std::filesystem::path CanonicalPath(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(path, ignored);
  return canonical.has_filename() ? canonical : canonical.parent_path();  // "dir/" is "dir"
}

bool LiesIn(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  const std::filesystem::path a = CanonicalPath(inner);
  const std::filesystem::path b = CanonicalPath(outer);
  const auto [outer_end, inner_at] = std::mismatch(b.begin(), b.end(), a.begin(), a.end());
  return outer_end == b.end();
}

// The host folders and files the options name must keep out of the module's
// own files: a shown USB folder that is the module, holds it or lies in it
// would let a backup overwrite its config or media, and a log inside it
// would write into them. A line on stderr says which.
bool CheckHostPaths(const HostOptions& options, const std::filesystem::path& module) {
  if (options.usb_dir && (LiesIn(module, *options.usb_dir) || LiesIn(*options.usb_dir, module))) {
    std::fprintf(stderr, "nimbrel: --usb %s: the folder %s the module %s; show a folder outside it\n",
                 options.usb_dir->string().c_str(), LiesIn(module, *options.usb_dir) ? "holds" : "lies inside",
                 module.string().c_str());
    return false;
  }
  if (options.log_file && LiesIn(*options.log_file, module)) {
    std::fprintf(stderr, "nimbrel: --log %s: the file lies inside the module %s; name a file outside it\n",
                 options.log_file->string().c_str(), module.string().c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  HostOptions options;
  switch (ParseHostOptions(argc, argv, &options)) {
    case ParseResult::kExitZero:
      return 0;
    case ParseResult::kExitFailure:
      return options.exit_codes.failure;
    case ParseResult::kRun:
      break;
  }
  const ExitCodes codes = options.exit_codes;

  std::string error;
  nimbrel::host::SessionOptions session_options;
  nimbrel::sim::ModuleLock made;
  if (options.module_dir) {
    session_options.module_dir = *options.module_dir;
  } else {
    session_options.module_dir = DefaultModuleDir();
    if (!EnsureDefaultModule(session_options.module_dir, &made, &error)) {
      std::fprintf(stderr, "nimbrel: %s\n", error.c_str());
      return codes.failure;
    }
  }
  if (!CheckHostPaths(options, session_options.module_dir)) return codes.failure;
  session_options.usb_dir = options.usb_dir;
  session_options.log_file = options.log_file;
  session_options.reboot_exit_code = codes.success;
  session_options.failure_exit_code = codes.failure;
  session_options.end_on_signals = true;

  bool terminal = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
  bool tui = options.ui == "tui" || (options.ui.empty() && terminal);
  // Debug output is shown on stderr too until a screen takes the terminal
  // (what the tool writes before its dialog, such as the formats listing).
  session_options.debug_to_stderr = true;
  nimbrel::ui::TerminalRenderer* screen = nullptr;
  // A reset ends the process at once, so the terminal is given back first.
  session_options.before_reset = [&screen] {
    if (screen != nullptr) screen->Shutdown();
  };

  std::optional<std::u16string> line = nimbrel::host::Utf8ToUtf16(options.command_line);
  if (!line) {
    std::fprintf(stderr, "nimbrel: the command line is not valid UTF-8\n");
    return codes.failure;
  }
  const std::string ignored = IgnoredCommands(options.command_line);
  if (!ignored.empty()) {
    std::fprintf(stderr, "nimbrel: warning: the tool runs the first %u commands only; ignored: %s\n",
                 static_cast<unsigned>(kMaxCommands), ignored.c_str());
  }

  std::unique_ptr<nimbrel::host::Session> session =
      nimbrel::host::Session::Open(session_options, &error, std::move(made));
  if (!session) {
    std::fprintf(stderr, "nimbrel: %s\n", error.c_str());
    return codes.failure;
  }
  if (tui) {
    nimbrel::host::DebugOutput& debug = session->debug();
    screen = &nimbrel::ui::InstallRenderer(
        std::make_unique<nimbrel::ui::TerminalRenderer>([&debug] { debug.EnableStderr(false); }));
  } else if (options.quiet) {
    nimbrel::ui::InstallRenderer(
        std::make_unique<nimbrel::ui::TextRenderer>(stderr, nimbrel::ui::TextRenderer::ProgressStyle::kSilent));
  } else {
    auto selection = [] {
      return nimbrel::host::ToolSelection{g_ToolState.SelectedSections, g_ToolState.SelectedFileName};
    };
    nimbrel::ui::InstallRenderer(std::make_unique<nimbrel::ui::TextRenderer>(
        stderr, nimbrel::host::MakeProgressNotes(selection, session->files(),
                                                 [&session] { return session->library_calls(); })));
  }

  // Result lines belong to text mode, as the progress lines do.
  nimbrel::host::CommandReports reports(options.command_line, session->debug(), !tui && !options.quiet,
                                        !tui && !options.verbose);
  std::vector<char16_t> buffer(line->begin(), line->end());
  buffer.push_back(0);
  int exit_code = WinMain(nimbrel::ui::MakeInstance(&kNimbrelResources), nullptr, buffer.data(), 0);

  nimbrel::ui::UninstallRenderer();
  screen = nullptr;
  // The terminal is back: what is written from here on is shown there too.
  session->debug().EnableStderr(true);
  reports.Finish(exit_code != kToolSuccess);
  session.reset();
  return exit_code == kToolSuccess ? codes.success : codes.failure;
}
