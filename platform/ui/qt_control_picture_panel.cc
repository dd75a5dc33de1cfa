// The picture panel: a popup grid of a folder's pictures.
#include <QGridLayout>
#include <QToolButton>

#include "platform/ui/qt_controls.h"

namespace miravo {

namespace {

// Shows a folder's pictures as a grid of buttons in a popup and tells a window which one was
// picked. LoadFolder makes one button per picture, Relayout places them by the panel's width, and
// PopupAt records the window to tell before showing the panel. A click runs Choose, which hides
// the panel and sends the picture's position in the folder listing.
class PicturePanelImpl : public ControlImpl, public PicturePanel {
 public:
  PicturePanelImpl(QtEngineWindow* owner, QWidget* parent) : ControlImpl(owner), panel_(new SkinPanel(parent)) {
    // The popup flag makes the panel a window of its own even with a parent, so PopupAt's
    // coordinates are screen coordinates, and a click outside closes it.
    panel_->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
    grid_ = new QGridLayout(panel_);
    grid_->setContentsMargins(2, 2, 2, 2);
    grid_->setSpacing(1);
  }
  QWidget* widget() override { return panel_; }
  UiControl* Interface() override { return this; }
  UiEngineWindow* Window() override { return owner_; }
  bool LoadFolder(std::string_view folder) override {
    // Deleting a button also takes it out of the grid and ends its click connection. The old
    // pictures go even when the new folder turns out to be empty.
    for (QToolButton* b : buttons_) delete b;
    buttons_.clear();
    const QStringList pics = PicturesOf(ToQString(folder));
    for (int i = 0; i < pics.size(); ++i) {
      auto* b = new QToolButton(panel_);
      b->setIcon(QIcon(pics[i]));
      b->setIconSize(QSize(cell_w_, cell_h_));
      b->setAutoRaise(true);
      b->setObjectName(QStringLiteral("picture_%1").arg(i));
      // The index is captured by value and stays right because the buttons are rebuilt as a whole,
      // never inserted or removed singly.
      QObject::connect(b, &QToolButton::clicked, b, [this, i] { Choose(i); });
      buttons_.push_back(b);
    }
    Relayout();
    return !pics.isEmpty();
  }
  void SetCellSize(int width, int height) override {
    // At least 1, which also keeps the cell width that Relayout divides by positive.
    cell_w_ = std::max(1, width);
    cell_h_ = std::max(1, height);
    for (QToolButton* b : buttons_) b->setIconSize(QSize(cell_w_, cell_h_));
    Relayout();
  }
  void SetSelected(int index) override { selected_ = index; }
  void PopupAt(Hwnd owner, int x, int y, int width, int height) override {
    owner_window_ = owner;
    panel_->setGeometry(x, y, std::max(width, 1), std::max(height, 1));
    // Must follow setGeometry, since the number of columns comes from the new width.
    Relayout();
    panel_->show();
  }
  int PictureCount() override { return static_cast<int>(buttons_.size()); }
  bool ApplyData(const DataNode& data) override {
    // The height is read just when a width is given; a cellheight alone changes nothing.
    if (data.attrs.count(QStringLiteral("cellwidth"))) SetCellSize(data.Attr("cellwidth").toInt(), data.Attr("cellheight").toInt());
    if (data.attrs.count(QStringLiteral("folder"))) {
      const QString folder = ResolveSkinFile(owner_->engine()->skin_folder(), data.Attr("folder").toStdString());
      // A folder that does not resolve leaves the present pictures in place.
      if (!folder.isEmpty()) LoadFolder(folder.toStdString());
    }
    return true;
  }
  void ApplyLook(const SkinLook& look) override { panel_->SetBackground(look.image, look.bg_color); }
  std::string DumpState() override { return "pictures=" + std::to_string(buttons_.size()); }
  // For the driver: as a user's click on picture `index`.
  void Choose(int index) {
    panel_->hide();
    if (owner_window_ != kNoWindow) {
      owner_->engine()->windows()->SendMessage(owner_window_, kUiPictureChosen, 0, index);
    }
  }

 private:
  void Relayout() {
    const int cell = cell_w_ + 6;
    // With 24-pixel icons a cell is 30 wide, so a panel of 200 has 6 columns and picture 7 lands
    // in row 1, column 1. A panel narrower than one cell still gets one column.
    const int columns = std::max(1, (panel_->width() > 0 ? panel_->width() : 8 * cell) / cell);
    for (size_t i = 0; i < buttons_.size(); ++i) {
      // Adding a button that is already in the grid moves it to its new cell.
      grid_->addWidget(buttons_[i], static_cast<int>(i) / columns, static_cast<int>(i) % columns);
    }
  }
  SkinPanel* panel_;
  QGridLayout* grid_;
  std::vector<QToolButton*> buttons_;
  int cell_w_ = 24;
  int cell_h_ = 24;
  int selected_ = -1;
  Hwnd owner_window_ = kNoWindow;
};

}  // namespace

std::unique_ptr<ControlImpl> MakePicturePanelControl(const ControlArgs& a) {
  return a.kind == UiKind::kPictureDlg ? std::make_unique<PicturePanelImpl>(a.owner, a.parent) : nullptr;
}

}  // namespace miravo
