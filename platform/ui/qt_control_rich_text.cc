// Rich text: the transcript (a read-only view of a conversation) and the rich input.
#include <QAbstractTextDocumentLayout>
#include <QFontDialog>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextImageFormat>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/ui/qt_controls.h"

namespace miravo {

namespace {

// The pictures of a face folder, listed once per folder: a message with many faces costs
// one listing, not one per face.
class FaceFolder {
 public:
  void Set(std::string_view folder) {
    const QString path = ToQString(folder);
    if (path == folder_ && listed_) return;
    folder_ = path;
    pictures_ = PicturesOf(folder_);
    listed_ = true;
  }
  QString Picture(int index) const { return index >= 0 && index < pictures_.size() ? pictures_[index] : QString(); }

 private:
  QString folder_;
  QStringList pictures_;
  bool listed_ = false;
};

// Qt lays a line out in time that grows faster than its length when nothing in it may
// break (one 32 KB word costs a tenth of a second per append that follows it): a run of
// more than this many UTF-16 units without a blank gets an invisible break opportunity
// (U+200B) between two characters as the reader sees them (a letter and its accents, a
// surrogate pair stay whole). What the view answers as its text leaves them out.
constexpr int kMaxUnbrokenRun = 64;
constexpr QChar kZeroWidthSpace(0x200B);

QString WithBreaks(const QString& text) {
  QString out;
  out.reserve(text.size() + text.size() / kMaxUnbrokenRun);
  QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, text);
  int run = 0;  // units since the last blank or break
  for (qsizetype start = 0, end = clusters.toNextBoundary(); end > start; start = end, end = clusters.toNextBoundary()) {
    const QStringView cluster = QStringView(text).sliced(start, end - start);
    if (std::all_of(cluster.begin(), cluster.end(), [](QChar c) { return c.isSpace() || c == kZeroWidthSpace; })) {
      run = 0;
      out += cluster;
      continue;
    }
    if (run > 0 && run + cluster.size() > kMaxUnbrokenRun) {
      out += kZeroWidthSpace;
      run = 0;
    }
    // A cluster longer than a run by itself (a letter under a heap of accents: only a
    // hostile text has one) is broken inside too, between whole code points.
    for (QChar c : cluster) {
      if (run >= kMaxUnbrokenRun && !c.isLowSurrogate()) {
        out += kZeroWidthSpace;
        run = 0;
      }
      out += c;
      ++run;
    }
  }
  return out;
}

// One step of an append, read before anything is inserted.
struct Piece {
  enum class Kind { kParagraph, kText, kPicture } kind;
  QString text;  // the text, or the picture's path
  QTextCharFormat format;
};

// Reads the "message" elements of `xml` into pieces; false when the text is not XML, has a
// document type or an entity of its own, or passes the bounds of an append.
bool ReadMessages(std::string_view xml, const FaceFolder& faces, std::vector<Piece>* out) {
  if (xml.size() > kMaxTranscriptAppendBytes) return false;
  QXmlStreamReader reader(ToQString(xml));
  int depth = 0;
  bool in_message = false;
  QTextCharFormat format;
  while (!reader.atEnd()) {
    switch (reader.readNext()) {
      case QXmlStreamReader::DTD:
      case QXmlStreamReader::EntityReference:
        return false;  // entities are expanded by nobody here
      case QXmlStreamReader::StartElement: {
        if (++depth > kMaxTranscriptDepth) return false;
        const auto name = reader.name();
        if (name == QLatin1String("message")) {
          out->push_back({Piece::Kind::kParagraph, QString(), QTextCharFormat()});
          in_message = true;
          format = QTextCharFormat();
        } else if (in_message && name == QLatin1String("font")) {
          const QString color = reader.attributes().value(QLatin1String("color")).toString();
          if (std::optional<QColor> c = ParseSkinColor(color.toStdString())) format.setForeground(*c);
        } else if (in_message && name == QLatin1String("object") &&
                   reader.attributes().value(QLatin1String("type")) == QLatin1String("face")) {
          const QString path = faces.Picture(reader.attributes().value(QLatin1String("index")).toInt());
          if (!path.isEmpty()) out->push_back({Piece::Kind::kPicture, path, QTextCharFormat()});
        }
        break;
      }
      case QXmlStreamReader::EndElement:
        --depth;
        if (reader.name() == QLatin1String("message")) in_message = false;
        if (reader.name() == QLatin1String("font")) format = QTextCharFormat();
        break;
      case QXmlStreamReader::Characters:
        if (in_message && !reader.isWhitespace()) {
          out->push_back({Piece::Kind::kText, WithBreaks(reader.text().toString()), format});
        }
        break;
      default:
        break;
    }
  }
  return !reader.hasError();
}

// Writes the pieces at the cursor; a paragraph starts a new block where `break_before()`
// answers true (it is asked once per paragraph, in order).
template <typename BreakRule>
void WritePieces(QTextCursor* cursor, const std::vector<Piece>& pieces, BreakRule break_before) {
  for (const Piece& piece : pieces) {
    switch (piece.kind) {
      case Piece::Kind::kParagraph:
        if (break_before()) cursor->insertBlock();
        break;
      case Piece::Kind::kText:
        cursor->insertText(piece.text, piece.format);
        break;
      case Piece::Kind::kPicture: {
        QTextImageFormat image;
        image.setName(piece.text);
        cursor->insertImage(image);
        break;
      }
    }
  }
}

class TranscriptImpl : public ControlImpl, public TranscriptView {
 public:
  TranscriptImpl(QtEngineWindow* owner, QWidget* parent) : ControlImpl(owner), view_(new QTextBrowser(parent)) {
    view_->setOpenLinks(false);
  }
  QWidget* widget() override { return view_; }
  UiControl* Interface() override { return this; }
  UiEngineWindow* Window() override { return owner_; }
  QString Text() override { return view_->toPlainText().remove(kZeroWidthSpace); }
  void SetText(const QString& text) override { view_->setPlainText(text); }
  bool AppendXml(std::string_view xml) override {
    std::vector<Piece> pieces;
    if (!ReadMessages(xml, faces_, &pieces)) return false;
    bool any = false;
    QTextCursor cursor(view_->document());
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    WritePieces(&cursor, pieces, [&] {
      any = true;
      return !view_->document()->isEmpty();
    });
    cursor.endEditBlock();
    return any;
  }
  bool InsertXml(std::string_view xml, size_t paragraphs_below) override {
    QTextDocument* doc = view_->document();
    if (paragraphs_below == 0 || doc->isEmpty()) return AppendXml(xml);
    std::vector<Piece> pieces;
    if (!ReadMessages(xml, faces_, &pieces)) return false;
    if (pieces.empty()) return false;
    const int count = doc->blockCount();
    const QTextBlock at = paragraphs_below >= static_cast<size_t>(count)
                              ? doc->begin()
                              : doc->findBlockByNumber(count - static_cast<int>(paragraphs_below));
    // What is in sight: the first paragraph whole in sight and where it is.
    QScrollBar* bar = view_->verticalScrollBar();
    const bool at_end = bar->value() >= bar->maximum();
    QTextBlock first_whole = view_->cursorForPosition(QPoint(0, 0)).block();
    if (doc->documentLayout()->blockBoundingRect(first_whole).top() < bar->value() && first_whole.next().isValid()) {
      first_whole = first_whole.next();
    }
    const int top = first_whole.blockNumber();
    const qreal top_y = doc->documentLayout()->blockBoundingRect(first_whole).top();
    const bool above_top = at.blockNumber() <= top;
    QTextCursor cursor(at);
    cursor.beginEditBlock();
    bool first = true;
    WritePieces(&cursor, pieces, [&] { return !std::exchange(first, false); });
    cursor.insertBlock();  // the paragraph that was there follows in a block of its own
    cursor.endEditBlock();
    if (at_end) {
      bar->setValue(bar->maximum());
    } else if (above_top) {
      const QTextBlock moved = doc->findBlockByNumber(top + doc->blockCount() - count);
      bar->setValue(bar->value() + static_cast<int>(doc->documentLayout()->blockBoundingRect(moved).top() - top_y));
    }
    return true;
  }
  size_t ParagraphCount() override {
    return view_->document()->isEmpty() ? 0 : static_cast<size_t>(view_->document()->blockCount());
  }
  void SetFaceFolder(std::string_view folder) override { faces_.Set(folder); }
  void SetOptions(int, int) override {}
  void SetOwnerWindow(Hwnd owner) override { owner_window_ = owner; }
  void Clear() override { view_->clear(); }
  void ScrollToEnd() override { view_->verticalScrollBar()->setValue(view_->verticalScrollBar()->maximum()); }
  std::string PlainText() override { return Text().toStdString(); }
  std::string DumpState() override { return "blocks=" + std::to_string(view_->document()->isEmpty() ? 0 : view_->document()->blockCount()); }

 private:
  QTextBrowser* view_;
  FaceFolder faces_;
  Hwnd owner_window_ = kNoWindow;
};

constexpr char kFaceIndexProperty[] = "miravo_face";

class InputImpl : public ControlImpl, public MessageInput {
 public:
  InputImpl(QtEngineWindow* owner, QWidget* parent) : ControlImpl(owner), edit_(new QTextEdit(parent)) {
    edit_->setAcceptRichText(false);
  }
  QWidget* widget() override { return edit_; }
  UiControl* Interface() override { return this; }
  UiEngineWindow* Window() override { return owner_; }
  QString Text() override { return edit_->toPlainText(); }
  void SetText(const QString& text) override { edit_->setPlainText(text); }
  void ShowFontDialog() override {
    bool ok = false;
    const QFont font = QFontDialog::getFont(&ok, edit_->font(), edit_);
    if (ok) edit_->setFont(font);
  }
  void SetFaceFolder(std::string_view folder) override { faces_.Set(folder); }
  void InsertFace(int index) override {
    const QString path = faces_.Picture(index);
    QTextImageFormat image;
    image.setName(path.isEmpty() ? QStringLiteral("face:%1").arg(index) : path);
    image.setProperty(QTextFormat::UserProperty, index);
    edit_->textCursor().insertImage(image);
  }
  bool GetXml(std::string* out, size_t capacity) override {
    QString xml;
    QXmlStreamWriter w(&xml);
    w.writeStartElement(QStringLiteral("message"));
    const QFont font = edit_->font();
    const QColor color = edit_->palette().color(QPalette::Text);
    const QString rgb = QStringLiteral("%1,%2,%3").arg(color.red()).arg(color.green()).arg(color.blue());
    w.writeAttribute(QStringLiteral("font"), font.family());
    w.writeAttribute(QStringLiteral("size"), QString::number(font.pointSize() > 0 ? font.pointSize() : font.pixelSize()));
    w.writeAttribute(QStringLiteral("bold"), font.bold() ? QStringLiteral("1") : QStringLiteral("0"));
    w.writeAttribute(QStringLiteral("italic"), font.italic() ? QStringLiteral("1") : QStringLiteral("0"));
    bool any = false;
    QString pending;
    auto flush = [&] {
      if (pending.isEmpty()) return;
      w.writeStartElement(QStringLiteral("object"));
      w.writeAttribute(QStringLiteral("type"), QStringLiteral("text"));
      w.writeStartElement(QStringLiteral("font"));
      w.writeAttribute(QStringLiteral("color"), rgb);
      w.writeCharacters(pending);
      w.writeEndElement();
      w.writeEndElement();
      pending.clear();
    };
    for (QTextBlock block = edit_->document()->begin(); block.isValid(); block = block.next()) {
      if (block != edit_->document()->begin()) pending += QLatin1Char('\n');
      for (auto it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment fragment = it.fragment();
        if (!fragment.isValid()) continue;
        if (fragment.charFormat().isImageFormat()) {
          flush();
          const QVariant index = fragment.charFormat().property(QTextFormat::UserProperty);
          w.writeStartElement(QStringLiteral("object"));
          w.writeAttribute(QStringLiteral("type"), QStringLiteral("face"));
          w.writeAttribute(QStringLiteral("index"), QString::number(index.toInt()));
          w.writeEndElement();
          any = true;
        } else {
          pending += fragment.text();
          if (!fragment.text().trimmed().isEmpty()) any = true;
        }
      }
    }
    flush();
    w.writeEndElement();
    if (!any) return false;
    const std::string utf8 = xml.toStdString();
    if (utf8.size() + 1 > capacity) return false;
    *out = utf8;
    return true;
  }
  void Clear() override { edit_->clear(); }
  void SetPictureFolder(std::string_view folder) override { picture_folder_ = ToQString(folder); }

 private:
  QTextEdit* edit_;
  FaceFolder faces_;
  QString picture_folder_;
};

}  // namespace

std::unique_ptr<ControlImpl> MakeRichTextControl(const ControlArgs& a) {
  switch (a.kind) {
    case UiKind::kRichView: return std::make_unique<TranscriptImpl>(a.owner, a.parent);
    case UiKind::kRichEdit: return std::make_unique<InputImpl>(a.owner, a.parent);
    default: return nullptr;
  }
}

}  // namespace miravo
