/*
 * Turns skin XML, colour texts and picture names into Qt values. ParseSkinLook reads only the root
 * element's attributes and gets its pictures through ResolveSkinFile and LoadSkinPicture.
 * ParseDataNode copies a whole element tree, while ParseRichLabel flattens markup into text and
 * one colour. The two parsers with an `out` pointer fill a local object first, so a failed parse
 * leaves the caller's object unchanged.
 */
#include "platform/ui/skin_look.h"

#include <QDir>
#include <QFileInfo>
#include <QXmlStreamReader>

#include <algorithm>

namespace miravo {
namespace {

QString ToQ(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

bool ParseBool(const QString& v) { return v.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 || v == QLatin1String("1"); }

}  // namespace

// "255, 128,0" gives red 255, green 128, blue 0. Missing or unreadable parts count as 0, so "10"
// gives 10, 0, 0. Empty text and "-1,-1,-1" mean no colour.
std::optional<QColor> ParseSkinColor(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int v[4] = {0, 0, 0, 0};
  size_t pos = 0;
  for (int i = 0; i < 4 && pos <= text.size(); ++i) {
    const size_t comma = text.find(',', pos);
    const std::string_view piece = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    v[i] = QString::fromUtf8(piece.data(), static_cast<qsizetype>(piece.size())).trimmed().toInt();
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  if (v[0] == -1 && v[1] == -1 && v[2] == -1) return std::nullopt;
  // Only the low byte of each part is kept: 256 becomes 0, and a single -1 becomes 255.
  return QColor(v[0] & 0xFF, v[1] & 0xFF, v[2] & 0xFF);
}

// Red sits in the lowest byte: 0x00332211 gives red 0x11, green 0x22, blue 0x33.
std::optional<QColor> ColorFromRef(UiColor color) {
  if (color == kNoColor) return std::nullopt;
  return QColor(static_cast<int>(color & 0xFF), static_cast<int>((color >> 8) & 0xFF),
                static_cast<int>((color >> 16) & 0xFF));
}

// Returns a null string for a name that is empty, absolute or has a ".." step. Backslashes are
// converted first, so the checks need to know only one separator.
QString ResolveSkinFile(const QString& folder, std::string_view name) {
  QString n = ToQ(name);
  n.replace(QLatin1Char('\\'), QLatin1Char('/'));
  while (n.startsWith(QLatin1String("./"))) n.remove(0, 2);
  // The colon test turns away drive letters and Qt resource paths such as ":/x".
  if (n.isEmpty() || n.startsWith(QLatin1Char('/')) || QDir::isAbsolutePath(n) || n.contains(QLatin1Char(':'))) {
    return QString();
  }
  for (const QString& piece : n.split(QLatin1Char('/'))) {
    // Only a whole piece counts: "a/../b.png" is refused, "a..b.png" is not.
    if (piece == QLatin1String("..")) return QString();
  }
  // QDir would take an empty folder for the current directory.
  if (folder.isEmpty()) return QString();
  return QDir(folder).filePath(n);
}

QImage LoadSkinPicture(const QString& path, std::optional<QColor> key) {
  if (path.isEmpty()) return QImage();
  QImage image(path);
  if (image.isNull()) return image;
  // The cast to QRgb below needs exactly 32 bits per pixel in this layout.
  image = image.convertToFormat(QImage::Format_ARGB32);
  if (key) {
    // Alpha is masked off on both sides, so a pixel matches by colour alone and then becomes fully
    // transparent.
    const QRgb k = key->rgb() & 0xFFFFFF;
    for (int y = 0; y < image.height(); ++y) {
      QRgb* line = reinterpret_cast<QRgb*>(image.scanLine(y));
      for (int x = 0; x < image.width(); ++x) {
        if ((line[x] & 0xFFFFFF) == k) line[x] = 0;
      }
    }
  }
  return image;
}

bool ParseSkinLook(std::string_view xml, const QString& folder, SkinLook* out) {
  QXmlStreamReader reader(ToQ(xml));
  while (!reader.atEnd() && !reader.isStartElement()) reader.readNext();
  if (!reader.isStartElement()) return false;
  const QXmlStreamAttributes a = reader.attributes();
  SkinLook look;
  auto attr = [&](const char* name) { return a.value(QLatin1String(name)).toString(); };
  auto has = [&](const char* name) { return a.hasAttribute(QLatin1String(name)); };
  if (has("font")) look.font_face = attr("font");
  if (has("fontsize")) look.font_px = attr("fontsize").toInt();
  if (has("bold")) look.bold = ParseBool(attr("bold"));
  auto color = [&](const char* name) -> std::optional<QColor> {
    if (!has(name)) return std::nullopt;
    return ParseSkinColor(attr(name).toStdString());
  };
  look.color = color("color");
  look.shadow_color = color("shadow_color");
  look.bg_color = color("bgcolor");
  // Read before the pictures, because the picture lambda applies this key to all three of them.
  const std::optional<QColor> key = color("transparent_key");
  auto picture = [&](const char* name) {
    if (!has(name)) return QImage();
    return LoadSkinPicture(ResolveSkinFile(folder, attr(name).toStdString()), key);
  };
  look.image = picture("image");
  look.hover_image = picture("hover_image");
  look.pressed_image = picture("pressed_image");
  if (has("align")) {
    const QString v = attr("align");
    // Any other value means left; without the attribute the SkinLook default stays.
    look.align = v == QLatin1String("center") ? Qt::AlignCenter
                 : v == QLatin1String("right") ? (Qt::AlignRight | Qt::AlignVCenter)
                                               : (Qt::AlignLeft | Qt::AlignVCenter);
  }
  if (has("border")) look.border = ParseBool(attr("border"));
  // A missing or unreadable number gives 0, and a negative one such as "-5" is raised to 0.
  auto number = [&](const char* name) { return std::max(0, attr(name).toInt()); };
  look.width = number("width");
  look.height = number("height");
  look.min_width = number("minwidth");
  look.min_height = number("minheight");
  look.max_width = number("maxwidth");
  look.max_height = number("maxheight");
  if (has("dock")) {
    const QString v = attr("dock");
    look.dock = v == QLatin1String("top")      ? SkinLook::Dock::kTop
                : v == QLatin1String("bottom") ? SkinLook::Dock::kBottom
                : v == QLatin1String("left")   ? SkinLook::Dock::kLeft
                : v == QLatin1String("right")  ? SkinLook::Dock::kRight
                : v == QLatin1String("fill")   ? SkinLook::Dock::kFill
                                               : SkinLook::Dock::kNone;
  }
  *out = std::move(look);
  return true;
}

RichLabel ParseRichLabel(std::string_view text) {
  RichLabel label;
  const QString q = ToQ(text);
  // Text that does not start with a tag is taken literally, outer spaces included.
  if (!q.trimmed().startsWith(QLatin1Char('<'))) {
    label.text = q;
    return label;
  }
  QXmlStreamReader reader(q);
  QString collected;
  int depth = 0;
  while (!reader.atEnd()) {
    reader.readNext();
    if (reader.isStartElement()) {
      // Markup nested too deeply stops the reading, but the text collected so far is still used.
      if (++depth > kMaxDataDepth) break;
      // The first colour that parses wins, wherever it stands: <a color="255,0,0">Hi
      // <b>you</b></a> gives "Hi you" in red.
      if (!label.color && reader.attributes().hasAttribute(QLatin1String("color"))) {
        label.color = ParseSkinColor(reader.attributes().value(QLatin1String("color")).toString().toStdString());
      }
    } else if (reader.isEndElement()) {
      --depth;
    } else if (reader.isCharacters()) {
      collected += reader.text();
    }
  }
  // If an error comes after some text was read, that text is kept instead.
  if (reader.hasError() && collected.isEmpty()) {
    label.text = q;  // not XML after all: show it as it is
    label.color.reset();
    return label;
  }
  label.text = collected;
  return label;
}

namespace {

// Expects the reader on a start element and leaves it on the matching end element. The depth limit
// bounds the recursion.
bool ReadNode(QXmlStreamReader& reader, DataNode* node, int depth) {
  if (depth > kMaxDataDepth) return false;
  node->tag = reader.name().toString();
  for (const QXmlStreamAttribute& a : reader.attributes()) {
    node->attrs[a.name().toString()] = a.value().toString();
  }
  while (!reader.atEnd()) {
    reader.readNext();
    if (reader.isStartElement()) {
      DataNode child;
      // The call consumes the child's end tag, so an end element seen in this loop is always the
      // node's own.
      if (!ReadNode(reader, &child, depth + 1)) return false;
      node->children.push_back(std::move(child));
    } else if (reader.isCharacters()) {
      // Text around children is joined: <a>x<b/>y</a> gives "xy", without the child's position.
      node->text += reader.text();
    } else if (reader.isEndElement()) {
      return true;
    }
  }
  return !reader.hasError();
}

}  // namespace

bool ParseDataNode(std::string_view xml, DataNode* out) {
  QXmlStreamReader reader(ToQ(xml));
  while (!reader.atEnd() && !reader.isStartElement()) reader.readNext();
  if (!reader.isStartElement()) return false;
  DataNode node;
  // The tree is read only up to the root's end tag; whatever follows it is not looked at.
  if (!ReadNode(reader, &node, 0) || reader.hasError()) return false;
  *out = std::move(node);
  return true;
}

}  // namespace miravo
