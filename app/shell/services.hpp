#pragma once

// The window's own services for the page, called like commands under names
// that begin with "shell:": file dialogs, the clipboard, the opener.
//
//   shell:dialog_open      {"title": str, "multiple": bool}        → [path] or null
//   shell:dialog_save      {"title": str, "defaultPath": str|null} → path or null
//   shell:clipboard_read   {}                                      → str or null
//   shell:clipboard_write  {"text": str}                           → null
//   shell:open_url         {"url": str} (http and https only)      → null
//   shell:reveal           {"path": str}                           → null

#include <functional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

namespace vorn::app::shell {

class Services {
 public:
  // Replies in the shell's reply form (see ipc.hpp).
  using Done = std::function<void(std::string reply)>;

  explicit Services(GtkWindow* parent) : parent_(parent) {}

  // Runs one service. UI thread; `done` is called once, on the UI thread,
  // possibly later (dialogs, the clipboard, the file manager).
  void call(std::string_view name, const std::string& args_json, Done done) const;

 private:
  GtkWindow* parent_;
};

}  // namespace vorn::app::shell
