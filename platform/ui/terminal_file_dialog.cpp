/*
 * Drives the terminal's file-open and file-save dialog: keys and clicks go in, painted cells and
 * finally an outcome come out. Open sets the folder and Relist rebuilds the entries from it and
 * the chosen filter. HandleKey and HandleClick return nothing while the dialog goes on, an empty
 * Outcome for a cancel, and a filled one once Accept has checked the name. Paint and HandleClick
 * both take positions from Arrange, so they agree only for the same screen size. The current
 * folder begins and ends with a separator, so a name can simply be appended to it.
 */
#include "ui/terminal_file_dialog.h"

#include <algorithm>

#include "ce/base_api.h"
#include "ce/wide_string.h"
#include "host/wildcard.h"

namespace nimbrel::ui {
namespace {

constexpr int kMaxWidth = 72;
constexpr int kMaxHeight = 22;
// A fixed step, since HandleKey is not told the screen size and so cannot know how many rows show.
constexpr int kPageStep = 10;
constexpr char16_t kSeparator = u'\\';
constexpr char16_t kDefaultFolder[] = u"\\USB HD";
constexpr std::u16string_view kParent = u"..";
constexpr char kHint[] = "Tab next  F2 type  Esc cancel";

// File names fold as the namespace folds them (ASCII and Latin-1), whatever the locale.
char16_t Fold(char16_t c) { return towlower(c); }

// Orders by folded characters; a name that is a prefix of another comes first.
bool FoldLess(std::u16string_view a, std::u16string_view b) {
  return std::ranges::lexicographical_compare(a, b, {}, Fold, Fold);
}

// Gives a path the form Open expects, with a separator at both ends: "USB HD" becomes "\USB HD\",
// and an empty path becomes the root "\".
std::u16string AsFolder(std::u16string path) {
  if (path.empty() || path.front() != kSeparator) path.insert(path.begin(), kSeparator);
  if (path.back() != kSeparator) path += kSeparator;
  return path;
}

// The search starts at the second to last character to step over the trailing separator: "\A\B\"
// is searched from index 3, finds the separator at 2 and gives "\A\".
std::u16string ParentOf(const std::u16string& folder) {
  size_t cut = folder.rfind(kSeparator, folder.size() - 2);
  return cut == std::u16string::npos ? std::u16string(1, kSeparator) : folder.substr(0, cut + 1);
}

}  // namespace

// Tries each pattern of a list separated by semicolons, so "*.bin; *.img" is tested as "*.bin" and
// "*.img". An empty list matches nothing, so Relist treats it as "no filter" before calling here.
bool MatchesFilePattern(std::u16string_view name, std::u16string_view patterns) {
  size_t start = 0;
  while (start <= patterns.size()) {
    size_t end = patterns.find(u';', start);
    if (end == std::u16string_view::npos) end = patterns.size();
    std::u16string_view pattern = patterns.substr(start, end - start);
    while (!pattern.empty() && pattern.front() == u' ') pattern.remove_prefix(1);
    while (!pattern.empty() && pattern.back() == u' ') pattern.remove_suffix(1);
    // "*.*" means every file, names without a dot too.
    if (pattern == u"*.*" || (!pattern.empty() && host::MatchesWildcard(pattern, name))) return true;
    // After the last pattern, end is the list's size, so this moves start past it and ends the
    // loop.
    start = end + 1;
  }
  return false;
}

FileDialogView::FileDialogView(FileRequest request, const host::FileNamespace* files)
    : request_(std::move(request)), files_(files), filter_index_(request_.filter_index) {
  // With no folder asked for, the platform's default is the USB stick: the
  // module's root is RAM on a real module, and a backup kept there is lost
  // at the next reboot. Where there is no stick the root stays the default.
  std::u16string folder = request_.initial_dir.empty() ? std::u16string(kDefaultFolder) : request_.initial_dir;
  name_ = request_.initial_name;
  // An initial name with a full path overrides the initial folder: "\Backup\a.bin" is cut at index
  // 7 into the folder "\Backup\" and the name "a.bin".
  if (!name_.empty() && name_.front() == kSeparator) {
    size_t cut = name_.rfind(kSeparator);
    folder = name_.substr(0, cut + 1);
    name_.erase(0, cut + 1);
  }
  focus_ = request_.save ? Part::kName : Part::kList;
  Open(AsFolder(folder));
  // A message at this point means the folder could not be listed. Opening the root clears that
  // message, so the person sees one only if the root fails as well.
  if (!message_.empty() && folder_ != u"\\") Open(u"\\");
}

std::vector<std::u16string> FileDialogView::ListedNames() const {
  std::vector<std::u16string> names;
  for (const auto& entry : entries_) names.push_back(entry.directory ? entry.name + kSeparator : entry.name);
  return names;
}

// The folder must have a separator at both ends. The message is cleared before Relist, which may
// set a new one.
void FileDialogView::Open(std::u16string folder) {
  folder_ = std::move(folder);
  message_.clear();
  Relist();
}

void FileDialogView::Relist() {
  entries_.clear();
  highlight_ = -1;
  // Added before the listing is read, so even a folder that cannot be listed offers a way up. It
  // also stays outside the sort below and remains the first entry.
  if (folder_ != u"\\") entries_.push_back({std::u16string(kParent), true});
  if (files_ == nullptr) return;
  std::vector<host::FileNamespace::FolderEntry> listed;
  if (files_->ListFolder(folder_, &listed) != ERROR_SUCCESS) {
    message_ = "This folder cannot be listed.";
    return;
  }
  std::u16string_view patterns;
  // The filter index is 1-based, so filter 1 is element 0. Folders pass whatever the pattern, or
  // the person could not move through them.
  if (!request_.filters.empty()) patterns = request_.filters[filter_index_ - 1].pattern;
  std::erase_if(listed, [&](const auto& entry) {
    return !entry.directory && !patterns.empty() && !MatchesFilePattern(entry.name, patterns);
  });
  std::ranges::sort(listed, [](const auto& a, const auto& b) {
    if (a.directory != b.directory) return a.directory;
    return FoldLess(a.name, b.name);
  });
  std::ranges::move(listed, std::back_inserter(entries_));
  // Set directly and not through Highlight, which would replace a suggested or typed name with
  // that of the first file.
  if (!entries_.empty()) highlight_ = 0;
}

// Takes any index and clamps it, so callers may step past either end: a page up from entry 3 asks
// for -7 and gets 0. A folder leaves the name field as it is.
void FileDialogView::Highlight(int index) {
  if (entries_.empty()) return;
  highlight_ = std::clamp(index, 0, static_cast<int>(entries_.size()) - 1);
  const auto& entry = entries_[static_cast<size_t>(highlight_)];
  if (!entry.directory) name_ = entry.name;
}

void FileDialogView::NextType(int step) {
  if (request_.filters.size() < 2) return;
  int count = static_cast<int>(request_.filters.size());
  // Works from 0 and adds the count so that a step back cannot go negative: with 3 filters, going
  // back from 1 gives (0 - 1 + 3) % 3 + 1 = 3.
  filter_index_ = static_cast<DWORD>((static_cast<int>(filter_index_) - 1 + step + count) % count + 1);
  Relist();
}

std::optional<FileDialogView::Outcome> FileDialogView::Activate() {
  // Nothing is highlighted after a failed listing, so Enter in the list then falls back on the
  // name field.
  if (highlight_ < 0) return Accept();
  const auto& entry = entries_[static_cast<size_t>(highlight_)];
  if (entry.name == kParent && entry.directory) {
    Open(ParentOf(folder_));
    return std::nullopt;
  }
  if (entry.directory) {
    // The argument is a complete new string before Open runs; Relist clears the entries, and the
    // reference to this one is dead afterwards.
    Open(folder_ + entry.name + kSeparator);
    return std::nullopt;
  }
  name_ = entry.name;
  return Accept();
}

std::optional<FileDialogView::Outcome> FileDialogView::Accept() {
  if (name_.empty()) {
    message_ = "Type or choose a file name.";
    return std::nullopt;
  }
  // A name that starts with a separator is a full path and ignores the current folder.
  std::u16string path = name_.front() == kSeparator ? name_ : folder_ + name_;
  // The caller's buffer holds MAX_PATH characters with the default extension
  // the dialog adds; a longer name would come back as a cancel.
  const size_t name_start = path.rfind(kSeparator) + 1;
  // The search for a dot starts at the file name, so the dot in a folder such as "\v1.2\" does not
  // count as an extension.
  const bool adds_extension =
      !request_.default_ext.empty() && path.find(u'.', name_start) == std::u16string::npos;
  // Reaching MAX_PATH is already too long, as the terminator needs a place. With MAX_PATH at 260
  // and the extension "bin", which adds 4, a path of 255 passes and one of 256 does not.
  if (path.size() + (adds_extension ? request_.default_ext.size() + 1 : 0) >= MAX_PATH) {
    message_ = "The name is too long.";
    return std::nullopt;
  }
  if (files_ != nullptr) {
    DWORD attributes = 0;
    DWORD error = files_->GetAttributes(path, &attributes);
    // Naming a folder goes into it instead of choosing it. The name is cleared because it has
    // become the current folder.
    if (error == ERROR_SUCCESS && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      name_.clear();
      Open(AsFolder(path));
      return std::nullopt;
    }
    bool must_exist = !request_.save && (request_.flags & OFN_FILEMUSTEXIST) != 0;
    if (error == ERROR_FILE_NOT_FOUND && must_exist) {
      message_ = "There is no such file.";
      return std::nullopt;
    }
    if (error == ERROR_PATH_NOT_FOUND && (request_.flags & OFN_PATHMUSTEXIST) != 0) {
      message_ = "There is no such folder.";
      return std::nullopt;
    }
    // A missing file or folder that got past the checks above is acceptable, for instance a new
    // file to save; other errors refuse the name.
    if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
      message_ = "This name cannot be used.";
      return std::nullopt;
    }
  }
  return Outcome{FileChoice{path, filter_index_}};
}

std::optional<FileDialogView::Outcome> FileDialogView::HandleKey(const Key& key) {
  static constexpr Part kOrder[] = {Part::kList, Part::kName, Part::kType, Part::kAccept, Part::kCancel};
  auto cycle = [&](int step) {
    auto at = std::ranges::find(kOrder, focus_) - std::begin(kOrder);
    // Adding the size keeps the index from going negative: back from the list is (0 + 5 - 1) % 5 =
    // 4, the cancel button.
    focus_ = kOrder[(at + std::ssize(kOrder) + step) % std::ssize(kOrder)];
  };
  switch (key.code) {
    case Key::Code::kEscape: return Outcome{};
    case Key::Code::kTab: cycle(1); return std::nullopt;
    case Key::Code::kBackTab: cycle(-1); return std::nullopt;
    case Key::Code::kNextType: NextType(1); return std::nullopt;
    default: break;
  }
  // Returns for every key, so characters typed here do not reach the name field.
  if (focus_ == Part::kType) {
    bool back = key.code == Key::Code::kLeft || key.code == Key::Code::kUp;
    bool on = key.code == Key::Code::kRight || key.code == Key::Code::kDown ||
              (key.code == Key::Code::kChar && key.ch == U' ');
    if (back || on) NextType(back ? -1 : 1);
    if (key.code == Key::Code::kEnter) return Accept();
    return std::nullopt;
  }
  if (focus_ == Part::kAccept || focus_ == Part::kCancel) {
    bool press = key.code == Key::Code::kEnter || (key.code == Key::Code::kChar && key.ch == U' ');
    if (!press) return std::nullopt;
    if (focus_ == Part::kCancel) return Outcome{};
    return Accept();
  }
  switch (key.code) {
    case Key::Code::kChar:
      if (key.ch > 0xFFFF) return std::nullopt;  // a CE name holds UTF-16 units; keep to the BMP
      // Typing in the list continues the text already in the name field and moves the focus there,
      // so the next keys edit the name.
      name_ += static_cast<char16_t>(key.ch);
      focus_ = Part::kName;
      message_.clear();
      return std::nullopt;
    case Key::Code::kBackspace:
      // In the name field this deletes a character; in the list it goes up one folder, and in the
      // root it does nothing.
      if (focus_ == Part::kName) {
        if (!name_.empty()) name_.pop_back();
      } else if (folder_ != u"\\") {
        Open(ParentOf(folder_));
      }
      return std::nullopt;
    case Key::Code::kEnter:
      return focus_ == Part::kList ? Activate() : Accept();
    default:
      break;
  }
  if (focus_ != Part::kList) return std::nullopt;
  switch (key.code) {
    case Key::Code::kUp: Highlight(highlight_ - 1); break;
    case Key::Code::kDown: Highlight(highlight_ + 1); break;
    case Key::Code::kHome: Highlight(0); break;
    case Key::Code::kEnd: Highlight(static_cast<int>(entries_.size()) - 1); break;
    case Key::Code::kPageUp: Highlight(highlight_ - kPageStep); break;
    case Key::Code::kPageDown: Highlight(highlight_ + kPageStep); break;
    default: break;
  }
  return std::nullopt;
}

std::optional<FileDialogView::Outcome> FileDialogView::HandleClick(int row, int col, ScreenSize screen) {
  Layout layout = Arrange(screen);
  if (layout.accept.Contains(row, col)) return Accept();
  if (layout.cancel.Contains(row, col)) return Outcome{};
  if (layout.name.Contains(row, col)) {
    focus_ = Part::kName;
  } else if (layout.type.Contains(row, col)) {
    focus_ = Part::kType;
    NextType(1);
  } else if (CellRect items{layout.list.col + 1, layout.list.row + 1, layout.list.width - 2, layout.list.height - 2};
             items.Contains(row, col)) {
    focus_ = Part::kList;
    // Uses the same ListTop call as Paint to find the entry under the click: with entry 5 at the
    // top, a click on the third row gives 5 + 2 = 7.
    int index = ListTop(static_cast<int>(entries_.size()), highlight_, items.height) + row - items.row;
    if (index >= static_cast<int>(entries_.size())) return std::nullopt;
    // A click on the highlighted entry opens it, a click on another only highlights it. Relist
    // highlights the first entry, so that one opens at the first click.
    if (index == highlight_) return Activate();
    Highlight(index);
  }
  return std::nullopt;
}

// On 24 rows by 80 columns the frame is 72 by 22 at row 1, column 4. The folder is then on row 2,
// the list on rows 3 to 17, name, type, message and buttons on rows 18 to 21, and the frame ends
// on row 22.
FileDialogView::Layout FileDialogView::Arrange(ScreenSize screen) const {
  Layout layout;
  int width = std::min(screen.cols, kMaxWidth);
  int height = std::min(screen.rows, kMaxHeight);
  layout.frame = {std::max(0, (screen.cols - width) / 2), std::max(0, (screen.rows - height) / 2), width, height};
  int inner_col = layout.frame.col + 1;
  int inner_width = width - 2;
  int bottom = layout.frame.Bottom() - 1;  // the frame's last line
  layout.folder_row = layout.frame.row + 1;
  // The 7 rows taken off are the frame's two lines and one each for folder, name, type, message
  // and buttons. At least 3 leaves one item row inside the list's own border.
  layout.list = {inner_col, layout.frame.row + 2, inner_width, std::max(3, height - 7)};
  layout.name = {inner_col, bottom - 4, inner_width, 1};
  layout.type = {inner_col, bottom - 3, inner_width, 1};
  layout.message_row = bottom - 2;
  int cancel_width = 10;  // "[ Cancel ]"
  int accept_width = 8;   // "[ Open ]", "[ Save ]"
  layout.cancel = {inner_col + inner_width - cancel_width, bottom - 1, cancel_width, 1};
  layout.accept = {layout.cancel.col - 2 - accept_width, bottom - 1, accept_width, 1};
  return layout;
}

void FileDialogView::Paint(Canvas& canvas) const {
  Layout layout = Arrange({canvas.rows(), canvas.cols()});
  const CellRect& frame = layout.frame;
  canvas.Fill(frame);
  canvas.Frame(frame);
  std::u16string title = !request_.title.empty() ? request_.title : request_.save ? u"Save As" : u"Open";
  // Keeps long texts off the frame's side lines while its top line stays open for the title.
  canvas.SetClip({frame.col + 1, frame.row, frame.width - 2, frame.height});
  canvas.Text(frame.row, frame.col + 2, u" " + title + u" ", kBold);

  int col = canvas.Text(layout.folder_row, layout.list.col, "Folder: ");
  std::u32string folder = CellText(folder_);
  int room = layout.list.Right() - col;
  // With 62 cells of room, a path of 80 becomes "..." and its last 59 characters. With 3 cells or
  // fewer there is no place for a tail, and the clip cuts the path.
  if (static_cast<int>(folder.size()) > room && room > 3) {
    // Keep the end of a long path, where the person is.
    folder = U"..." + folder.substr(folder.size() - static_cast<size_t>(room - 3));
  }
  for (char32_t ch : folder) canvas.Put(layout.folder_row, col++, ch);

  canvas.Frame(layout.list);
  CellRect items{layout.list.col + 1, layout.list.row + 1, layout.list.width - 2, layout.list.height - 2};
  int top = ListTop(static_cast<int>(entries_.size()), highlight_, items.height);
  // Long names would otherwise run over the list's border.
  canvas.SetClip(items);
  for (int row = 0; row < items.height && top + row < static_cast<int>(entries_.size()); ++row) {
    const auto& entry = entries_[static_cast<size_t>(top + row)];
    bool lit = top + row == highlight_;
    unsigned attributes = lit ? (focus_ == Part::kList ? kReverse : kBold) : kPlain;
    // Filling the whole row first makes the highlight span the list and not just the name.
    canvas.Fill({items.col, items.row + row, items.width, 1}, U' ', attributes);
    canvas.Text(items.row + row, items.col, entry.directory ? entry.name + kSeparator : entry.name, attributes);
  }
  // The arrows sit on the list's border, outside the item clip, so the wider clip must be back
  // before they are drawn.
  canvas.SetClip({frame.col + 1, frame.row, frame.width - 2, frame.height});
  if (top > 0) canvas.Put(layout.list.row, layout.list.Right() - 2, kUpArrow);
  if (top + items.height < static_cast<int>(entries_.size()))
    canvas.Put(layout.list.Bottom() - 1, layout.list.Right() - 2, kDownArrow);

  col = canvas.Text(layout.name.row, layout.name.col, "Name: ");
  canvas.Fill({col, layout.name.row, layout.name.Right() - col, 1}, U' ', kUnderline);
  col = canvas.Text(layout.name.row, col, name_, focus_ == Part::kName ? kReverse | kUnderline : kUnderline);
  // Text returned the column after the name, so this reversed blank serves as the cursor, even
  // when the name is empty.
  if (focus_ == Part::kName) canvas.Put(layout.name.row, col, U' ', kReverse);

  col = canvas.Text(layout.type.row, layout.type.col, "Type: ");
  std::u16string type = u"All files";
  if (!request_.filters.empty()) {
    const FileFilter& filter = request_.filters[filter_index_ - 1];
    type = filter.description + u" (" + filter.pattern + u")";
  }
  canvas.Text(layout.type.row, col, type, focus_ == Part::kType ? kReverse : kPlain);

  if (message_.empty()) {
    canvas.Text(layout.message_row, layout.list.col, kHint, kDim);
  } else {
    canvas.Text(layout.message_row, layout.list.col, message_, kBold);
  }
  canvas.Text(layout.accept.row, layout.accept.col, request_.save ? "[ Save ]" : "[ Open ]",
              focus_ == Part::kAccept ? kReverse : kPlain);
  canvas.Text(layout.cancel.row, layout.cancel.col, "[ Cancel ]", focus_ == Part::kCancel ? kReverse : kPlain);
  canvas.ClearClip();
}

}  // namespace nimbrel::ui
