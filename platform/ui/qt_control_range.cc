// Controls that show a position in a range: the trackbar and the progress bar.
#include <QProgressBar>
#include <QSlider>

#include "platform/ui/qt_controls.h"

namespace miravo {

namespace {

// Wraps a Qt slider and a Qt progress bar as controls that can be driven by method calls or by
// window messages. The trackbar also reports back: user actions on the slider go through Report to
// the parent as scroll messages, while positions set by the program stay silent. The progress bar
// sends nothing. In both, DefaultMessage answers the messages it knows and returns nullopt for the
// rest.
class TrackbarImpl : public ControlImpl, public TrackbarControl {
 public:
  // Bit 0x2 of the style picks the vertical form: 0x3 is vertical, 0x1 horizontal. Report later
  // reads the orientation back to choose its message.
  TrackbarImpl(QtEngineWindow* owner, QWidget* parent, uint32_t style)
      : ControlImpl(owner), slider_(new QSlider((style & 0x2) ? Qt::Vertical : Qt::Horizontal, parent)) {
    slider_->setRange(0, 100);
    QObject::connect(slider_, &QSlider::sliderMoved, slider_, [this](int pos) { Report(kTbThumbTrack, pos); });
    QObject::connect(slider_, &QSlider::sliderReleased, slider_, [this] { Report(kTbEndTrack, slider_->value()); });
    QObject::connect(slider_, &QSlider::actionTriggered, slider_, [this](int action) {
      // A drag is already reported by sliderMoved and sliderReleased, so it is left out here to
      // avoid reporting it twice. The queued call below has the slider as its context, so it is
      // dropped if the slider is destroyed first.
      if (action == QAbstractSlider::SliderMove || slider_->isSliderDown()) return;
      // Page and line steps: the value changes after this signal; report it then.
      QMetaObject::invokeMethod(slider_, [this] { Report(kTbEndTrack, slider_->value()); }, Qt::QueuedConnection);
    });
  }
  QWidget* widget() override { return slider_; }
  UiControl* Interface() override { return this; }
  UiEngineWindow* Window() override { return owner_; }
  QString Text() override { return QString(); }
  void SetText(const QString&) override {}
  void SetRange(int min, int max) override { slider_->setRange(min, std::max(min, max)); }
  int Min() override { return slider_->minimum(); }
  int Max() override { return slider_->maximum(); }
  void SetPos(int pos) override {
    // Without the blocker, a SetPos during a drag would make Qt emit sliderMoved and the parent
    // would hear its own change as a user's. The value itself is clamped by Qt: 150 in 0~100
    // becomes 100.
    QSignalBlocker block(slider_);
    slider_->setValue(pos);
  }
  int Pos() override { return slider_->value(); }
  void SetPageSize(int page) override { slider_->setPageStep(std::max(1, page)); }
  void SetLineSize(int step) override { slider_->setSingleStep(std::max(1, step)); }
  bool IsDragging() override { return slider_->isSliderDown(); }
  std::optional<LResult> DefaultMessage(uint32_t message, WParam, LParam lparam) override {
    const int v = static_cast<int>(lparam);
    switch (message) {
      case kTbmGetPos: return Pos();
      case kTbmSetPos: SetPos(v); return 0;
      // Qt moves the other bound when the two would cross: with 0~100, a minimum of 120 gives
      // 120~120. A maximum below the minimum pulls the minimum down, whereas SetRange raises the
      // maximum instead.
      case kTbmSetRangeMin: slider_->setMinimum(v); return 0;
      case kTbmSetRangeMax: slider_->setMaximum(v); return 0;
      case kTbmSetPageSize: SetPageSize(v); return 0;
      default: return std::nullopt;
    }
  }
  std::string DumpState() override {
    return "pos=" + std::to_string(Pos()) + " range=" + std::to_string(Min()) + "~" + std::to_string(Max());
  }

 private:
  void Report(uint16_t code, int pos) {
    // The position is cut to 16 bits, so -1 travels as 65535. The trackbar's own handle goes along
    // so that a parent with several can tell them apart.
    owner_->NotifyParent(slider_->orientation() == Qt::Horizontal ? kWmHScroll : kWmVScroll,
                         MakeLong(code, static_cast<uint16_t>(pos)), static_cast<LParam>(owner_->Handle()));
  }
  QSlider* slider_;
};

class ProgressImpl : public ControlImpl, public ProgressControl {
 public:
  ProgressImpl(QtEngineWindow* owner, QWidget* parent) : ControlImpl(owner), bar_(new QProgressBar(parent)) {
    bar_->setRange(0, 100);
    // A new QProgressBar stands one below its minimum; setting 0 makes Pos() answer 0 from the
    // start.
    bar_->setValue(0);
    bar_->setTextVisible(false);
  }
  QWidget* widget() override { return bar_; }
  UiControl* Interface() override { return this; }
  UiEngineWindow* Window() override { return owner_; }
  QString Text() override { return QString(); }
  void SetText(const QString&) override {}
  // If the current value falls outside the new range, Qt resets the bar to one below the minimum:
  // at 80, a new range of 0~50 makes Pos() answer -1. Callers should set the position after the
  // range.
  void SetRange(int min, int max) override { bar_->setRange(min, std::max(min, max)); }
  // Unlike the slider, QProgressBar ignores a value outside its range: 150 in 0~100 leaves the bar
  // where it was.
  void SetPos(int pos) override { bar_->setValue(pos); }
  int Pos() override { return bar_->value(); }
  std::optional<LResult> DefaultMessage(uint32_t message, WParam wparam, LParam lparam) override {
    switch (message) {
      case 0x0402: {  // set position -> previous
        // Read before SetPos overwrites it, because the old position is the answer. The new one
        // comes in wparam here, while the trackbar takes its position from lparam.
        const int old = Pos();
        SetPos(static_cast<int>(wparam));
        return old;
      }
      case 0x0406:  // set 32-bit range
        SetRange(static_cast<int>(wparam), static_cast<int>(lparam));
        return 0;
      case 0x0408:  // get position
        return Pos();
      default: return std::nullopt;
    }
  }
  void ApplyLook(const SkinLook& look) override { ApplyLookColors(bar_, look); }
  std::string DumpState() override { return "pos=" + std::to_string(Pos()); }

 private:
  QProgressBar* bar_;
};

}  // namespace

std::unique_ptr<ControlImpl> MakeRangeControl(const ControlArgs& a) {
  switch (a.kind) {
    case UiKind::kTrackbar: return std::make_unique<TrackbarImpl>(a.owner, a.parent, a.style);
    case UiKind::kProgressBar: return std::make_unique<ProgressImpl>(a.owner, a.parent);
    default: return nullptr;
  }
}

}  // namespace miravo
