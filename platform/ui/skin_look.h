// The look of engine windows: templates (fonts, colours, pictures), skin pictures with a
// colour key, and the small XML texts that items and cells carry.
//
// Threading: UI (QPixmap); the parsing functions are pure and may run anywhere.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QColor>
#include <QImage>
#include <QString>

#include "platform/ui/ui_types.h"

namespace miravo {

// Everything a template may set; unset fields leave the widget as it is.
struct SkinLook {
  std::optional<QString> font_face;
  int font_px = 0;        // 0: not given
  std::optional<bool> bold;
  std::optional<QColor> color;
  std::optional<QColor> shadow_color;
  std::optional<QColor> bg_color;
  QImage image;           // background (stretched)
  QImage hover_image;
  QImage pressed_image;
  std::optional<Qt::Alignment> align;
  std::optional<bool> border;
  // Sizes in pixels (0: not given): width and height apply to a window made with no
  // size; the limits always.
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  int max_width = 0;
  int max_height = 0;
  // Docking inside the parent: the window takes that edge of what its earlier docked
  // siblings left (fill: all of it), and follows the parent's size.
  enum class Dock { kNone, kTop, kBottom, kLeft, kRight, kFill };
  std::optional<Dock> dock;
};

// "r,g,b[,a]" as the skin writes colours (missing numbers count 0); nullopt when the
// text is empty or all of r, g, b are -1.
std::optional<QColor> ParseSkinColor(std::string_view text);
// 0x00BBGGRR -> QColor; nullopt for kNoColor.
std::optional<QColor> ColorFromRef(UiColor color);

// Resolves `name` inside `folder`: the name must be relative and must not step out of the
// folder (".." pieces and absolute names are refused, as are backslash-absolute ones);
// backslashes count as separators. Empty on refusal.
QString ResolveSkinFile(const QString& folder, std::string_view name);

// Loads a picture; with a key, every pixel of exactly that colour becomes transparent.
// Null image when the file cannot be read.
QImage LoadSkinPicture(const QString& path, std::optional<QColor> key);

// Parses a template element. Files are resolved in `folder`; a picture that cannot be
// read is left out. False when the text is not one XML element.
bool ParseSkinLook(std::string_view xml, const QString& folder, SkinLook* out);

// A shown text from an item's text: plain text stays as it is; a small XML text gives the
// concatenation of its text nodes and the colour of its first element with "color".
struct RichLabel {
  QString text;
  std::optional<QColor> color;
};
RichLabel ParseRichLabel(std::string_view text);

// The attributes and children of the one element of a data text, as a tiny tree.
struct DataNode {
  QString tag;
  std::map<QString, QString> attrs;
  QString text;  // concatenated direct text
  std::vector<DataNode> children;
  QString Attr(const char* name) const {
    auto it = attrs.find(QString::fromLatin1(name));
    return it == attrs.end() ? QString() : it->second;
  }
};
// Nesting limit: deeper data is an attack, not a description.
inline constexpr int kMaxDataDepth = 32;
bool ParseDataNode(std::string_view xml, DataNode* out);

}  // namespace miravo
