/*
 * Prints dialog progress, message boxes and refusals as text on one output stream, without taking
 * input. An accepted dialog gets an entry in a map keyed by its window; later changes and the
 * close look it up there and do nothing when it is missing, as after a refusal. Bar positions
 * become percentages, which the style chosen at construction turns into milestone lines, one
 * rewritten line or nothing. One mutex covers the map and the writing.
 */
#include "ui/text_renderer.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "host/utf_convert.h"

namespace nimbrel::ui {
namespace {

constexpr int kMilestoneStep = 25;

bool NeedsPerson(const DialogSnapshot& dialog) {
  return std::ranges::any_of(dialog.controls, [](const WindowState& control) {
    bool takes_input = control.kind == WindowKind::kPushButton || control.kind == WindowKind::kListBox;
    return takes_input && control.visible && control.enabled;
  });
}

std::string Utf8(std::u16string_view text) { return host::Utf16ToUtf8Replacing(text); }

// The icon of a box: its type's bits 4 to 7.
constexpr UINT kIconBits = 0xF0;

// The mask drops the button bits, so an error box with Yes and No (0x14) still compares as 0x10.
bool IsErrorBox(UINT type) { return (type & kIconBits) == MB_ICONERROR; }

}  // namespace

TextRenderer::TextRenderer(FILE* out, ProgressNotes notes)
    : TextRenderer(out, isatty(fileno(out)) ? ProgressStyle::kRewrittenLine : ProgressStyle::kPlainLines,
                   std::move(notes)) {}

TextRenderer::TextRenderer(FILE* out, ProgressStyle style, ProgressNotes notes)
    : out_(out), style_(style), notes_(std::move(notes)) {}

bool TextRenderer::DialogOpened(const DialogSnapshot& dialog) {
  std::lock_guard lock(mutex_);
  if (NeedsPerson(dialog)) {
    Write("nimbrel: the \"" + Utf8(dialog.self.text) +
          "\" dialog needs a person at a terminal; give commands on the command line or run in a terminal "
          "(--ui tui)\n");
    return false;
  }
  shown_[dialog.window].title = Utf8(dialog.self.text);
  return true;
}

void TextRenderer::DialogChanged(const DialogChange& change) {
  std::lock_guard lock(mutex_);
  auto found = shown_.find(change.dialog);
  if (found == shown_.end()) return;
  if (change.kind == ChangeKind::kTitle) {
    const std::string title = Utf8(change.state.text);
    // The host's hook runs with mutex_ held, so it must not call back into this renderer; the same
    // goes for the result hook at close.
    ProgressNote note = notes_ ? notes_(title) : ProgressNote{title, nullptr};
    found->second.title = std::move(note.label);
    found->second.result = std::move(note.result);
    // The work the host names starts with its bar at 0, also where the tool
    // reports no step before it ends.
    if (found->second.result) WritePercent(found->second, 0);
  }
  if (change.kind == ChangeKind::kPosition) ShowProgress(found->second, change.state);
}

void TextRenderer::DialogClosed(HWND dialog, int, INT_PTR) {
  std::lock_guard lock(mutex_);
  auto found = shown_.find(dialog);
  if (found == shown_.end()) return;
  ShownDialog& shown = found->second;
  std::optional<std::string> result;
  // Asked before the line is finished, because nullopt must keep the progress from reaching 100
  // percent.
  if (shown.result && !shown.failed) result = shown.result();
  if (result) FinishProgress(shown);
  if (style_ == ProgressStyle::kRewrittenLine && shown.line_width > 0) Write("\n");
  if (result && !result->empty()) Write(*result + "\n");
  shown_.erase(found);
}

std::optional<UserInput> TextRenderer::WaitForInput(HWND, int, ModalWait& wait) {
  // Waits without taking mutex_, so other threads can go on reporting progress meanwhile.
  wait.Wait();
  return std::nullopt;
}

int TextRenderer::ShowMessageBox(const MessageBoxRequest& box) {
  std::string line = Utf8(box.caption) + ": " + Utf8(box.text);
  // The ": " keeps the line from being empty, so back() is valid even with no caption and no text.
  if (line.back() != '\n') line += '\n';
  std::lock_guard lock(mutex_);
  // A rewritten progress line is ended first, so the box stands on a line of
  // its own; the bar starts a new line at its next report.
  for (auto& [window, shown] : shown_) {
    // The box is not matched to a dialog: an error marks every open one as failed.
    if (IsErrorBox(box.type)) shown.failed = true;
    if (shown.line_width == 0) continue;
    Write("\n");
    shown.line_width = 0;
    // Forgets the percentage too, or a repeat of the same value would be skipped and the bar would
    // not reappear.
    shown.last_percent = -1;
  }
  Write(line);
  return DefaultAnswer(box.type);
}

std::optional<FileChoice> TextRenderer::AskForFile(const FileRequest&) { return std::nullopt; }

void TextRenderer::ShowProgress(ShownDialog& shown, const WindowState& bar) {
  // An empty or reversed range has no percentage and would divide by zero when both ends are
  // equal.
  if (bar.range_high <= bar.range_low) return;
  int percent = static_cast<int>(static_cast<long long>(bar.position - bar.range_low) * 100 /
                                 (bar.range_high - bar.range_low));
  WritePercent(shown, percent);
}

// Only a line that was shown is finished: a dialog that reported nothing
// stays silent.
void TextRenderer::FinishProgress(ShownDialog& shown) {
  const bool reported = shown.next_milestone > 0 || shown.last_percent >= 0 || shown.line_width > 0;
  if (reported) WritePercent(shown, 100);
}

void TextRenderer::WritePercent(ShownDialog& shown, int percent) {
  if (style_ == ProgressStyle::kSilent) return;
  if (style_ == ProgressStyle::kPlainLines) {
    // Rounds down: a first report of 60 prints 50 and sets the next milestone to 75, so 25 is
    // skipped for good.
    int milestone = percent / kMilestoneStep * kMilestoneStep;
    if (milestone < shown.next_milestone) return;
    shown.next_milestone = milestone + kMilestoneStep;
    Write(shown.title + " " + std::to_string(milestone) + "%\n");
    return;
  }
  if (percent == shown.last_percent) return;
  shown.last_percent = percent;
  std::string text = shown.title + " " + std::to_string(percent) + "%";
  // Blank out what a longer line before left behind.
  size_t width = text.size();
  if (width < shown.line_width) text.append(shown.line_width - width, ' ');
  // Keeps the widest width so far: after 20 columns, a text of 15 gets 5 spaces and the width
  // stays 20.
  shown.line_width = std::max(width, shown.line_width);
  Write("\r" + text);
}

void TextRenderer::Write(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out_);
  // A rewritten line has no newline, so without the flush it could sit in the stream's buffer.
  std::fflush(out_);
}

}  // namespace nimbrel::ui
