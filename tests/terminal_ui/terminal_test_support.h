// Helpers of the terminal tests: dialog snapshots made from templates as the
// manager makes them, and a canvas read back as text.
#pragma once

#include <string>
#include <vector>

#include "ce/user_api.h"
#include "ui/controls.h"
#include "ui/renderer.h"
#include "ui/terminal_canvas.h"

namespace nimbrel::ui::testing {

// Handles are numbered from `first_handle`: by default the dialog is 0x100 and its controls 0x101,
// 0x102 and so on, in template order.
inline DialogSnapshot SnapshotOf(const DialogTemplate& source, uintptr_t first_handle = 0x100) {
  DialogSnapshot snapshot;
  snapshot.window = reinterpret_cast<HWND>(first_handle);
  snapshot.template_id = source.id;
  // Only the address is kept, so the template must outlive the snapshot.
  snapshot.source = &source;
  snapshot.self.window = snapshot.window;
  snapshot.self.id = source.id;
  snapshot.self.kind = WindowKind::kDialog;
  snapshot.self.text = source.title;
  snapshot.self.cx = source.cx;
  snapshot.self.cy = source.cy;
  for (size_t i = 0; i < source.controlCount; ++i) {
    HWND handle = reinterpret_cast<HWND>(first_handle + 1 + i);
    snapshot.controls.push_back(MakeControl(source.controls[i], handle).state);
  }
  return snapshot;
}

inline std::vector<std::string> Rows(const Canvas& canvas) {
  std::vector<std::string> rows;
  for (int row = 0; row < canvas.rows(); ++row) rows.push_back(canvas.RowText(row));
  return rows;
}

// An unknown id yields the first control, so a snapshot needs at least one. The result refers into
// the snapshot and must not outlive it.
inline const WindowState& ControlById(const DialogSnapshot& snapshot, int id) {
  for (const WindowState& control : snapshot.controls) {
    if (control.id == id) return control;
  }
  return snapshot.controls.front();
}

}  // namespace nimbrel::ui::testing
