/*
 * Builds the dialog's widgets in code and turns its two buttons into calls of the functions in
 * actions_, so the dialog itself knows nothing of the control or the log. The fields are read at
 * the moment of a click, and the help text follows the channel as it is edited.
 */
#include "companions/wardle/wardle_dialog.h"

#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

namespace miravo {

WardleDialog::WardleDialog(const WardleConfig& config, WardleDialogActions actions, QWidget* parent)
    : QDialog(parent), actions_(std::move(actions)) {
  setWindowTitle(kWardleWindowCaption);
  auto* grid = new QGridLayout(this);

  auto* control = new QLabel("TessaroObject", this);  // where the streaming control sits
  control->setObjectName("control");
  control->setFrameShape(QFrame::Box);
  control->setAlignment(Qt::AlignCenter);
  grid->addWidget(control, 0, 0, 1, 2);

  server_ = new QComboBox(this);
  server_->setObjectName("server");
  server_->setEditable(true);
  for (const std::string& s : config.servers) server_->addItem(QString::fromStdString(s));
  // Preselects the last configured server. With an empty list the index is -1, which means no
  // selection.
  server_->setCurrentIndex(server_->count() - 1);
  grid->addWidget(new QLabel(QString::fromUtf8("服务器IP:"), this), 1, 0);
  grid->addWidget(server_, 1, 1);

  port_ = new QLineEdit("9906", this);
  port_->setObjectName("port");
  grid->addWidget(new QLabel("Port:", this), 2, 0);
  grid->addWidget(port_, 2, 1);

  channel_ = new QComboBox(this);
  channel_->setObjectName("channel");
  // Editable, so a channel missing from the configuration can be typed; each keystroke also
  // updates the help text.
  channel_->setEditable(true);
  for (const std::string& c : config.channels) channel_->addItem(QString::fromStdString(c));
  grid->addWidget(new QLabel("Channel ID:", this), 3, 0);
  grid->addWidget(channel_, 3, 1);

  auto* select = new QPushButton("Select Channel", this);
  select->setObjectName("select");
  auto* show_log = new QPushButton("Show Log", this);
  show_log->setObjectName("show_log");
  grid->addWidget(select, 4, 0);
  grid->addWidget(show_log, 4, 1);

  help_ = new QPlainTextEdit(this);
  help_->setObjectName("help");
  help_->setReadOnly(true);
  // Filled once by hand, because the signal connected below reports later changes only.
  help_->setPlainText(QString::fromStdString(HelpText(channel_->currentText().toStdString())));
  grid->addWidget(help_, 5, 0, 1, 2);

  connect(select, &QPushButton::clicked, this, [this] { OnSelectChannel(); });
  connect(show_log, &QPushButton::clicked, this, [this] { OnShowLog(); });
  connect(channel_, &QComboBox::currentTextChanged, this,
          [this](const QString& c) { help_->setPlainText(QString::fromStdString(HelpText(c.toStdString()))); });
}

std::string WardleDialog::HelpText(const std::string& channel) {
  return std::string("本机用Media Player或是Real Player看时,发布的地址为:\r\n") + " http://localhost:9906/stream/" +
         channel + ".wmv\r\n" + "如果在一台机子上开多个,端口会依次9907,9908....      ";
}

void WardleDialog::OnSelectChannel() {
  // Calling an empty std::function throws, so an action that was not supplied makes the button do
  // nothing.
  if (!actions_.select_url) return;
  actions_.select_url(SelectChannelUrl(channel_->currentText().toStdString(), server_->currentText().toStdString(),
                                       port_->text().toStdString()));
}

void WardleDialog::OnShowLog() {
  if (!actions_.log_file || !actions_.open_file) return;
  const std::string path = actions_.log_file();
  // An empty path means there is no log file to open.
  if (!path.empty()) actions_.open_file(path);
}

}  // namespace miravo
