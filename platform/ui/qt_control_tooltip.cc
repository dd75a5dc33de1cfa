// The tooltip: texts over the windows of its top-level window.
#include <QEvent>
#include <QHelpEvent>
#include <QToolTip>

#include "platform/ui/qt_controls.h"

namespace miravo {

namespace {

// Shows tips by filtering the events of other windows' widgets. AddTool installs this object as
// event filter on a tool's widget, and eventFilter then answers the ToolTip events that arrive
// there. The hidden holder widget exists because a control has to return a widget of its own.
class TooltipImpl : public ControlImpl, public TooltipControl, public QObject {
 public:
  TooltipImpl(QtEngineWindow* owner, QWidget* parent) : ControlImpl(owner), holder_(new QWidget(parent)) {
    holder_->hide();
  }
  ~TooltipImpl() override {
    for (auto& [hwnd, tool] : tools_) {
      // A QPointer turns null when its widget is destroyed, so tools whose widget has gone are
      // skipped.
      if (tool.widget) tool.widget->removeEventFilter(this);
    }
  }
  QWidget* widget() override { return holder_; }
  UiControl* Interface() override { return this; }
  UiEngineWindow* Window() override { return owner_; }
  bool AddTool(Hwnd tool, std::string_view text, bool ask_when_shown) override {
    QtEngineWindow* w = owner_->engine()->Find(tool);
    if (w == nullptr || w->Widget() == nullptr) return false;
    // Adding a known tool again overwrites its entry. Qt keeps a filter installed twice on the
    // same object just once, so the tip is not handled twice.
    Tool& t = tools_[tool];
    t.widget = w->Widget();
    t.text = ToQString(text);
    t.ask = ask_when_shown;
    t.widget->installEventFilter(this);
    // A combo box shows the tip over its edit field too.
    for (QWidget* child : t.widget->findChildren<QWidget*>()) {
      if (EngineWindowOf(child) == w) {
        // In ask mode the child gets no fixed tip. Its ToolTip event then passes up to the tool's
        // own widget, where the filter works out the text.
        child->setToolTip(t.ask || t.text.isEmpty() ? QString() : QStringLiteral("<p style='white-space:pre'>%1</p>").arg(t.text.toHtmlEscaped()));
      }
    }
    return true;
  }
  bool RemoveTool(Hwnd tool) override {
    auto it = tools_.find(tool);
    if (it == tools_.end()) return false;
    if (it->second.widget) it->second.widget->removeEventFilter(this);
    tools_.erase(it);
    return true;
  }
  std::optional<std::string> ToolText(Hwnd tool) override {
    auto it = tools_.find(tool);
    if (it == tools_.end()) return std::nullopt;
    return TextOf(tool, it->second).toStdString();
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::ToolTip) return false;
    for (auto& [hwnd, tool] : tools_) {
      if (tool.widget == watched) {
        // Tip texts are plain: markup in them is shown, not interpreted.
        const QString text = TextOf(hwnd, tool);
        // An empty text makes showText hide a tip that is still open.
        QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(),
                           text.isEmpty() ? QString() : QStringLiteral("<p style='white-space:pre'>%1</p>").arg(text.toHtmlEscaped()),
                           tool.widget);
        return true;
      }
    }
    return false;
  }
  std::string DumpState() override { return "tools=" + std::to_string(tools_.size()); }

 private:
  struct Tool {
    QPointer<QWidget> widget;
    QString text;
    bool ask = false;
  };
  // An asking tool takes its window's text at the moment of the call, so a changed text shows
  // without another AddTool. If the window is no longer found, the text is empty.
  QString TextOf(Hwnd hwnd, const Tool& tool) {
    if (!tool.ask) return tool.text;
    QtEngineWindow* w = owner_->engine()->Find(hwnd);
    return w != nullptr ? QString::fromStdString(w->Text()) : QString();
  }
  QWidget* holder_;
  std::map<Hwnd, Tool> tools_;
};

}  // namespace

std::unique_ptr<ControlImpl> MakeTooltipControl(const ControlArgs& a) {
  return a.kind == UiKind::kTooltip ? std::make_unique<TooltipImpl>(a.owner, a.parent) : nullptr;
}

}  // namespace miravo
