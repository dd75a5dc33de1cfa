/*
 * Shows the update window and drives the updater from its single button, all on the UI thread. The
 * dialog hands itself to the updater, which reports status, progress and questions back through it
 * while FetchList or Run is still on the stack. Pump keeps the window alive during that time, so
 * clicks and close requests arrive nested inside RunUpdate; state_, busy_ and close_requested_
 * decide what such an event may do. Init has to succeed before the dialog is run.
 */
#include "companions/update/update_dialog.h"

#include <QApplication>
#include <QEventLoop>
#include <QGridLayout>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>

namespace miravo {

namespace {

constexpr char kProductCaption[] = "Miravo";

QString Q(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The "&" makes the letter after it the button's Alt shortcut.
QString Caption(UpdateDialog::State state) {
  switch (state) {
    case UpdateDialog::State::kReady:
      return QStringLiteral("更新(&U)");
    case UpdateDialog::State::kRunning:
      return QStringLiteral("更新中(&U)");
    case UpdateDialog::State::kDone:
      return QStringLiteral("完成(&O)");
    case UpdateDialog::State::kFailed:
      return QStringLiteral("取消(&C)");
  }
  return {};
}

}  // namespace

// Enter accepts, as OK is the default button; Esc or closing the box counts as Cancel and gives
// false.
bool MessageBoxPrompts::AskOkCancel(QWidget* parent, const std::string& text) {
  return QMessageBox::question(parent, kProductCaption, Q(text), QMessageBox::Ok | QMessageBox::Cancel,
                               QMessageBox::Ok) == QMessageBox::Ok;
}

void MessageBoxPrompts::ShowError(QWidget* parent, const std::string& text) {
  QMessageBox::critical(parent, kProductCaption, Q(text));
}

UpdateDialog::UpdateDialog(UpdaterOptions options, UpdatePrompts* prompts, Spawner* spawner,
                           std::unique_ptr<InstallFolder> folder, QWidget* parent)
    : QDialog(parent), prompts_(prompts) {
  // Copied before the options are moved into the updater, because the title and the first list
  // entry below still need them.
  const std::string display = options.command_line.display_name;
  const std::string version = options.command_line.version;
  // The updater gets this dialog before its widgets exist, so it must not report anything from its
  // own constructor.
  updater_.reset(new Updater(std::move(options), this, spawner, std::move(folder)));

  setWindowTitle(Q(display) + QStringLiteral(" 更新"));
  setWindowIcon(style()->standardIcon(QStyle::SP_BrowserReload));
  QFont font = this->font();
  font.setPointSize(9);
  setFont(font);

  picture_ = new QLabel(this);
  picture_->setObjectName("picture");
  picture_->setPixmap(style()->standardIcon(QStyle::SP_ComputerIcon).pixmap(48, 48));
  picture_->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
  heading_ = new QLabel(QStringLiteral(" 以下产品或组件已安装在您的系统上:"), this);
  heading_->setObjectName("heading");
  files_ = new QListWidget(this);
  files_->setObjectName("files");
  files_->addItem(Q(display + " " + version));
  progress_ = new QProgressBar(this);
  progress_->setObjectName("progress");
  progress_->setRange(0, 100);
  progress_->setValue(0);
  progress_->setTextVisible(false);
  status_ = new QLabel(QStringLiteral("点击开始更新"), this);
  status_->setObjectName("status");
  action_ = new QPushButton(Caption(State::kReady), this);
  action_->setObjectName("action");
  action_->setDefault(true);
  connect(action_, &QPushButton::clicked, this, &UpdateDialog::OnAction);

  auto* grid = new QGridLayout(this);
  grid->addWidget(picture_, 0, 0, 4, 1);
  grid->addWidget(heading_, 0, 1, 1, 2);
  grid->addWidget(files_, 1, 1, 1, 2);
  grid->addWidget(progress_, 2, 1, 1, 2);
  grid->addWidget(status_, 3, 1);
  grid->addWidget(action_, 3, 2);
  grid->setColumnStretch(1, 1);
  setFixedSize(450, 280);  // about 299 x 185 dialog units at 9 points
}

UpdateDialog::~UpdateDialog() = default;

bool UpdateDialog::Init() { return updater_->Init(); }

void UpdateDialog::SetState(State state) {
  state_ = state;
  action_->setText(Caption(state));
  // The button stays enabled while running too; OnAction ignores the press then.
  action_->setEnabled(true);
}

void UpdateDialog::OnAction() {
  switch (state_) {
    case State::kReady:
      // The state is still kReady while the list is being fetched, so busy_ is what keeps a second
      // press, delivered by Pump, from starting a nested update.
      if (!busy_) RunUpdate();
      break;
    case State::kRunning:
      break;
    case State::kDone:
    case State::kFailed:
      Finish();
      break;
  }
}

void UpdateDialog::RunUpdate() {
  busy_ = true;
  switch (updater_->FetchList()) {
    case ListOutcome::kConnectFailed:
      break;  // the button stays, so a new press tries again
    case ListOutcome::kFailed:
      SetState(State::kFailed);
      break;
    case ListOutcome::kOk: {
      heading_->setText(QStringLiteral("需要更新的文件列表:"));
      files_->clear();
      for (const UpdateFile& file : updater_->list().files) files_->addItem(Q(file.name));
      SetState(State::kRunning);
      // Qt stacks override cursors, so each one set needs exactly one restore, whether Run
      // succeeds or not.
      QApplication::setOverrideCursor(Qt::WaitCursor);
      const bool ok = updater_->Run();
      QApplication::restoreOverrideCursor();
      SetState(ok ? State::kDone : State::kFailed);
      break;
    }
  }
  busy_ = false;
  // Carries out a close that reject put off. busy_ is cleared first and the updater's calls have
  // returned, so nothing below still uses the dialog's updater.
  if (close_requested_) Finish();
}

// Esc and the window's close button both end up here. Closing in the middle of an update would end
// the dialog under the running updater, so the wish is only noted.
void UpdateDialog::reject() {
  if (busy_) {
    close_requested_ = true;  // Pump answers false: the update stops, then the dialog ends
    return;
  }
  Finish();
}

void UpdateDialog::Finish() {
  // This hides the dialog and tells exec to return, but exec does so only after the current
  // handler is finished, so the dialog and its updater still exist for the start below.
  QDialog::done(QDialog::Rejected);
  if (updater_->done()) (void)updater_->StartFirstFile();
}

void UpdateDialog::ShowStatus(const std::string& text) {
  status_->setText(Q(text));
  // Painted at once, because the update occupies this thread and a queued paint would wait for the
  // next Pump.
  status_->repaint();
  emit statusShown(Q(text));
}

void UpdateDialog::ShowProgress(int percent) { progress_->setValue(percent); }

bool UpdateDialog::Pump() {
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  // Nothing resets the flag, so after one close request every further call answers false.
  return !close_requested_;
}

bool UpdateDialog::AskCloseClient(const std::string& text) { return prompts_->AskOkCancel(this, text); }

void UpdateDialog::ShowError(const std::string& text) { prompts_->ShowError(this, text); }

}  // namespace miravo
