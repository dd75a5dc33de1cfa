/*
 * Turns a style attribute written as names joined by '|' into the bit mask the window calls take.
 * Two fixed tables pair each name with its value, one for ordinary styles and one for extended
 * styles, and both public functions run the same parser over their own table. The parser cuts the
 * text at the bars, looks each piece up by prefix and ORs the values found. Table order is part of
 * the behaviour, because the first entry that fits a piece wins.
 */
#include "shell/skin/style_names.h"

#include <cctype>

namespace miravo {

// Values are the platform's, except BS_AUTOSIZECTRL (the engine's own, 0x80). The six
// button alignment names stand twice, as in the skin format. wire format: do not renumber
const StyleName kStyleNames[87] = {
    {"WS_BORDER", 0x00800000},       {"WS_CAPTION", 0x00C00000},      {"WS_CHILD", 0x40000000},
    {"WS_CHILDWINDOW", 0x40000000},  {"WS_CLIPCHILDREN", 0x02000000}, {"WS_CLIPSIBLINGS", 0x04000000},
    {"WS_DISABLED", 0x08000000},     {"WS_DLGFRAME", 0x00400000},     {"WS_GROUP", 0x00020000},
    {"WS_HSCROLL", 0x00100000},      {"WS_ICONIC", 0x20000000},       {"WS_MAXIMIZE", 0x01000000},
    {"WS_MAXIMIZEBOX", 0x00010000},  {"WS_MINIMIZE", 0x20000000},     {"WS_MINIMIZEBOX", 0x00020000},
    {"WS_OVERLAPPED", 0x00000000},   {"WS_OVERLAPPEDWINDOW", 0x00CF0000}, {"WS_POPUP", 0x80000000},
    {"WS_POPUPWINDOW", 0x80880000},  {"WS_SIZEBOX", 0x00040000},      {"WS_SYSMENU", 0x00080000},
    {"WS_TABSTOP", 0x00010000},      {"WS_THICKFRAME", 0x00040000},   {"WS_TILED", 0x00000000},
    {"WS_TILEDWINDOW", 0x00CF0000},  {"WS_VISIBLE", 0x10000000},      {"WS_VSCROLL", 0x00200000},
    {"ES_AUTOHSCROLL", 0x0080},      {"ES_AUTOVSCROLL", 0x0040},      {"ES_CENTER", 0x0001},
    {"ES_LEFT", 0x0000},             {"ES_LOWERCASE", 0x0010},        {"ES_MULTILINE", 0x0004},
    {"ES_NOHIDESEL", 0x0100},        {"ES_NUMBER", 0x2000},           {"ES_OEMCONVERT", 0x0400},
    {"ES_PASSWORD", 0x0020},         {"ES_READONLY", 0x0800},         {"ES_RIGHT", 0x0002},
    {"ES_UPPERCASE", 0x0008},        {"ES_WANTRETURN", 0x1000},       {"CBS_AUTOHSCROLL", 0x0040},
    {"CBS_DISABLENOSCROLL", 0x0800}, {"CBS_DROPDOWN", 0x0002},        {"CBS_DROPDOWNLIST", 0x0003},
    {"CBS_HASSTRINGS", 0x0200},      {"CBS_LOWERCASE", 0x4000},       {"CBS_NOINTEGRALHEIGHT", 0x0400},
    {"CBS_OEMCONVERT", 0x0080},      {"CBS_OWNERDRAWFIXED", 0x0010},  {"CBS_OWNERDRAWVARIABLE", 0x0020},
    {"CBS_SIMPLE", 0x0001},          {"CBS_SORT", 0x0100},            {"CBS_UPPERCASE", 0x2000},
    {"BS_VCENTER", 0x0C00},          {"BS_TOP", 0x0400},              {"BS_BOTTOM", 0x0800},
    {"BS_DEFPUSHBUTTON", 0x0001},    {"BS_FLAT", 0x8000},             {"BS_CENTER", 0x0300},
    {"BS_LEFT", 0x0100},             {"BS_RIGHT", 0x0200},            {"BS_LEFTTEXT", 0x0020},
    {"LVS_ICON", 0x0000},            {"LVS_LIST", 0x0003},            {"LVS_NOCOLUMNHEADER", 0x4000},
    {"LVS_NOLABELWRAP", 0x0080},     {"LVS_NOSCROLL", 0x2000},        {"LVS_NOSORTHEADER", 0x8000},
    {"LVS_REPORT", 0x0001},          {"LVS_SHAREIMAGELISTS", 0x0040}, {"LVS_SHOWSELALWAYS", 0x0008},
    {"LVS_SINGLESEL", 0x0004},       {"LVS_SMALLICON", 0x0002},       {"LVS_SORTASCENDING", 0x0010},
    {"LVS_SORTDESCENDING", 0x0020},  {"SS_REALSIZECONTROL", 0x0040},  {"SS_LEFT", 0x0000},
    {"SS_RIGHT", 0x0002},            {"SS_CENTER", 0x0001},           {"BS_BOTTOM", 0x0800},
    {"BS_CENTER", 0x0300},           {"BS_VCENTER", 0x0C00},          {"BS_LEFT", 0x0100},
    {"BS_TOP", 0x0400},              {"BS_RIGHT", 0x0200},            {"BS_AUTOSIZECTRL", 0x0080},
};

// wire format: do not renumber
const StyleName kExStyleNames[22] = {
    {"WS_EX_APPWINDOW", 0x00040000},   {"WS_EX_CLIENTEDGE", 0x00000200},  {"WS_EX_DLGMODALFRAME", 0x00000001},
    {"WS_EX_NOPARENTNOTIFY", 0x00000004}, {"WS_EX_TOPMOST", 0x00000008}, {"WS_EX_ACCEPTFILES", 0x00000010},
    {"WS_EX_TRANSPARENT", 0x00000020}, {"WS_EX_MDICHILD", 0x00000040},    {"WS_EX_TOOLWINDOW", 0x00000080},
    {"WS_EX_WINDOWEDGE", 0x00000100},  {"WS_EX_CONTEXTHELP", 0x00000400}, {"WS_EX_RIGHT", 0x00001000},
    {"WS_EX_LEFT", 0x00000000},        {"WS_EX_RTLREADING", 0x00002000},  {"WS_EX_LTRREADING", 0x00000000},
    {"WS_EX_LEFTSCROLLBAR", 0x00004000}, {"WS_EX_RIGHTSCROLLBAR", 0x00000000},
    {"WS_EX_CONTROLPARENT", 0x00010000}, {"WS_EX_STATICEDGE", 0x00020000},
    {"WS_EX_OVERLAPPEDWINDOW", 0x00000300}, {"WS_EX_PALETTEWINDOW", 0x00000188},
    {"WS_EX_LAYERED", 0x00080000},
};

namespace {

// True when `piece` is a leading part of `entry`, so an abbreviation matches but a piece longer
// than the entry does not. An empty piece would match every entry; Parse filters those out.
bool StartsWithIgnoringCase(std::string_view entry, std::string_view piece) {
  if (piece.size() > entry.size()) return false;
  for (size_t i = 0; i < piece.size(); ++i) {
    // std::tolower is undefined for negative values, so bytes above 127 must be made unsigned
    // first.
    if (std::tolower(static_cast<unsigned char>(entry[i])) != std::tolower(static_cast<unsigned char>(piece[i]))) {
      return false;
    }
  }
  return true;
}

// "WS_CHILD|ws_vis" gives 0x40000000 | 0x10000000 = 0x50000000. Unknown names add nothing and
// raise no error. Blanks are not trimmed, so "WS_CHILD " with a trailing space matches no entry.
template <size_t N>
uint32_t Parse(std::string_view text, const StyleName (&table)[N]) {
  uint32_t result = 0;
  while (true) {
    size_t bar = text.find('|');
    std::string_view piece = text.substr(0, bar);
    // Without this check, empty text or a doubled bar would match the first table entry and set
    // its bits.
    if (!piece.empty()) {
      for (const StyleName& entry : table) {
        if (StartsWithIgnoringCase(entry.name, piece)) {
          result |= entry.value;
          // Stopping at the first hit keeps "WS_MAXIMIZE" from also picking up WS_MAXIMIZEBOX.
          // This relies on the shorter name standing earlier in the table, so keep that order when
          // adding entries.
          break;
        }
      }
    }
    // The last piece has no bar after it; substr above has already taken the whole remainder.
    if (bar == std::string_view::npos) break;
    text.remove_prefix(bar + 1);
  }
  return result;
}

}  // namespace

uint32_t ParseStyleNames(std::string_view text) { return Parse(text, kStyleNames); }
// Extended names resolve only here: "WS_EX_TOPMOST" gives 0x8, but 0 from ParseStyleNames.
uint32_t ParseExStyleNames(std::string_view text) { return Parse(text, kExStyleNames); }

}  // namespace miravo
