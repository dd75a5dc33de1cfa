/*
 * Keeps one Qt tray icon per id in a map and turns Qt's activation reasons into mouse event codes
 * posted to the window given for that id. Add has to come first: the other calls look the id up
 * and return false when it is unknown. SetIcon decides visibility, so a newly added icon stays
 * hidden until then.
 */
#include "lumobin/qt_tray_area.h"

#include <QIcon>
#include <QString>
#include <QSystemTrayIcon>

namespace miravo {

QtTrayArea::QtTrayArea(WindowSystem* windows) : windows_(windows) {}

QtTrayArea::~QtTrayArea() = default;

// Adding an id that is already in the map destroys its old icon, and the new window and message
// take over.
bool QtTrayArea::Add(uint32_t id, Hwnd window, uint32_t callback_message) {
  auto icon = std::make_unique<QSystemTrayIcon>();
  WindowSystem* windows = windows_;
  QObject::connect(icon.get(), &QSystemTrayIcon::activated,
                   [windows, window, id, callback_message](QSystemTrayIcon::ActivationReason reason) {
                     LParam event = 0;
                     switch (reason) {
                       case QSystemTrayIcon::DoubleClick: event = kTrayLButtonDblClk; break;
                       case QSystemTrayIcon::Context: event = kTrayRButtonUp; break;
                       case QSystemTrayIcon::Trigger: event = kTrayLButtonUp; break;
                       case QSystemTrayIcon::MiddleClick: event = kTrayMButtonUp; break;
                       default: return;
                     }
                     (void)windows->PostMessage(window, callback_message, id, event);
                   });
  // Shown once it has a picture (SetIcon): Qt warns about an icon shown without one.
  icons_[id] = std::move(icon);
  return true;
}

bool QtTrayArea::Remove(uint32_t id) { return icons_.erase(id) != 0; }

bool QtTrayArea::SetIcon(uint32_t id, const std::string& icon_file) {
  auto it = icons_.find(id);
  if (it == icons_.end()) return false;
  // An empty file name gives a null QIcon, which hides the icon but keeps its entry for a later
  // picture.
  const QIcon icon = icon_file.empty() ? QIcon() : QIcon(QString::fromStdString(icon_file));
  it->second->setIcon(icon);
  it->second->setVisible(!icon.isNull());
  return true;
}

bool QtTrayArea::SetTip(uint32_t id, std::string_view tip) {
  auto it = icons_.find(id);
  if (it == icons_.end()) return false;
  // A string_view need not end in a zero byte, so its length is passed too.
  it->second->setToolTip(QString::fromUtf8(tip.data(), static_cast<int>(tip.size())));
  return true;
}

}  // namespace miravo
