/*
 * Answers the page's "shell:" calls: Services::call picks a branch by name, reads the JSON
 * arguments through Arguments and replies through `done`. Bad arguments and unknown names get a
 * refusal, failures of the work itself an error reply, and success an ok reply holding JSON.
 * Dialogs and clipboard reads answer later, so their branches put `done` on the heap, and the GTK
 * callback takes it back and frees it. Once a branch has moved `done` away, it must not use it
 * again.
 */
#include "app/shell/services.hpp"

#include <memory>
#include <optional>

#include <fmt/format.h>

#include "app/dispatch/command_error.hpp"
#include "app/shell/glib_ptr.hpp"
#include "app/shell/ipc.hpp"
#include "app/shell/opener.hpp"
#include "util/json.hpp"

namespace vorn::app::shell {
namespace {

using util::json::Json;

// File names are bytes and need not be UTF-8; the replace handler substitutes U+FFFD for bad
// bytes, where the strict default would throw inside a GTK callback.
std::string to_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Reads the arguments of one service; the first bad one ends the call with
// the same refusal text the dispatcher gives for commands.
class Arguments {
 public:
  // Keeps `service` as a view, so that text must outlive this object. After a failed parse `args_`
  // stays an empty object and `failure_` makes every later read return nullopt.
  Arguments(std::string_view service, const std::string& args_json) : service_(service) {
    auto parsed = util::json::parse_strict(args_json);
    if (!parsed) {
      failure_ = fmt::format("invalid argument object for command `{}`: {}", service, parsed.error().message);
    } else if (!parsed->is_object()) {
      failure_ = fmt::format("invalid argument object for command `{}`: {}", service,
                             util::json::invalid_type(*parsed, "a map").message);
    } else {
      args_ = std::move(*parsed);
    }
  }

  // Null counts as absent, so {"title": null} yields the fallback, or a missing-field failure
  // where there is none. A present value that does not decode is refused even with a fallback. The
  // first failure stays, because later reads return before they could replace it; a caller can
  // therefore read several arguments and check failure() once.
  template <class T>
  std::optional<T> get(std::string_view key, std::optional<T> fallback = std::nullopt) {
    if (failure_) return std::nullopt;
    const auto found = args_.find(std::string(key));
    if (found == args_.end() || found->is_null()) {
      if (fallback) return fallback;
      failure_ = fmt::format("invalid args `{}` for command `{}`: {}", key, service_,
                             util::json::missing_field(key).message);
      return std::nullopt;
    }
    auto value = util::json::decode<T>(*found);
    if (!value) {
      failure_ = fmt::format("invalid args `{}` for command `{}`: {}", key, service_, value.error().message);
      return std::nullopt;
    }
    return std::move(*value);
  }

  // The optional argument: nullopt when absent or null.
  std::optional<std::string> optional_string(std::string_view key) {
    if (failure_) return std::nullopt;
    const auto found = args_.find(std::string(key));
    if (found == args_.end() || found->is_null()) return std::nullopt;
    // A present value of the wrong type sets `failure_`, which is what tells it apart from an
    // absent one: both return nullopt.
    return get<std::string>(key);
  }

  const std::optional<std::string>& failure() const { return failure_; }

 private:
  std::string_view service_;
  Json args_ = Json::object();
  std::optional<std::string> failure_;
};

// Keeps a native dialog and its continuation alive until it answers.
struct DialogCall {
  GtkFileChooserNative* dialog;
  bool save;
  Services::Done done;
};

// Replies null unless the user accepted. Saving gives one string, opening gives an array even for
// a single file, such as ["/a/b.txt"].
void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
  Json result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (call->save) {
      GCharPtr path(gtk_file_chooser_get_filename(chooser));
      if (path) result = std::string(path.get());
    } else {
      result = Json::array();
      GSList* names = gtk_file_chooser_get_filenames(chooser);
      for (GSList* n = names; n != nullptr; n = n->next) result.push_back(std::string(static_cast<char*>(n->data)));
      g_slist_free_full(names, g_free);
    }
  }
  // Releases the reference that run_dialog obtained and that kept the dialog alive; GObject holds
  // its own while the signal is being delivered.
  g_object_unref(call->dialog);
  call->done(reply_ok(to_text(result)));
}

void run_dialog(GtkWindow* parent, bool save, const std::string& title, bool multiple,
                const std::optional<std::string>& default_path, Services::Done done) {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.c_str(), parent,
                                  save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
                                  save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    // With /data/out/a.txt the dialog starts in /data/out, if that is a directory, and proposes
    // a.txt; a relative out/a.txt sets just the name. Empty text is left out because its basename
    // is ".", which would be proposed as the file name.
    if (default_path && !default_path->empty()) {
      GCharPtr base(g_path_get_basename(default_path->c_str()));
      if (g_path_is_absolute(default_path->c_str())) {
        GCharPtr folder(g_path_get_dirname(default_path->c_str()));
        if (g_file_test(folder.get(), G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, folder.get());
      }
      gtk_file_chooser_set_current_name(chooser, base.get());
    }
  } else {
    gtk_file_chooser_set_select_multiple(chooser, multiple ? TRUE : FALSE);
  }
  auto* call = new DialogCall{dialog, save, std::move(done)};
  g_signal_connect(dialog, "response", callback(&on_dialog_response), call);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void on_clipboard_text(GtkClipboard*, const gchar* text, gpointer data) {
  std::unique_ptr<Services::Done> done(static_cast<Services::Done*>(data));
  const Json result = text != nullptr ? Json(std::string(text)) : Json(nullptr);
  (*done)(reply_ok(to_text(result)));
}

}  // namespace

void Services::call(std::string_view name, const std::string& args_json, Done done) const {
  Arguments args(name, args_json);
  // Must run before `done` is moved and before the arguments are dereferenced: without a failure,
  // each value read through get is present.
  auto refuse_if_bad = [&] {
    if (!args.failure()) return false;
    done(reply_refusal(*args.failure()));
    return true;
  };

  if (name == "shell:dialog_open" || name == "shell:dialog_save") {
    const bool save = name == "shell:dialog_save";
    const auto title = args.get<std::string>("title", std::string("Vorn"));
    const auto multiple = save ? std::optional<bool>(false) : args.get<bool>("multiple", false);
    const auto default_path = save ? args.optional_string("defaultPath") : std::nullopt;
    if (refuse_if_bad()) return;
    run_dialog(parent_, save, *title, *multiple, default_path, std::move(done));
  } else if (name == "shell:clipboard_read") {
    gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), on_clipboard_text,
                               new Done(std::move(done)));
  } else if (name == "shell:clipboard_write") {
    const auto text = args.get<std::string>("text");
    if (refuse_if_bad()) return;
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text->data(), static_cast<gint>(text->size()));
    // Asks the clipboard manager to keep the text after this process has ended.
    gtk_clipboard_store(clipboard);
    done(reply_ok("null"));
  } else if (name == "shell:open_url") {
    const auto url = args.get<std::string>("url");
    if (refuse_if_bad()) return;
    // Checked here although open_web_url checks again, so that a refused address is reported as
    // invalid_input and a failed launch as an internal error.
    if (auto checked = checked_web_url(*url); !checked) {
      done(reply_error(CommandError(ErrorKind::invalid_input, checked.error())));
    } else if (auto opened = open_web_url(parent_, *checked); !opened) {
      done(reply_error(CommandError::internal(opened.error())));
    } else {
      done(reply_ok("null"));
    }
  } else if (name == "shell:reveal") {
    const auto path = args.get<std::string>("path");
    if (refuse_if_bad()) return;
    reveal_path(*path, [done = std::move(done)](std::optional<std::string> error) {
      done(error ? reply_error(CommandError(ErrorKind::file_io, *error)) : reply_ok("null"));
    });
  } else {
    done(reply_refusal(fmt::format("Command {} not found", name)));
  }
}

}  // namespace vorn::app::shell
