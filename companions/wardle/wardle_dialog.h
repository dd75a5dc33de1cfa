// The streaming shell's small dialog (Qt Widgets): the tracking server, port and channel
// of "Select Channel", "Show Log", the help text naming the local stream address, and a
// framed placeholder where the streaming control sits. It stays hidden: the shell is
// driven by its command line and forwarded URLs; a user may show it by setting
// MIRAVO_WARDLE_SHOW_DIALOG=1.
//
// Threading: the Qt (UI) thread.
#pragma once

#include <QDialog>

#include <functional>
#include <string>

#include "companions/wardle/wardle_shell.h"

class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace miravo {

struct WardleDialogActions {
  // "Select Channel": the URL built from the three fields.
  std::function<void(const std::string& url)> select_url;
  // "Show Log": the log file's path, then opened.
  std::function<std::string()> log_file;
  std::function<void(const std::string& path)> open_file;
};

class WardleDialog final : public QDialog {
 public:
  WardleDialog(const WardleConfig& config, WardleDialogActions actions, QWidget* parent = nullptr);

  // The help text for the selected channel (three lines separated by CR LF).
  static std::string HelpText(const std::string& channel);

  void OnSelectChannel();
  void OnShowLog();

 private:
  WardleDialogActions actions_;
  QComboBox* server_ = nullptr;
  QLineEdit* port_ = nullptr;
  QComboBox* channel_ = nullptr;
  QPlainTextEdit* help_ = nullptr;
};

}  // namespace miravo
