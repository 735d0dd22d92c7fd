// Message dialogs and the file picker. None is modal and none waits: each is answered later, on the main
// thread, through its callback.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform::ui {

enum class MessageKind : std::uint8_t { info, warning, error };

struct MessageDialog {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::info;
  std::vector<std::string> buttons{"OK"};  // labels, the confirming one first
  std::optional<std::string> parent;       // the window label it belongs to
};

// The label of the chosen button; none when the dialog was closed without one.
using MessageAnswer = std::function<void(std::optional<std::string> button)>;

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
  std::vector<std::string> mime_types;  // files of these content types match as well
};

struct FileDialog {
  std::string title;
  bool save = false;       // a file name to write, else files or folders to open
  bool directory = false;  // folders, for opening
  bool multiple = false;
  std::optional<std::string> default_path;
  std::vector<FileFilter> filters;
  std::optional<std::string> parent;
};

// The chosen paths; none when the user cancelled.
using FileAnswer = std::function<void(std::optional<std::vector<std::string>> paths)>;

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Callable from any thread. Fails only when the dialog cannot be shown at all.
  virtual std::expected<void, std::string> message(MessageDialog dialog, MessageAnswer answer) = 0;
  virtual std::expected<void, std::string> pick_files(FileDialog dialog, FileAnswer answer) = 0;
};

}  // namespace platform::ui
