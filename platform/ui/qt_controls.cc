// What the control families share, and the registration of the families.
#include <QDir>
#include <QGraphicsDropShadowEffect>
#include <QXmlStreamReader>

#include "platform/ui/qt_controls.h"

namespace miravo {
namespace {

// Name filters for PicturesOf. The width of 7 just holds "*.jpeg" and its terminating zero; a
// longer pattern needs a wider array.
constexpr char kPictureSuffixes[][7] = {"*.png", "*.gif", "*.jpg", "*.jpeg", "*.bmp"};

using ControlFamily = std::unique_ptr<ControlImpl> (*)(const ControlArgs&);

// Every family of controls; each answers null for a kind that is not its own.
constexpr ControlFamily kFamilies[] = {
    MakePanelControl,    MakeStaticControl,   MakeButtonControl,       MakeEditControl,
    MakeComboControl,    MakeRangeControl,    MakeDateControl,         MakeSplitterControl,
    MakeListBoxControl,  MakeTreeControl,     MakeListControl,         MakeMenuControl,
    MakeRichTextControl, MakeTooltipControl,  MakePicturePanelControl, MakeCardControl,
};

}  // namespace

QString ToQString(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Starts from the widget's present palette, so a colour missing from the look leaves the old one
// in force.
void ApplyLookColors(QWidget* widget, const SkinLook& look) {
  QPalette palette = widget->palette();
  if (look.color) {
    palette.setColor(QPalette::WindowText, *look.color);
    palette.setColor(QPalette::Text, *look.color);
    palette.setColor(QPalette::ButtonText, *look.color);
  }
  if (look.bg_color) {
    palette.setColor(QPalette::Window, *look.bg_color);
    palette.setColor(QPalette::Base, *look.bg_color);
    palette.setColor(QPalette::Button, *look.bg_color);
    widget->setAutoFillBackground(true);
  }
  widget->setPalette(palette);
}

void SetTextShadow(QWidget* widget, const QColor& color) {
  // The effect works on everything the widget draws; with no blur the shadow is a sharp copy.
  auto* effect = new QGraphicsDropShadowEffect(widget);
  effect->setBlurRadius(0);
  effect->setOffset(1, 1);
  effect->setColor(color);
  widget->setGraphicsEffect(effect);  // replaces (and frees) an earlier one
}

QStringList PicturesOf(const QString& folder) {
  QStringList filters;
  for (const char* s : kPictureSuffixes) filters << QString::fromLatin1(s);
  QDir dir(folder);
  // The sort by name fixes the numbers that picture indexes refer to. A folder that does not exist
  // gives an empty list.
  QStringList files = dir.entryList(filters, QDir::Files, QDir::Name);
  for (QString& f : files) f = dir.filePath(f);
  return files;
}

// Takes the first "syspic" element: index 3 gives 3, while a missing, non-numeric or negative
// index gives nullopt.
std::optional<int> SysPicIndex(std::string_view xml) {
  const QString q = ToQString(xml);
  // Spares plain texts the XML parser.
  if (!q.contains(QLatin1String("syspic"))) return std::nullopt;
  QXmlStreamReader reader(q);
  // atEnd() also turns true on a parse error, so malformed text ends the loop and gives nullopt.
  while (!reader.atEnd()) {
    reader.readNext();
    if (reader.isStartElement() && reader.name() == QLatin1String("syspic")) {
      bool ok = false;
      const qlonglong v = reader.attributes().value(QLatin1String("index")).toLongLong(&ok);
      // Parsed as 64 bits and then limited to what an int holds, so the cast below loses nothing.
      if (!ok || v < 0 || v > 0x7FFFFFFF) return std::nullopt;
      return static_cast<int>(v);
    }
  }
  return std::nullopt;
}

// The first family that returns an object wins; null means that no family knows the kind.
std::unique_ptr<ControlImpl> MakeControlImpl(UiKind kind, QtEngineWindow* owner,
                                             QWidget* parent, uint32_t style) {
  const ControlArgs args{kind, owner, parent, style};
  for (ControlFamily make : kFamilies) {
    if (std::unique_ptr<ControlImpl> impl = make(args)) return impl;
  }
  return nullptr;
}

}  // namespace miravo
