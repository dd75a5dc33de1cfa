// The updater's dialog: what was installed, the files of the update, a progress bar, a
// status line and one action button whose caption is the dialog's state.
//
//   ┌ <display name> 更新 ─────────────────────────────────┐
//   │ [picture]  以下产品或组件已安装在您的系统上:          │  heading
//   │            ┌──────────────────────────────────────┐  │
//   │            │ miravo 1.2.03   (later: file names)  │  │  list box
//   │            └──────────────────────────────────────┘  │
//   │            [■■■■■■■■■■■■■■■■□□□□□□□□□□□□□□□□□□□□□□]  │  progress of the current file
//   │            点击开始更新                  [ 更新(&U) ]  │  status, action button
//   └──────────────────────────────────────────────────────┘
//
//   更新(&U) ──press──▶ list read ──▶ 更新中(&U) ──▶ 完成(&O) ──press/close──▶ ends, starts
//      ▲   │                 │            │                                    the first file
//      └───┘ no connection   └────────────┴──▶ 取消(&C) ──press/close──▶ ends, starts nothing
//
// The update runs inside the button press on the UI thread; the event loop is pumped
// during transfers. Closing the dialog while the update runs stops it (nothing is
// installed) and then ends the dialog.
//
// Threading: UI thread only.
#pragma once

#include <QDialog>
#include <memory>
#include <string>

#include "companions/update/updater.h"

class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;

namespace miravo {

// The message boxes of the updater, behind an interface so that tests answer them.
class UpdatePrompts {
 public:
  virtual ~UpdatePrompts() = default;
  // OK and Cancel; true for OK.
  virtual bool AskOkCancel(QWidget* parent, const std::string& text) = 0;
  virtual void ShowError(QWidget* parent, const std::string& text) = 0;
};

// QMessageBox with the product caption.
class MessageBoxPrompts final : public UpdatePrompts {
 public:
  bool AskOkCancel(QWidget* parent, const std::string& text) override;
  void ShowError(QWidget* parent, const std::string& text) override;
};

class UpdateDialog final : public QDialog, private UpdaterUi {
  Q_OBJECT

 public:
  enum class State { kReady, kRunning, kDone, kFailed };

  // `prompts` and `spawner` are borrowed for the dialog's life; `folder` as for Updater.
  UpdateDialog(UpdaterOptions options, UpdatePrompts* prompts, Spawner* spawner,
               std::unique_ptr<InstallFolder> folder = nullptr, QWidget* parent = nullptr);
  ~UpdateDialog() override;

  // Sets up HTTP and the program folder; false when that fails.
  [[nodiscard]] bool Init();

  State state() const { return state_; }
  const Updater& updater() const { return *updater_; }

 signals:
  // Every status text as it is shown (UTF-8 as a QString).
  void statusShown(const QString& text);

 public slots:
  void reject() override;

 private:
  void OnAction();
  void RunUpdate();
  void SetState(State state);
  void Finish();

  // UpdaterUi
  void ShowStatus(const std::string& text) override;
  void ShowProgress(int percent) override;
  bool Pump() override;
  bool AskCloseClient(const std::string& text) override;
  void ShowError(const std::string& text) override;

  UpdatePrompts* const prompts_;
  std::unique_ptr<Updater> updater_;
  State state_ = State::kReady;
  bool busy_ = false;
  bool close_requested_ = false;

  QLabel* picture_;
  QLabel* heading_;
  QListWidget* files_;
  QProgressBar* progress_;
  QLabel* status_;
  QPushButton* action_;
};

}  // namespace miravo
