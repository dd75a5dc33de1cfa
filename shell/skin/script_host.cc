/*
 * Loads a skin's files and lets its scripts work on windows through registered host functions.
 * Start checks the skin folder, registers the functions and then loads the tree, because scripts
 * run during the load and may call them at once. Loading walks the include tree twice with the
 * same code: a counting walk that may refuse the skin, then one that runs scripts and fills the
 * two documents. Paths named inside skin files go through ResolvePath, which relies on the folder
 * Start resolved. Window handles come back from scripts as plain numbers, which Arg0Window checks
 * and looks up.
 */
#include "shell/skin/script_host.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <initializer_list>

#include "core/xml/xml_document.h"
#include "shell/skin/skin_window.h"

namespace miravo {
namespace {

ScriptHost* g_current = nullptr;

void Log(const std::string& line) { std::fprintf(stderr, "skin: %s\n", line.c_str()); }

// The real path of an existing file or folder, "" when it does not exist.
std::string RealPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::string();
  std::string out(real);
  ::free(real);
  return out;
}

// A relative name that stays where it is put: no absolute name, no drive, no "..".
bool IsConfinedName(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  if (name.size() >= 2 && name[1] == ':') return false;
  size_t start = 0;
  // The bound is inclusive so that the piece after a final slash is looked at too. For "a/../b"
  // the pieces are "a" and then "..", which refuses the name; "a..b" is one piece and passes.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

// Messages a script may send or post: their arguments are plain numbers. Anything else
// could make the engine or a window take a script's number for a pointer or an owned
// block. wire format: do not renumber
bool IsScriptMessage(uint32_t message) {
  switch (message) {
    case kWmClose:
    case kBmGetCheck:
    case kBmSetCheck:
    case kBmClick:
    case kCbGetCurSel:
    case kCbSetCurSel:
    case kTbmGetPos:
    case kTbmSetPos:
    case kTbmSetRangeMin:
    case kTbmSetRangeMax:
    case kTbmSetPageSize:
    case kEmLimitText:
    case kEmSetReadOnly:
    case kUiClick:
      return true;
    default:
      return false;
  }
}

SkinWindow* Arg0Window(const ScriptArgs& args) {
  if (args.empty()) return nullptr;
  int64_t h = args[0].AsInt();
  // The range is checked before the cast, so a negative or oversized number gives null instead of
  // being converted to a handle.
  if (h <= 0 || h > 0xFFFFFFFFLL) return nullptr;
  return ControlObjectFromHwnd(static_cast<Hwnd>(h));
}

int64_t IntArg(const ScriptArgs& args, size_t i) { return i < args.size() ? args[i].AsInt() : 0; }
std::string TextArg(const ScriptArgs& args, size_t i) { return i < args.size() ? args[i].AsText() : std::string(); }
// Limits to plus or minus 2147483647 instead of cutting off high bits: 4294967296 becomes
// 2147483647, where a bare cast would typically give 0.
int ClampInt(int64_t v) { return v < -0x7FFFFFFF ? -0x7FFFFFFF : v > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(v); }

}  // namespace

ScriptHost::ScriptHost(UiEngine* ui, ScriptEngine* scripts)
    : ui_(ui),
      scripts_(scripts),
      skin_document_(XmlElement::NewRoot()),
      template_document_(XmlElement::NewRoot()),
      random_(static_cast<std::minstd_rand::result_type>(std::time(nullptr))) {
  g_current = this;
}

ScriptHost::~ScriptHost() {
  // A newer host may have taken the place already, and its pointer must stay.
  if (g_current == this) g_current = nullptr;
}

ScriptHost* ScriptHost::Current() { return g_current; }

uint32_t ScriptHost::NewControlId() {
  // Both ends of the distribution are included, hence the minus one: picks of 0 to 8191 give ids
  // 10000 to 18191.
  std::uniform_int_distribution<uint32_t> pick(0, kAutoIdRange - 1);
  return kFirstAutoId + pick(random_);
}

uintptr_t ScriptHost::GetCurObj() {
  uintptr_t value = 0;
  if (ui_ == nullptr || !ui_->GetNamedValue("current wnd", &value)) return 0;
  return value;
}

uintptr_t ScriptHost::GetCurWnd() {
  uintptr_t value = 0;
  if (ui_ == nullptr || !ui_->GetNamedValue("current org wnd", &value)) return 0;
  return value;
}

bool ScriptHost::Start(const std::string& skin_file, const std::string& skin_folder) {
  // Without a folder the check is skipped and skin_folder_real_ stays empty, which makes
  // ResolvePath refuse whatever name a skin file gives.
  if (!skin_folder.empty()) {
    struct stat st;
    // lstat does not follow a link put in the folder's place, so such a link fails the directory
    // test. Mode 0700 passes; 0750 is refused because 0750 & 077 leaves 050.
    if (::lstat(skin_folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0) {
      Log("the skin folder " + skin_folder + " is not private to this user: the skin is not loaded");
      return false;
    }
    skin_folder_ = skin_folder;
    skin_folder_real_ = RealPath(skin_folder);
  }
  RegisterBindings();
  if (ui_ != nullptr && !skin_folder.empty()) ui_->SetSkinFolder(skin_folder);
  if (!skin_file.empty()) (void)LoadSkinTree(skin_file);  // a refused skin is logged
  return true;
}

std::string ScriptHost::ResolvePath(const std::string& including_file, std::string_view name) const {
  std::string mapped(name);
  // Backslashes are turned first, so that "..\x.xml" meets the same check as "../x.xml".
  for (char& c : mapped) {
    if (c == '\\') c = '/';
  }
  if (!IsConfinedName(mapped) || skin_folder_real_.empty()) {
    Log("refused skin file name \"" + std::string(name) + "\" in " + including_file);
    return std::string();
  }
  size_t slash = including_file.find_last_of('/');
  std::string folder = slash == std::string::npos ? std::string(".") : including_file.substr(0, slash);
  std::string path = folder + "/" + mapped;
  std::string real = RealPath(path);
  if (real.empty()) return std::string();
  // The slash is part of the comparison: with the folder /a/skin, the file /a/skin2/x.xml would
  // otherwise match by its first letters. Both sides are real paths, so links are already
  // followed.
  if (real.compare(0, skin_folder_real_.size() + 1, skin_folder_real_ + "/") != 0) {
    Log("refused skin file " + path + ": it lies outside the skin folder");
    return std::string();
  }
  return real;
}

// Running totals for one walk. A file counts again whenever it is named again, so repeated
// includes use up the budget like new files.
struct ScriptHost::LoadBudget {
  int loads = 0;
  uint64_t bytes = 0;
  bool exceeded = false;

  // Counts one file of `size` bytes; false (and logged once) past a limit.
  bool Take(const std::string& path, uint64_t size) {
    if (exceeded) return false;
    ++loads;
    bytes += size;
    std::string why;
    // The limits themselves are still allowed: the 256th load passes and the 257th is refused. The
    // file's own size is tested first, so an oversized file gets that reason even when it also
    // breaks a total.
    if (size > kMaxSkinFileBytes) {
      why = "the file is larger than " + std::to_string(kMaxSkinFileBytes) + " bytes";
    } else if (loads > kMaxSkinLoads) {
      why = "the skin loads more than " + std::to_string(kMaxSkinLoads) + " files";
    } else if (bytes > kMaxSkinTotalBytes) {
      why = "the skin reads more than " + std::to_string(kMaxSkinTotalBytes) + " bytes";
    } else {
      return true;
    }
    exceeded = true;
    Log("refused the skin at " + path + ": " + why);
    return false;
  }
};

namespace {

// The size of the regular file at `path`; false when it is missing or not a regular file.
bool RegularFileSize(const std::string& path, uint64_t* size) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

// Reads the regular file at `path`, but no more than `limit` + 1 bytes, so that a file
// over the limit is never read whole. False when it cannot be read.
bool ReadBounded(const std::string& path, uint64_t limit, std::string* out) {
  // O_NONBLOCK: a named pipe put in place of a file must not block the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  // The open descriptor is examined, not the path again, so the file checked is the one read.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  out->clear();
  char chunk[64 * 1024];
  // The size is tested between chunks, so a read may carry the text past the limit by up to 65536
  // bytes. That still answers true; LoadBudget::Take then refuses the file by its size.
  while (ok && out->size() <= limit) {
    const ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    out->append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

}  // namespace

bool ScriptHost::LoadSkinTree(const std::string& file) {
  // First a walk that only counts, so that a skin beyond the limits is refused before any
  // of its scripts runs or any definition is kept.
  LoadBudget check;
  if (!WalkSkinTree(file, 0, false, &check)) return false;
  // A fresh budget, because the second walk counts the same files again: 200 loads would otherwise
  // reach 400 and break the limit of 256.
  LoadBudget load;
  return WalkSkinTree(file, 0, true, &load);
}

// False stands for an exceeded budget and stops the whole walk. An empty path, an unreadable file
// or broken XML answers true, and the skin goes on without it.
bool ScriptHost::WalkSkinTree(const std::string& file, int depth, bool apply, LoadBudget* budget) {
  if (file.empty()) return true;
  // The first file has depth 0, so files at depths 0 to 8 are read, nine levels. Logging in the
  // second walk alone keeps the message from appearing twice.
  if (depth > kMaxIncludeDepth) {
    if (apply) Log("includes nested too deep at " + file);
    return true;
  }
  std::string bytes;
  if (!ReadBounded(file, kMaxSkinFileBytes, &bytes)) return true;
  if (!budget->Take(file, bytes.size())) return false;
  std::string_view text(bytes);
  if (text.substr(0, 3) == std::string_view(kUtf8Bom, 3)) text.remove_prefix(3);
  XmlElement root{std::string_view()};
  if (!root.Parse(text)) return true;
  // Scripts run before this file's includes and definitions are handled. RunScripts also takes
  // them out of the tree, so the loop below does not keep them as definitions.
  if (!RunScripts(file, &root, apply, budget)) return false;
  for (XmlElement* e = root.FirstChildElement(); e->IsValid(); e = e->NextSiblingElement()) {
    std::string_view tag = e->NameView();
    if (tag == "include" && e->Attribute("src").present()) {
      // The included file is walked on the spot, so order is kept: window A, an include holding B,
      // then window C end up as A, B, C.
      if (!WalkSkinTree(ResolvePath(file, e->Attribute("src").ValueView()), depth + 1, apply, budget)) return false;
    } else if (!apply) {
      continue;
    } else if (tag == "skins") {
      (void)template_document_->Parse(e->InnerText(true));
    } else {
      skin_document_->AddChild(tag)->Assign(e);
    }
  }
  return true;
}

// Goes through the elements depth first, in file order. The counting walk removes scripts too,
// which costs the second walk nothing, as it parses the file anew.
bool ScriptHost::RunScripts(const std::string& file, XmlElement* element, bool apply, LoadBudget* budget) {
  XmlElement* e = element->FirstChildElement();
  while (e->IsValid()) {
    if (e->NameView() == "script") {
      const XmlAttribute& src = e->Attribute("src");
      if (src.present()) {
        std::string path = ResolvePath(file, src.ValueView());
        uint64_t size = 0;
        if (!path.empty() && RegularFileSize(path, &size)) {
          if (!budget->Take(path, size)) return false;
          if (apply && scripts_ != nullptr) (void)scripts_->LoadFile(path);
        }
      } else if (apply && scripts_ != nullptr) {
        (void)scripts_->LoadText(e->Text(), "script in " + file.substr(file.find_last_of('/') + 1));
      }
      // Remove answers the element to go on with, so the normal step to the next sibling must be
      // skipped.
      e = e->Remove();
      continue;
    }
    if (e->ChildElementCount() > 0 && !RunScripts(file, e, apply, budget)) return false;
    e = e->NextSiblingElement();
  }
  return true;
}

namespace {

// Registers the host functions of one group with the script engine.
using Register = std::function<void(const char* name, HostFunction fn)>;

// What scripts read of a window: a child by name, its name, attributes, text, visibility
// and measures.
void RegisterReadings(const Register& reg) {
  // Each reading pushes exactly one result even when the window is gone. A child not found gives
  // 0, which can be passed on to the other functions because Arg0Window turns it into null.
  reg("FindChild", [](const ScriptArgs& a, ScriptResults* out) {
    SkinWindow* w = Arg0Window(a);
    SkinWindow* c = w != nullptr ? w->FindChild(TextArg(a, 1)) : nullptr;
    out->push_back(ScriptValue::Int(c != nullptr ? c->Hwnd() : 0));
  });
  reg("Name", [](const ScriptArgs& a, ScriptResults* out) {
    SkinWindow* w = Arg0Window(a);
    out->push_back(ScriptValue::Str(w != nullptr ? w->Name() : std::string()));
  });
  reg("GetAttribute", [](const ScriptArgs& a, ScriptResults* out) {
    SkinWindow* w = Arg0Window(a);
    out->push_back(ScriptValue::Str(w != nullptr ? w->GetAttribute(TextArg(a, 1)) : std::string()));
  });
  reg("GetText", [](const ScriptArgs& a, ScriptResults* out) {
    SkinWindow* w = Arg0Window(a);
    out->push_back(ScriptValue::Str(w != nullptr ? w->Text() : std::string()));
  });
  reg("IsVisible", [](const ScriptArgs& a, ScriptResults* out) {
    SkinWindow* w = Arg0Window(a);
    out->push_back(ScriptValue::Bool(w != nullptr && w->IsVisible()));
  });
  struct Measure {
    const char* name;
    int (SkinWindow::*get)();
  };
  for (const Measure& m : {Measure{"Width", &SkinWindow::Width}, Measure{"Height", &SkinWindow::Height},
                           Measure{"ClientWidth", &SkinWindow::ClientWidth},
                           Measure{"ClientHeight", &SkinWindow::ClientHeight}}) {
    // Copied out of the list so that the function keeps the member pointer by value; the list is
    // gone when the engine later calls it.
    int (SkinWindow::*get)() = m.get;
    reg(m.name, [get](const ScriptArgs& a, ScriptResults* out) {
      SkinWindow* w = Arg0Window(a);
      out->push_back(ScriptValue::Int(w != nullptr ? (w->*get)() : 0));
    });
  }
}

// What scripts change of a window: events, text, visibility, place and size, closing.
void RegisterChanges(const Register& reg) {
  reg("FireEvent", [](const ScriptArgs& a, ScriptResults*) {
    if (SkinWindow* w = Arg0Window(a)) w->FireEvent(TextArg(a, 1), TextArg(a, 2));
  });
  reg("SetText", [](const ScriptArgs& a, ScriptResults*) {
    if (SkinWindow* w = Arg0Window(a)) w->SetText(TextArg(a, 1));
  });
  reg("Show", [](const ScriptArgs& a, ScriptResults*) {
    // On needs an argument that is truthy and also not 0 as a number, so a missing argument or 0
    // hides the window.
    if (SkinWindow* w = Arg0Window(a)) w->Show(a.size() > 1 && a[1].Truthy() && a[1].AsInt() != 0);
  });
  reg("Enable", [](const ScriptArgs& a, ScriptResults*) {
    if (SkinWindow* w = Arg0Window(a)) w->Enable(a.size() > 1 && a[1].Truthy() && a[1].AsInt() != 0);
  });
  reg("Move", [](const ScriptArgs& a, ScriptResults*) {
    if (SkinWindow* w = Arg0Window(a)) {
      w->Move(ClampInt(IntArg(a, 1)), ClampInt(IntArg(a, 2)), ClampInt(IntArg(a, 3)), ClampInt(IntArg(a, 4)));
    }
  });
  reg("SetPos", [](const ScriptArgs& a, ScriptResults*) {
    if (SkinWindow* w = Arg0Window(a)) w->SetPos(ClampInt(IntArg(a, 1)), ClampInt(IntArg(a, 2)));
  });
  reg("SetSize", [](const ScriptArgs& a, ScriptResults*) {
    if (SkinWindow* w = Arg0Window(a)) w->SetSize(ClampInt(IntArg(a, 1)), ClampInt(IntArg(a, 2)));
  });
  reg("Center", [](const ScriptArgs& a, ScriptResults*) {
    if (SkinWindow* w = Arg0Window(a)) w->Center();
  });
  reg("Close", [](const ScriptArgs& a, ScriptResults*) {
    if (SkinWindow* w = Arg0Window(a)) w->Close();
  });
  reg("EndModal", [](const ScriptArgs& a, ScriptResults*) {
    if (SkinWindow* w = Arg0Window(a)) w->EndModal(ClampInt(IntArg(a, 1)));
  });
}

// Messages: a message box by text key, and the messages a script may send or post
// (IsScriptMessage).
void RegisterMessages(const Register& reg) {
  reg("MessageBoxByKey", [](const ScriptArgs& a, ScriptResults* out) {
    SkinWindow* w = Arg0Window(a);
    std::string text_key = TextArg(a, 1);
    // The type is tested because TextArg cannot tell a missing caption from an empty one: "" is
    // passed on as text, a missing one as null.
    bool has_caption = a.size() > 2 && a[2].type == ScriptValue::Type::kString;
    std::string caption_key = TextArg(a, 2);
    int answer = w != nullptr ? w->MessageBoxByKey(text_key.c_str(), has_caption ? caption_key.c_str() : nullptr,
                                                    static_cast<uint32_t>(IntArg(a, 3)))
                              : 0;
    out->push_back(ScriptValue::Int(answer));
  });
  reg("Send", [](const ScriptArgs& a, ScriptResults* out) {
    SkinWindow* w = Arg0Window(a);
    // Cut to 32 bits once, and that same value is both checked and sent, so a larger number cannot
    // pass as one message and go out as another.
    uint32_t message = static_cast<uint32_t>(IntArg(a, 1));
    if (w == nullptr || !IsScriptMessage(message)) {
      if (w != nullptr) Log("a script may not send message " + std::to_string(message));
      out->push_back(ScriptValue::Int(0));
      return;
    }
    out->push_back(ScriptValue::Int(w->Send(message, static_cast<WParam>(IntArg(a, 2)), IntArg(a, 3))));
  });
  reg("Post", [](const ScriptArgs& a, ScriptResults* out) {
    SkinWindow* w = Arg0Window(a);
    uint32_t message = static_cast<uint32_t>(IntArg(a, 1));
    // The tests run left to right, so the window's Post is reached only with a window found and a
    // message allowed. A refusal answers false and, unlike Send, logs nothing.
    bool ok = w != nullptr && IsScriptMessage(message) &&
              w->Post(message, static_cast<WParam>(IntArg(a, 2)), IntArg(a, 3));
    out->push_back(ScriptValue::Bool(ok));
  });
}

}  // namespace

void ScriptHost::RegisterBindings() {
  if (scripts_ == nullptr) return;
  const Register reg = [this](const char* name, HostFunction fn) {
    (void)scripts_->RegisterFunction(name, std::move(fn));
  };
  // The two host functions every skin script starts from: the current object and window.
  reg("GetCurObj", [this](const ScriptArgs&, ScriptResults* out) {
    // This function and the next capture the host, so scripts may call them only while it lives.
    out->push_back(ScriptValue::Int(static_cast<int64_t>(GetCurObj())));
  });
  reg("GetCurWnd", [this](const ScriptArgs&, ScriptResults* out) {
    out->push_back(ScriptValue::Int(static_cast<int64_t>(GetCurWnd())));
  });
  RegisterReadings(reg);
  RegisterChanges(reg);
  RegisterMessages(reg);
}

}  // namespace miravo
