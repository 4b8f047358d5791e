/*
 * Runs the terminal on one thread and lets other threads reach it through a screen model guarded
 * by mutex_. Callers change the model and call MarkDirty, which wakes Run through a pipe; Run
 * reads input, passes it to the screen model and draws when a frame is due. Deliver carries
 * results back, either into a dialog's queue for WaitForInput or into the answer maps that
 * ShowMessageBox and AskForFile wait on through changed_. EnsureTerminal starts the thread on
 * first use, and once the state is stopped it never leaves it.
 */
#include "ui/terminal_renderer.h"

#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include "host/services.h"

// The library's function-like macros (erase, move, timeout ...) would
// rewrite member calls of the standard containers.
#define NCURSES_NOMACROS
#include <curses.h>

namespace nimbrel::ui {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kFrameInterval{1000 / TerminalRenderer::kMaxFramesPerSecond};
// How long the thread sleeps at most with nothing to do, so a resize that
// signalled another thread is still seen soon.
constexpr int kIdlePollMs = 250;
// ncurses waits this long after an Esc byte to tell the key itself from the start of a function
// key's sequence.
constexpr int kEscapeDelayMs = 25;
constexpr int kEscape = 27;
constexpr int kDelete = 127;

chtype Attributes(unsigned attributes) {
  chtype result = A_NORMAL;
  if ((attributes & kBold) != 0) result |= A_BOLD;
  if ((attributes & kDim) != 0) result |= A_DIM;
  if ((attributes & kReverse) != 0) result |= A_REVERSE;
  if ((attributes & kUnderline) != 0) result |= A_UNDERLINE;
  return result;
}

// The line-drawing set covers the frame pieces in every locale.
std::optional<chtype> LineDrawing(char32_t ch) {
  // The ACS_ values come from a table that ncurses fills when the terminal is set up, so this may
  // only run after newterm.
  switch (ch) {
    case kHorizontal: return ACS_HLINE;
    case kVertical: return ACS_VLINE;
    case kTopLeft: return ACS_ULCORNER;
    case kTopRight: return ACS_URCORNER;
    case kBottomLeft: return ACS_LLCORNER;
    case kBottomRight: return ACS_LRCORNER;
    case kFullBlock: return ACS_BLOCK;
    case kLightShade: return ACS_BOARD;
    case kUpArrow: return ACS_UARROW;
    case kDownArrow: return ACS_DARROW;
    default: return std::nullopt;
  }
}

void PutCell(int row, int col, const Cell& cell) {
  chtype attributes = Attributes(cell.attributes);
  if (std::optional<chtype> line = LineDrawing(cell.ch)) {
    mvwaddch(stdscr, row, col, *line | attributes);
  } else if (cell.ch < 0x80) {
    mvwaddch(stdscr, row, col, static_cast<chtype>(cell.ch) | attributes);
  } else {
    wchar_t text[2] = {static_cast<wchar_t>(cell.ch), L'\0'};
    cchar_t wide;
    if (setcchar(&wide, text, static_cast<attr_t>(attributes), 0, nullptr) == OK) {
      mvwadd_wch(stdscr, row, col, &wide);
    } else {
      mvwaddch(stdscr, row, col, static_cast<chtype>('?') | attributes);
    }
  }
}

std::optional<Key> KeyFromCode(wint_t code) {
  switch (code) {
    case KEY_UP: return Key{Key::Code::kUp};
    case KEY_DOWN: return Key{Key::Code::kDown};
    case KEY_LEFT: return Key{Key::Code::kLeft};
    case KEY_RIGHT: return Key{Key::Code::kRight};
    case KEY_HOME: return Key{Key::Code::kHome};
    case KEY_END: return Key{Key::Code::kEnd};
    case KEY_PPAGE: return Key{Key::Code::kPageUp};
    case KEY_NPAGE: return Key{Key::Code::kPageDown};
    case KEY_BTAB: return Key{Key::Code::kBackTab};
    case KEY_BACKSPACE: return Key{Key::Code::kBackspace};
    case KEY_ENTER: return Key{Key::Code::kEnter};
    case KEY_F(2): return Key{Key::Code::kNextType};
    default: return std::nullopt;
  }
}

std::optional<Key> KeyFromCharacter(wint_t ch) {
  switch (ch) {
    case L'\t': return Key{Key::Code::kTab};
    case L'\r':
    case L'\n': return Key{Key::Code::kEnter};
    case kEscape: return Key{Key::Code::kEscape};
    case kDelete:
    case L'\b': return Key{Key::Code::kBackspace};
    default:
      if (ch < 0x20) return std::nullopt;
      return Key{Key::Code::kChar, static_cast<char32_t>(ch)};
  }
}

}  // namespace

TerminalRenderer::TerminalRenderer(std::function<void()> before_taking_terminal)
    : before_taking_terminal_(std::move(before_taking_terminal)) {}

TerminalRenderer::~TerminalRenderer() { Shutdown(); }

void TerminalRenderer::Shutdown() {
  std::lock_guard lifecycle(lifecycle_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::kStopped) return;
    state_ = State::kStopped;
    // Releases callers blocked in EnsureTerminal, ShowMessageBox or AskForFile; the byte written
    // below ends the thread's poll at once.
    changed_.notify_all();
    if (wake_write_ >= 0) {
      char byte = 0;
      [[maybe_unused]] ssize_t written = ::write(wake_write_, &byte, 1);
    }
  }
  // mutex_ must be free here, since Run locks it to see the stopped state. The pipe is closed only
  // after the join because Run polls it.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  for (int* fd : {&wake_read_, &wake_write_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

bool TerminalRenderer::EnsureTerminal() {
  std::unique_lock lock(mutex_);
  if (state_ == State::kIdle) {
    int fds[2];
    // Non-blocking on both ends: Run drains the pipe until a read fails, and MarkDirty must not
    // stall on a full one.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      state_ = State::kStopped;
      return false;
    }
    wake_read_ = fds[0];
    wake_write_ = fds[1];
    // Runs with mutex_ held, so the callback must not call back into this renderer.
    if (before_taking_terminal_) before_taking_terminal_();
    state_ = State::kStarting;
    thread_ = std::thread([this] { Run(); });
  }
  // Callers that find the start already under way wait here too. The wait frees mutex_ so that Run
  // can report whether newterm worked.
  changed_.wait(lock, [this] { return state_ != State::kStarting; });
  return state_ == State::kRunning;
}

void TerminalRenderer::MarkDirty() {
  // Only the change from clean to dirty writes a byte, so many updates between two frames cost one
  // wake-up.
  if (dirty_) return;
  dirty_ = true;
  char byte = 0;
  // A full pipe already holds a wake-up.
  [[maybe_unused]] ssize_t written = ::write(wake_write_, &byte, 1);
}

void TerminalRenderer::Deliver(ScreenEvent event) {
  if (event.input) {
    pending_[event.dialog].push_back(*event.input);
    auto waiting = waiting_.find(event.dialog);
    if (waiting != waiting_.end()) waiting->second->Wake();
  }
  if (event.answer) box_answers_[event.layer] = *event.answer;
  if (event.file) file_answers_[event.layer] = std::move(*event.file);
  if (event.answer || event.file) changed_.notify_all();
}

void TerminalRenderer::Draw() {
  int rows = 0, cols = 0;
  getmaxyx(stdscr, rows, cols);
  Canvas canvas(rows, cols);
  {
    std::lock_guard lock(mutex_);
    screen_.Paint(canvas);
    // Cleared under the same lock as the painting, so a change made after it marks the screen
    // again and gets a later frame. The slow output to the terminal follows without the lock.
    dirty_ = false;
  }
  for (int row = 0; row < rows; ++row) {
    for (int col = 0; col < cols; ++col) PutCell(row, col, canvas.At(row, col));
  }
  wrefresh(stdscr);
}

void TerminalRenderer::Run() {
  // The terminal's character set comes from the environment; only this
  // thread's locale changes, so the rest of the process keeps its own.
  locale_t terminal_locale = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
  if (terminal_locale != static_cast<locale_t>(nullptr)) ::uselocale(terminal_locale);
  set_escdelay(kEscapeDelayMs);
  // Returns null on failure, where initscr would end the process. The locale has to be in place
  // first so that ncurses uses the terminal's character set.
  SCREEN* terminal = newterm(nullptr, stdout, stdin);
  {
    std::lock_guard lock(mutex_);
    // Shutdown may have come while the terminal was starting, and its stop must not be overwritten
    // with kRunning.
    if (terminal == nullptr || state_ == State::kStopped) {
      state_ = State::kStopped;
    } else {
      state_ = State::kRunning;
      dirty_ = true;
    }
    changed_.notify_all();
  }
  if (terminal != nullptr) {
    cbreak();
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    curs_set(0);
    mousemask(BUTTON1_PRESSED | BUTTON1_CLICKED, nullptr);
    // Turns off click detection so that a press is reported without delay.
    mouseinterval(0);

    // Set one interval back so that the first frame is due at once.
    Clock::time_point last_frame = Clock::now() - kFrameInterval;
    while (true) {
      wint_t ch = 0;
      int kind;
      while ((kind = wget_wch(stdscr, &ch)) != ERR) {
        // The return kind picks the table, because a key code and a character may share the same
        // number.
        std::optional<Key> key = kind == KEY_CODE_YES ? KeyFromCode(ch) : KeyFromCharacter(ch);
        int rows = 0, cols = 0;
        getmaxyx(stdscr, rows, cols);
        MEVENT mouse;
        std::lock_guard lock(mutex_);
        if (key) {
          Deliver(screen_.HandleKey(*key));
        } else if (kind == KEY_CODE_YES && ch == KEY_MOUSE && getmouse(&mouse) == OK &&
                   (mouse.bstate & (BUTTON1_PRESSED | BUTTON1_CLICKED)) != 0) {
          Deliver(screen_.HandleClick(mouse.y, mouse.x, {rows, cols}));
        }
        // A key may move the focus, a resize moves everything.
        dirty_ = true;
      }
      int wait_ms = kIdlePollMs;
      {
        std::lock_guard lock(mutex_);
        if (state_ == State::kStopped) break;
        if (dirty_) {
          // With the last frame 10 ms ago, 23 of the 33 ms are left to wait. The floor of 0
          // matters because poll takes a negative timeout as endless.
          auto until_next = kFrameInterval - (Clock::now() - last_frame);
          wait_ms = static_cast<int>(std::max<long long>(
              0, std::chrono::duration_cast<std::chrono::milliseconds>(until_next).count()));
        }
      }
      if (wait_ms == 0) {
        Draw();
        last_frame = Clock::now();
        continue;
      }
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_read_, POLLIN, 0}};
      ::poll(fds, 2, wait_ms);
      char drain[64];
      // The bytes carry no data. They are drained before dirty_ and state_ are read again, so no
      // wake-up is lost.
      while (::read(wake_read_, drain, sizeof drain) > 0) {
      }
    }
    endwin();
    delscreen(terminal);
  }
  ::uselocale(LC_GLOBAL_LOCALE);
  // Freed only after the thread has gone back to the global locale, since a locale in use must not
  // be freed.
  if (terminal_locale != static_cast<locale_t>(nullptr)) ::freelocale(terminal_locale);
}

bool TerminalRenderer::DialogOpened(const DialogSnapshot& dialog) {
  if (!EnsureTerminal()) return false;
  std::lock_guard lock(mutex_);
  screen_.OpenDialog(dialog);
  MarkDirty();
  return true;
}

void TerminalRenderer::DialogChanged(const DialogChange& change) {
  std::lock_guard lock(mutex_);
  if (state_ != State::kRunning) return;
  screen_.ChangeDialog(change);
  MarkDirty();
}

void TerminalRenderer::DialogClosed(HWND dialog, int, INT_PTR) {
  std::lock_guard lock(mutex_);
  screen_.CloseDialog(dialog);
  pending_.erase(dialog);
  if (state_ == State::kRunning) MarkDirty();
}

std::optional<UserInput> TerminalRenderer::WaitForInput(HWND dialog, int, ModalWait& wait) {
  std::unique_lock lock(mutex_);
  auto take = [&]() -> std::optional<UserInput> {
    std::deque<UserInput>& queue = pending_[dialog];
    if (queue.empty()) return std::nullopt;
    UserInput input = queue.front();
    queue.pop_front();
    return input;
  };
  if (std::optional<UserInput> input = take()) return input;
  // Registered before mutex_ is released, so input that Deliver queues from then on also wakes
  // this caller. Waiting with the lock held would keep the renderer's thread from delivering
  // anything.
  waiting_[dialog] = &wait;
  lock.unlock();
  wait.Wait();
  lock.lock();
  waiting_.erase(dialog);
  return take();
}

int TerminalRenderer::ShowMessageBox(const MessageBoxRequest& box) {
  if (!EnsureTerminal()) return DefaultAnswer(box.type);
  std::unique_lock lock(mutex_);
  int id = screen_.OpenBox(box);
  MarkDirty();
  changed_.wait(lock, [&] { return box_answers_.contains(id) || state_ != State::kRunning; });
  auto answer = box_answers_.find(id);
  // An answer already stored wins over a stop that came at the same time. Without one, the layer
  // is still in the screen model and has to be removed here; an answered box was already popped by
  // TerminalScreen.
  if (answer == box_answers_.end()) {
    screen_.CloseLayer(id);
    return DefaultAnswer(box.type);
  }
  int result = answer->second;
  box_answers_.erase(answer);
  MarkDirty();
  return result;
}

std::optional<FileChoice> TerminalRenderer::AskForFile(const FileRequest& request) {
  if (!EnsureTerminal()) return std::nullopt;
  std::unique_lock lock(mutex_);
  int id = screen_.OpenFileDialog(request, host::CurrentServices().files);
  MarkDirty();
  changed_.wait(lock, [&] { return file_answers_.contains(id) || state_ != State::kRunning; });
  auto answer = file_answers_.find(id);
  if (answer == file_answers_.end()) {
    screen_.CloseLayer(id);
    return std::nullopt;
  }
  // The inner choice is itself empty when the person cancelled, so cancelling and a stopped
  // renderer look the same to the caller.
  std::optional<FileChoice> choice = std::move(answer->second.choice);
  file_answers_.erase(answer);
  MarkDirty();
  return choice;
}

}  // namespace nimbrel::ui
