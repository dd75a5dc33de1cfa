// Internal: the kind-specific parts of engine windows. Each family of controls has a file
// of its own (qt_control_<family>.cc) with one factory; MakeControlImpl (qt_controls.cc)
// asks the families in turn. The few helpers and widgets the families share are here.
//
//   qt_control_panel.cc          windows, panels, control hosts, the capture window
//   qt_control_static.cc         static texts and pictures
//   qt_control_button.cc         buttons, check and radio boxes, group box, hyperlink
//   qt_control_edit.cc           edit
//   qt_control_combo.cc          combo box
//   qt_control_range.cc          trackbar and progress bar
//   qt_control_date.cc           date-and-time picker and calendar
//   qt_control_splitter.cc       splitter bar
//   qt_control_list_box.cc       list box, message list box, icon list
//   qt_control_tree.cc           tree view, the system's tree, group list
//   qt_control_list.cc           lists with columns
//   qt_control_menu.cc           popup menu and menubar
//   qt_control_rich_text.cc      rich transcript and rich input
//   qt_control_tooltip.cc        tooltip
//   qt_control_picture_panel.cc  the popup grid of a folder's pictures
//   qt_control_card.cc           card
//
// Threading: UI.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <QImage>
#include <QStringList>
#include <QWidget>

#include "platform/ui/qt_engine_window.h"

namespace miravo {

QString ToQString(std::string_view s);
// Text and background colours of a template on a widget's palette.
void ApplyLookColors(QWidget* widget, const SkinLook& look);
// A shadow one pixel down and right of what the widget draws, in `color`.
void SetTextShadow(QWidget* widget, const QColor& color);

// Item data roles of the item views (list box, tree, list).
constexpr int kDataRole = Qt::UserRole + 1;
constexpr int kHandleRole = Qt::UserRole + 2;
constexpr int kInsertValueRole = Qt::UserRole + 3;

// The pictures of a folder in the one order every control numbers them: by file name.
QStringList PicturesOf(const QString& folder);
// "syspic" index of an item text, when it names a picture.
std::optional<int> SysPicIndex(std::string_view xml);

// A plain area that paints a background colour and a stretched skin picture; as a
// top-level window with a keyed picture it takes the picture's shape.
class SkinPanel : public QWidget {
 public:
  explicit SkinPanel(QWidget* parent);
  void SetBackground(const QImage& image, std::optional<QColor> color);
  // A picture painted at the top-left over the background (the capture window's grab).
  void SetExtra(const QImage& image) {
    extra_ = image;
    update();
  }
  void SetOnShow(std::function<void()> on_show) { on_show_ = std::move(on_show); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void UpdateMask();
  QImage image_;
  QImage extra_;
  std::optional<QColor> color_;
  std::function<void()> on_show_;
};

// What every family factory is given: the kind asked for, the window it serves, the
// parent widget and the window style bits.
struct ControlArgs {
  UiKind kind;
  QtEngineWindow* owner;
  QWidget* parent;
  uint32_t style;
};

// One factory per family: the kind's implementation, or null when the kind is not of
// that family.
std::unique_ptr<ControlImpl> MakePanelControl(const ControlArgs& a);
std::unique_ptr<ControlImpl> MakeStaticControl(const ControlArgs& a);
std::unique_ptr<ControlImpl> MakeButtonControl(const ControlArgs& a);
std::unique_ptr<ControlImpl> MakeEditControl(const ControlArgs& a);
std::unique_ptr<ControlImpl> MakeComboControl(const ControlArgs& a);
std::unique_ptr<ControlImpl> MakeRangeControl(const ControlArgs& a);
std::unique_ptr<ControlImpl> MakeDateControl(const ControlArgs& a);
std::unique_ptr<ControlImpl> MakeSplitterControl(const ControlArgs& a);
std::unique_ptr<ControlImpl> MakeListBoxControl(const ControlArgs& a);
std::unique_ptr<ControlImpl> MakeTreeControl(const ControlArgs& a);
std::unique_ptr<ControlImpl> MakeListControl(const ControlArgs& a);
std::unique_ptr<ControlImpl> MakeMenuControl(const ControlArgs& a);
std::unique_ptr<ControlImpl> MakeRichTextControl(const ControlArgs& a);
std::unique_ptr<ControlImpl> MakeTooltipControl(const ControlArgs& a);
std::unique_ptr<ControlImpl> MakePicturePanelControl(const ControlArgs& a);
std::unique_ptr<ControlImpl> MakeCardControl(const ControlArgs& a);

}  // namespace miravo
