/*
 * Keeps the open dialogs, boxes and file dialogs as a stack whose last layer is the topmost. Keys
 * and clicks go to that layer alone, and Outcome turns its result into an event; painting runs
 * from the bottom up so that later layers cover earlier ones. It takes no lock, so its owner must
 * serialise the calls.
 */
#include "ui/terminal_screen.h"

#include <algorithm>
#include <type_traits>

namespace nimbrel::ui {
void TerminalScreen::OpenDialog(const DialogSnapshot& dialog) { layers_.push_back({next_id_++, DialogView(dialog)}); }

void TerminalScreen::ChangeDialog(const DialogChange& change) {
  // Layers below the top are searched too, so a covered dialog keeps updating; a change for an
  // unknown window is dropped.
  for (Layer& layer : layers_) {
    if (auto* view = std::get_if<DialogView>(&layer.view); view != nullptr && view->window() == change.dialog)
      view->Apply(change);
  }
}

void TerminalScreen::CloseDialog(HWND dialog) {
  std::erase_if(layers_, [&](const Layer& layer) {
    const auto* view = std::get_if<DialogView>(&layer.view);
    return view != nullptr && view->window() == dialog;
  });
}

int TerminalScreen::OpenBox(const MessageBoxRequest& box) {
  layers_.push_back({next_id_, MessageBoxView(box)});
  return next_id_++;
}

int TerminalScreen::OpenFileDialog(const FileRequest& request, const host::FileNamespace* files) {
  layers_.push_back({next_id_, FileDialogView(request, files)});
  return next_id_++;
}

void TerminalScreen::CloseLayer(int id) {
  std::erase_if(layers_, [&](const Layer& layer) { return layer.id == id; });
}

const DialogView* TerminalScreen::FindDialog(HWND dialog) const {
  // The returned pointer leads into layers_ and holds only until a layer is added or removed.
  for (const Layer& layer : layers_) {
    if (const auto* view = std::get_if<DialogView>(&layer.view); view != nullptr && view->window() == dialog)
      return view;
  }
  return nullptr;
}

template <typename Result>
ScreenEvent TerminalScreen::Outcome(Result result) {
  ScreenEvent event;
  if (!result) return event;
  Layer& top = layers_.back();
  if constexpr (std::is_same_v<Result, std::optional<UserInput>>) {
    event.dialog = std::get<DialogView>(top.view).window();
    event.input = result;
  } else {
    // The id is copied before pop_back destroys the layer that top refers to. An answered box or
    // file dialog closes here, while a dialog stays until CloseDialog.
    event.layer = top.id;
    if constexpr (std::is_same_v<Result, std::optional<int>>) {
      event.answer = result;
    } else {
      event.file = std::move(result);
    }
    layers_.pop_back();
  }
  return event;
}

ScreenEvent TerminalScreen::HandleKey(const Key& key) {
  if (layers_.empty()) return {};
  // The view's handler has returned before Outcome runs, so popping the layer inside the visit
  // destroys no view still at work.
  return std::visit([&](auto& view) { return Outcome(view.HandleKey(key)); }, layers_.back().view);
}

ScreenEvent TerminalScreen::HandleClick(int row, int col, ScreenSize screen) {
  if (layers_.empty()) return {};
  return std::visit([&](auto& view) { return Outcome(view.HandleClick(row, col, screen)); }, layers_.back().view);
}

void TerminalScreen::Paint(Canvas& canvas) const {
  canvas.Fill({0, 0, canvas.cols(), canvas.rows()});
  for (const Layer& layer : layers_) std::visit([&](const auto& view) { view.Paint(canvas); }, layer.view);
}

}  // namespace nimbrel::ui
