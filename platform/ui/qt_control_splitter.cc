// The splitter bar: a bar the user drags within a range; its parent hears WM_COMMAND.
#include <QMouseEvent>
#include <QPainter>

#include "platform/ui/qt_controls.h"

namespace miravo {

namespace {

// Lets the user drag a bar across its parent and tells the parent when the drag ends.
// SplitterWidget follows the mouse and moves itself, within the range if one is set, then runs its
// callback on release. SplitterImpl turns that callback into a kBnClicked command, after which
// Pos() gives the bar's new place. Range and direction can be set by method or by message.
class SplitterWidget : public QWidget {
 public:
  SplitterWidget(QWidget* parent, std::function<void()> on_moved) : QWidget(parent), on_moved_(std::move(on_moved)) {
    // Called for the cursor; the field already starts out false.
    SetHorizontal(false);
  }
  void SetHorizontal(bool horizontal) {
    horizontal_ = horizontal;
    // The names cross over: a horizontal bar moves up and down, which is the movement SplitVCursor
    // shows.
    setCursor(horizontal ? Qt::SplitVCursor : Qt::SplitHCursor);
  }
  void SetRange(int low, int high) {
    // Does not move the bar; the new limits apply from the next MoveTo.
    low_ = low;
    high_ = high;
  }
  // The widget's own position is the one record of where the bar stands, so a move by the parent
  // shows up here too.
  int Pos() const { return horizontal_ ? y() : x(); }
  bool horizontal() const { return horizontal_; }
  // Moves the bar to `pos` (parent coordinates), kept inside the range when one is given.
  void MoveTo(int pos) {
    // Equal or reversed bounds, such as the initial 0 and 0, mean no limit; the test also meets
    // std::clamp's need for low not above high. With 50 and 200, a position of 30 becomes 50.
    if (high_ > low_) pos = std::clamp(pos, low_, high_);
    if (horizontal_) move(x(), pos); else move(pos, y());
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), palette().color(QPalette::Mid));
  }
  void mousePressEvent(QMouseEvent* event) override {
    // Where inside the bar it was gripped, so the bar does not jump to put its edge under the
    // pointer.
    grab_ = horizontal_ ? event->position().toPoint().y() : event->position().toPoint().x();
    dragging_ = true;
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    if (!dragging_) return;
    // The event's position is relative to the bar, which itself moves, so it is mapped to the
    // parent. Bar at x 100, gripped at 3, pointer now at 13: 113 in the parent, minus 3, moves the
    // bar to 110.
    const QPoint p = mapToParent(event->position().toPoint());
    MoveTo((horizontal_ ? p.y() : p.x()) - grab_);
  }
  void mouseReleaseEvent(QMouseEvent*) override {
    if (!dragging_) return;
    dragging_ = false;
    // Runs once per release, even if the bar did not move; nothing is reported during the drag.
    on_moved_();
  }

 private:
  std::function<void()> on_moved_;
  bool horizontal_ = false;
  bool dragging_ = false;
  int grab_ = 0;
  int low_ = 0;
  int high_ = 0;
};

class SplitterImpl : public ControlImpl, public SplitterControl {
 public:
  SplitterImpl(QtEngineWindow* owner, QWidget* parent)
      : ControlImpl(owner), bar_(new SplitterWidget(parent, [this] { owner_->NotifyCommand(kBnClicked); })) {}
  QWidget* widget() override { return bar_; }
  UiControl* Interface() override { return this; }
  UiEngineWindow* Window() override { return owner_; }
  QString Text() override { return QString(); }
  void SetText(const QString&) override {}
  void SetRange(int low, int high) override { bar_->SetRange(low, high); }
  void SetHorizontal(bool horizontal) override { bar_->SetHorizontal(horizontal); }
  int Pos() override { return bar_->Pos(); }
  void ApplyLook(const SkinLook& look) override { ApplyLookColors(bar_, look); }
  std::optional<LResult> DefaultMessage(uint32_t message, WParam wparam, LParam lparam) override {
    if (message == kUiSplitterRange) {
      SetRange(static_cast<int>(wparam), static_cast<int>(lparam));
      return 1;
    }
    if (message == kUiSplitterOrient) {
      // Any value other than 1 makes the bar vertical.
      SetHorizontal(wparam == 1);
      return 1;
    }
    return std::nullopt;
  }
  std::string DumpState() override {
    return std::string(bar_->horizontal() ? "horz" : "vert") + " pos=" + std::to_string(Pos());
  }

 private:
  SplitterWidget* bar_;
};

}  // namespace

std::unique_ptr<ControlImpl> MakeSplitterControl(const ControlArgs& a) {
  return a.kind == UiKind::kSplitterBar ? std::make_unique<SplitterImpl>(a.owner, a.parent) : nullptr;
}

}  // namespace miravo
