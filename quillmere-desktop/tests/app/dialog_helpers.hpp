// What a user does in a dialog on the fake: reads what it drew, clicks a
// button by its title, presses a key.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "fake_platform.hpp"

namespace dialog_helpers {

using quillmere_desktop::platform::InputEvent;
using quillmere_desktop::platform::fake::FakeWindow;
using quillmere_desktop::platform::fake::RecordingPainter;

inline std::vector<std::string> drawn(FakeWindow& w, quillmere_desktop::platform::Platform& p) {
  RecordingPainter painter(p);
  w.draw(painter);
  return painter.lines;
}

// The texts the dialog drew, in order.
inline std::vector<std::string> texts(FakeWindow& w, quillmere_desktop::platform::Platform& p) {
  std::vector<std::string> out;
  for (const auto& l : drawn(w, p))
    if (l.starts_with("text \"")) out.push_back(l.substr(6, l.find('"', 6) - 6));
  return out;
}

// Presses and releases the pointer over the button titled `title`.
inline bool click(FakeWindow& w, quillmere_desktop::platform::Platform& p, const std::string& title) {
  for (const auto& l : drawn(w, p)) {
    if (!l.starts_with("text \"" + title + "\"")) continue;
    double x = 0, y = 0, width = 0, height = 0;
    if (std::sscanf(l.c_str() + l.rfind(" in ") + 4, "%lf,%lf %lfx%lf", &x, &y, &width, &height) != 4) return false;
    InputEvent e;
    e.local = {x + width / 2, y + height / 2};
    e.kind = InputEvent::Kind::press;
    w.input(e);
    e.kind = InputEvent::Kind::release;
    w.input(e);
    return true;
  }
  return false;
}

inline void key(FakeWindow& w, const std::string& name) {
  InputEvent e;
  e.kind = InputEvent::Kind::key;
  e.key = name;
  w.input(e);
}

}  // namespace dialog_helpers
