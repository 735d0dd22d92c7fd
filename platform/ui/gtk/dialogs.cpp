/*
 * Queues each dialog request onto the main thread and hands the user's choice back through a
 * callback. The two public calls only post a closure and return success at once, so that result
 * says nothing about the dialog itself. The closure builds the widget, ties a heap-allocated
 * record holding the callback to its response signal and shows it. The response handler takes the
 * callback out, releases the dialog and calls the callback last, with no value when nothing was
 * chosen. Posted closures keep a bare pointer to the object, which must therefore outlive them.
 */
#include "platform/ui/gtk/dialogs.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::ui::gtk {
namespace {

GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::warning:
      return GTK_MESSAGE_WARNING;
    case MessageKind::error:
      return GTK_MESSAGE_ERROR;
    case MessageKind::info:
      break;
  }
  return GTK_MESSAGE_INFO;
}

// Belongs to the signal connection of one message dialog, whose destroy notifier deletes it. An
// empty answer means the callback has already been taken.
struct PendingMessage {
  std::vector<std::string> buttons;
  MessageAnswer answer;
};

// Belongs to the response handler of one picker, which deletes it on the first response.
struct PendingFiles {
  FileAnswer answer;
};

class GtkDialogs final : public Dialogs {
 public:
  GtkDialogs(std::function<void(std::function<void()>)> post, std::function<GtkWindow*(std::string_view)> parent)
      : post_(std::move(post)), parent_(std::move(parent)) {}

  std::expected<void, std::string> message(MessageDialog dialog, MessageAnswer answer) override {
    post_([this, dialog = std::move(dialog), answer = std::move(answer)]() mutable {
      show_message(std::move(dialog), std::move(answer));
    });
    return {};
  }

  std::expected<void, std::string> pick_files(FileDialog dialog, FileAnswer answer) override {
    post_([this, dialog = std::move(dialog), answer = std::move(answer)]() mutable {
      show_picker(std::move(dialog), std::move(answer));
    });
    return {};
  }

 private:
  // Null, for a dialog without a parent window, when there is no label or no lookup function was
  // given.
  GtkWindow* parent_of(const std::optional<std::string>& label) const {
    return label && parent_ ? parent_(*label) : nullptr;
  }

  void show_message(MessageDialog dialog, MessageAnswer answer) {
    // At least one button is needed, since response 0 is made the default and focused below.
    if (dialog.buttons.empty()) dialog.buttons = {"OK"};
    // The message goes in as an argument of "%s", so a percent sign in it is shown and not read as
    // a format.
    GtkWidget* widget = gtk_message_dialog_new(parent_of(dialog.parent), GTK_DIALOG_DESTROY_WITH_PARENT,
                                               message_type(dialog.kind), GTK_BUTTONS_NONE, "%s",
                                               dialog.message.c_str());
    gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
    gtk_window_set_modal(GTK_WINDOW(widget), FALSE);
    // Buttons are laid out from the left; the confirming one is the default, so Return chooses it.
    for (std::size_t i = dialog.buttons.size(); i-- > 0;)
      gtk_dialog_add_button(GTK_DIALOG(widget), dialog.buttons[i].c_str(), static_cast<gint>(i));
    // Each response id is the button's index in dialog.buttons: with {"Allow", "Deny"}, Deny is
    // added first with id 1, then Allow with id 0, which becomes the default.
    gtk_dialog_set_default_response(GTK_DIALOG(widget), 0);
    auto* pending = new PendingMessage{std::move(dialog.buttons), std::move(answer)};
    g_signal_connect_data(
        widget, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          auto* p = static_cast<PendingMessage*>(data);
          std::optional<std::string> button;
          // GTK's own responses, such as the one for closing the window, are negative, so they
          // leave the button empty.
          if (response >= 0 && static_cast<std::size_t>(response) < p->buttons.size())
            button = p->buttons[static_cast<std::size_t>(response)];
          auto answer = std::move(p->answer);
          // A moved-from std::function need not be empty. Clearing it keeps the destroy notifier
          // below from answering a second time.
          p->answer = nullptr;
          gtk_widget_destroy(GTK_WIDGET(d));
          if (answer) answer(std::move(button));
        }),
        pending,
        +[](gpointer data, GClosure*) {
          // Destroyed without a response (its parent went): answered as closed.
          auto* p = static_cast<PendingMessage*>(data);
          if (p->answer) p->answer(std::nullopt);
          delete p;
        },
        GConnectFlags(0));
    if (GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(widget), 0)) gtk_widget_grab_focus(ok);
    gtk_window_present(GTK_WINDOW(widget));
  }

  void show_picker(FileDialog dialog, FileAnswer answer) {
    // Saving takes precedence over choosing a folder when both are set.
    const GtkFileChooserAction action = dialog.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : dialog.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                           : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* native =
        gtk_file_chooser_native_new(dialog.title.c_str(), parent_of(dialog.parent), action, nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(native);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), FALSE);
    // GTK does not allow multiple selection in save mode.
    gtk_file_chooser_set_select_multiple(chooser, dialog.multiple && !dialog.save);
    if (dialog.save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (dialog.default_path) {
      const std::string& path = *dialog.default_path;
      // An existing folder is opened as it is. Otherwise, when saving, "/home/u/new.txt" is split
      // into the folder "/home/u", used only if it exists, and the suggested name "new.txt", since
      // the file may not exist yet.
      if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
        gtk_file_chooser_set_current_folder(chooser, path.c_str());
      } else if (dialog.save) {
        gchar* folder = g_path_get_dirname(path.c_str());
        gchar* name = g_path_get_basename(path.c_str());
        if (g_file_test(folder, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, folder);
        gtk_file_chooser_set_current_name(chooser, name);
        g_free(folder);
        g_free(name);
      } else {
        gtk_file_chooser_set_filename(chooser, path.c_str());
      }
    }
    for (const auto& filter : dialog.filters) {
      GtkFileFilter* f = gtk_file_filter_new();
      gtk_file_filter_set_name(f, filter.name.c_str());
      // Extensions are expected without their dot: "txt" becomes the pattern "*.txt".
      for (const auto& ext : filter.extensions) gtk_file_filter_add_pattern(f, ("*." + ext).c_str());
      for (const auto& type : filter.mime_types) gtk_file_filter_add_mime_type(f, type.c_str());
      gtk_file_chooser_add_filter(chooser, f);
    }
    auto* pending = new PendingFiles{std::move(answer)};
    g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                       std::unique_ptr<PendingFiles> p(static_cast<PendingFiles*>(data));
                       std::optional<std::vector<std::string>> paths;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         paths.emplace();
                         // The caller owns both the list and its strings, so each name is copied
                         // and freed, then the list.
                         GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                         for (GSList* f = files; f; f = f->next) {
                           paths->emplace_back(static_cast<const char*>(f->data));
                           g_free(f->data);
                         }
                         g_slist_free(files);
                       }
                       auto answer = std::move(p->answer);
                       // Drops the reference that creating the native dialog gave us. The paths
                       // are already copied, and the callback runs after the dialog has been let
                       // go.
                       g_object_unref(d);
                       if (answer) answer(std::move(paths));
                     }),
                     pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  }

  std::function<void(std::function<void()>)> post_;
  std::function<GtkWindow*(std::string_view)> parent_;
};

}  // namespace

std::unique_ptr<Dialogs> make_dialogs(std::function<void(std::function<void()>)> post,
                                      std::function<GtkWindow*(std::string_view label)> parent) {
  return std::make_unique<GtkDialogs>(std::move(post), std::move(parent));
}

}  // namespace platform::ui::gtk
