#include "platform/script/counted_library.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstddef>
#include <cstring>

#include <lua.hpp>

namespace miravo {
namespace {

// Work units of string bytes: one per this many bytes copied, converted or compared.
constexpr uint64_t kBytesPerUnit = 16;

uint64_t StringBytes(lua_State* L, int index) {
  return lua_type(L, index) == LUA_TSTRING ? static_cast<uint64_t>(lua_rawlen(L, index)) : 0;
}

// ---------------------------------------------------------------------------------------
// Patterns: Lua's pattern rules (character classes, sets, the quantifiers * + - ?,
// anchors, captures, position captures, %b and %f, back references), with every step
// charged to the run. Subjects and patterns are Lua strings, so a byte past the end is
// their terminating zero, which the rules below read as Lua's own matcher does.

constexpr int kMaxCaptures = 32;         // as Lua's own matcher
constexpr int kMaxMatchDepth = 200;      // nested calls of Match: "pattern too complex"
constexpr ptrdiff_t kCapUnfinished = -1;
constexpr ptrdiff_t kCapPosition = -2;
constexpr char kEsc = '%';
constexpr const char* kSpecials = "^$*+?.([%-";
// Steps are gathered here and handed to the run in batches of this many.
constexpr uint64_t kStepBatch = 4096;

struct MatchState {
  const char* src_init;
  const char* src_end;
  const char* p_end;
  lua_State* L;
  int matchdepth;
  int level;
  uint64_t steps;
  struct {
    const char* init;
    ptrdiff_t len;
  } capture[kMaxCaptures];
};

void FlushSteps(MatchState* ms) {
  uint64_t steps = ms->steps;
  ms->steps = 0;
  if (steps > 0) ChargeScriptWork(ms->L, steps);
}

inline void Step(MatchState* ms, uint64_t n) {
  ms->steps += n;
  if (ms->steps >= kStepBatch) FlushSteps(ms);
}

int Uchar(char c) { return static_cast<unsigned char>(c); }

const char* Match(MatchState* ms, const char* s, const char* p);

int CheckCapture(MatchState* ms, int l) {
  l -= '1';
  if (l < 0 || l >= ms->level || ms->capture[l].len == kCapUnfinished) {
    return luaL_error(ms->L, "invalid capture index %%%d", l + 1);
  }
  return l;
}

int CaptureToClose(MatchState* ms) {
  int level = ms->level;
  for (level--; level >= 0; level--) {
    if (ms->capture[level].len == kCapUnfinished) return level;
  }
  return luaL_error(ms->L, "invalid pattern capture");
}

const char* ClassEnd(MatchState* ms, const char* p) {
  switch (*p++) {
    case kEsc:
      if (p == ms->p_end) luaL_error(ms->L, "malformed pattern (ends with '%%')");
      return p + 1;
    case '[':
      if (*p == '^') p++;
      do {  // look for a ']'
        if (p == ms->p_end) luaL_error(ms->L, "malformed pattern (missing ']')");
        if (*(p++) == kEsc && p < ms->p_end) p++;  // skip escapes (e.g. '%]')
      } while (*p != ']');
      return p + 1;
    default:
      return p;
  }
}

bool MatchClass(int c, int cl) {
  bool res;
  switch (std::tolower(cl)) {
    case 'a': res = std::isalpha(c); break;
    case 'c': res = std::iscntrl(c); break;
    case 'd': res = std::isdigit(c); break;
    case 'g': res = std::isgraph(c); break;
    case 'l': res = std::islower(c); break;
    case 'p': res = std::ispunct(c); break;
    case 's': res = std::isspace(c); break;
    case 'u': res = std::isupper(c); break;
    case 'w': res = std::isalnum(c); break;
    case 'x': res = std::isxdigit(c); break;
    case 'z': res = (c == 0); break;  // still accepted by Lua 5.4
    default: return cl == c;
  }
  if (std::isupper(cl)) res = !res;
  return res;
}

// `p` at the '[' of a set, `ec` at its ']'.
bool MatchBracketClass(MatchState* ms, int c, const char* p, const char* ec) {
  Step(ms, 1 + static_cast<uint64_t>(ec - p) / 16);
  bool sig = true;
  if (*(p + 1) == '^') {
    sig = false;
    p++;
  }
  while (++p < ec) {
    if (*p == kEsc) {
      p++;
      if (MatchClass(c, Uchar(*p))) return sig;
    } else if (*(p + 1) == '-' && p + 2 < ec) {
      p += 2;
      if (Uchar(*(p - 2)) <= c && c <= Uchar(*p)) return sig;
    } else if (Uchar(*p) == c) {
      return sig;
    }
  }
  return !sig;
}

bool SingleMatch(MatchState* ms, const char* s, const char* p, const char* ep) {
  if (s >= ms->src_end) return false;
  int c = Uchar(*s);
  switch (*p) {
    case '.': return true;
    case kEsc: return MatchClass(c, Uchar(*(p + 1)));
    case '[': return MatchBracketClass(ms, c, p, ep - 1);
    default: return Uchar(*p) == c;
  }
}

const char* MatchBalance(MatchState* ms, const char* s, const char* p) {
  if (p >= ms->p_end - 1) luaL_error(ms->L, "malformed pattern (missing arguments to '%%b')");
  if (s >= ms->src_end || *s != *p) return nullptr;
  char b = *p;
  char e = *(p + 1);
  int cont = 1;
  const char* start = s;
  while (++s < ms->src_end) {
    if (*s == e) {
      if (--cont == 0) {
        Step(ms, static_cast<uint64_t>(s - start));
        return s + 1;
      }
    } else if (*s == b) {
      cont++;
    }
  }
  Step(ms, static_cast<uint64_t>(s - start));
  return nullptr;
}

const char* MaxExpand(MatchState* ms, const char* s, const char* p, const char* ep) {
  ptrdiff_t i = 0;
  while (SingleMatch(ms, s + i, p, ep)) i++;
  Step(ms, static_cast<uint64_t>(i));
  // Tries the most repetitions first, then one fewer each time.
  while (i >= 0) {
    const char* res = Match(ms, s + i, ep + 1);
    if (res != nullptr) return res;
    i--;
  }
  return nullptr;
}

const char* MinExpand(MatchState* ms, const char* s, const char* p, const char* ep) {
  for (;;) {
    const char* res = Match(ms, s, ep + 1);
    if (res != nullptr) return res;
    if (!SingleMatch(ms, s, p, ep)) return nullptr;
    s++;
  }
}

const char* StartCapture(MatchState* ms, const char* s, const char* p, ptrdiff_t what) {
  int level = ms->level;
  if (level >= kMaxCaptures) luaL_error(ms->L, "too many captures");
  ms->capture[level].init = s;
  ms->capture[level].len = what;
  ms->level = level + 1;
  const char* res = Match(ms, s, p);
  if (res == nullptr) ms->level--;
  return res;
}

const char* EndCapture(MatchState* ms, const char* s, const char* p) {
  int l = CaptureToClose(ms);
  ms->capture[l].len = s - ms->capture[l].init;
  const char* res = Match(ms, s, p);
  if (res == nullptr) ms->capture[l].len = kCapUnfinished;
  return res;
}

const char* MatchCapture(MatchState* ms, const char* s, int l) {
  l = CheckCapture(ms, l);
  size_t len = static_cast<size_t>(ms->capture[l].len);
  Step(ms, 1 + len / 16);
  if (static_cast<size_t>(ms->src_end - s) >= len && std::memcmp(ms->capture[l].init, s, len) == 0) {
    return s + len;
  }
  return nullptr;
}

// Where Match goes after one pattern item: on at (s, p) in the same call, or done with `s`
// as the call's answer (null: no match).
struct MatchNext {
  const char* s;
  const char* p;
  bool done;
};

MatchNext GoOn(const char* s, const char* p) { return {s, p, false}; }
MatchNext Done(const char* s) { return {s, nullptr, true}; }

// `%b`, `%f` and the back references `%1`..`%9` (and `%0`, which Lua refuses);
// `p` at the '%'.
bool IsEscapeItem(char c) { return c == 'b' || c == 'f' || (c >= '0' && c <= '9'); }

MatchNext MatchEscapeItem(MatchState* ms, const char* s, const char* p) {
  switch (*(p + 1)) {
    case 'b':
      s = MatchBalance(ms, s, p + 2);
      return s != nullptr ? GoOn(s, p + 4) : Done(nullptr);
    case 'f': {  // frontier: the set matches here and not just before
      p += 2;
      if (*p != '[') luaL_error(ms->L, "missing '[' after '%%f' in pattern");
      const char* ep = ClassEnd(ms, p);
      char previous = (s == ms->src_init) ? '\0' : *(s - 1);
      char current = (s < ms->src_end) ? *s : '\0';
      if (!MatchBracketClass(ms, Uchar(previous), p, ep - 1) && MatchBracketClass(ms, Uchar(current), p, ep - 1)) {
        return GoOn(s, ep);
      }
      return Done(nullptr);
    }
    default:  // a back reference
      s = MatchCapture(ms, s, Uchar(*(p + 1)));
      return s != nullptr ? GoOn(s, p + 2) : Done(nullptr);
  }
}

// One character class with its optional quantifier ('*', '+', '-' or '?').
MatchNext MatchClassItem(MatchState* ms, const char* s, const char* p) {
  const char* ep = ClassEnd(ms, p);  // at the optional suffix
  if (!SingleMatch(ms, s, p, ep)) {
    if (*ep == '*' || *ep == '?' || *ep == '-') return GoOn(s, ep + 1);  // may match nothing
    return Done(nullptr);  // '+' or no suffix
  }
  switch (*ep) {
    case '?': {
      const char* res = Match(ms, s + 1, ep + 1);
      return res != nullptr ? Done(res) : GoOn(s, ep + 1);
    }
    case '+': return Done(MaxExpand(ms, s + 1, p, ep));
    case '*': return Done(MaxExpand(ms, s, p, ep));
    case '-': return Done(MinExpand(ms, s, p, ep));
    default: return GoOn(s + 1, ep);
  }
}

// The pattern item at `p` against the subject at `s`.
MatchNext MatchItem(MatchState* ms, const char* s, const char* p) {
  switch (*p) {
    case '(':
      if (*(p + 1) == ')') return Done(StartCapture(ms, s, p + 2, kCapPosition));
      return Done(StartCapture(ms, s, p + 1, kCapUnfinished));
    case ')':
      return Done(EndCapture(ms, s, p + 1));
    case '$':
      if (p + 1 == ms->p_end) return Done(s == ms->src_end ? s : nullptr);
      break;  // a '$' inside the pattern is a plain character
    case kEsc:
      if (IsEscapeItem(*(p + 1))) return MatchEscapeItem(ms, s, p);
      break;
    default:
      break;
  }
  return MatchClassItem(ms, s, p);
}

const char* Match(MatchState* ms, const char* s, const char* p) {
  if (ms->matchdepth-- == 0) luaL_error(ms->L, "pattern too complex");
  MatchNext next = GoOn(s, p);
  for (;;) {
    Step(ms, 1);
    if (next.p == ms->p_end) break;
    next = MatchItem(ms, next.s, next.p);
    if (next.done) break;
  }
  ms->matchdepth++;
  return next.s;
}

// Answers the length of capture `i` (kCapPosition after pushing the position) and points
// `cap` at its text; capture 0 of a pattern without captures is the whole match s..e.
ptrdiff_t GetOneCapture(MatchState* ms, int i, const char* s, const char* e, const char** cap) {
  if (i >= ms->level) {
    if (i != 0) luaL_error(ms->L, "invalid capture index %%%d", i + 1);
    *cap = s;
    return e - s;
  }
  ptrdiff_t capl = ms->capture[i].len;
  *cap = ms->capture[i].init;
  if (capl == kCapUnfinished) {
    luaL_error(ms->L, "unfinished capture");
  } else if (capl == kCapPosition) {
    lua_pushinteger(ms->L, (ms->capture[i].init - ms->src_init) + 1);
  }
  return capl;
}

void PushOneCapture(MatchState* ms, int i, const char* s, const char* e) {
  const char* cap;
  ptrdiff_t l = GetOneCapture(ms, i, s, e, &cap);
  if (l != kCapPosition) lua_pushlstring(ms->L, cap, static_cast<size_t>(l));
}

int PushCaptures(MatchState* ms, const char* s, const char* e) {
  int nlevels = (ms->level == 0 && s != nullptr) ? 1 : ms->level;
  luaL_checkstack(ms->L, nlevels, "too many captures");
  for (int i = 0; i < nlevels; i++) PushOneCapture(ms, i, s, e);
  return nlevels;
}

bool NoSpecials(const char* p, size_t l) {
  size_t upto = 0;
  do {
    if (std::strpbrk(p + upto, kSpecials) != nullptr) return false;
    upto += std::strlen(p + upto) + 1;  // may have more after a zero byte
  } while (upto <= l);
  return true;
}

void PrepState(MatchState* ms, lua_State* L, const char* s, size_t ls, const char* p, size_t lp) {
  ms->L = L;
  ms->matchdepth = kMaxMatchDepth;
  ms->src_init = s;
  ms->src_end = s + ls;
  ms->p_end = p + lp;
  ms->level = 0;
  ms->steps = 0;
}

void RePrepState(MatchState* ms) {
  ms->level = 0;
  ms->matchdepth = kMaxMatchDepth;
}

// A start position (1-based, negative from the end) as an offset from 1.
size_t PosRelative(lua_Integer pos, size_t len) {
  if (pos > 0) return static_cast<size_t>(pos);
  if (pos == 0) return 1;
  if (pos < -static_cast<lua_Integer>(len)) return 1;
  return len + static_cast<size_t>(pos) + 1;
}

// Plain search of s2 in s1, charged by the bytes compared.
const char* MemFind(MatchState* ms, const char* s1, size_t l1, const char* s2, size_t l2) {
  if (l2 == 0) return s1;
  if (l2 > l1) return nullptr;
  l2--;  // the first byte is found by memchr
  l1 = l1 - l2;
  const char* init;
  while (l1 > 0 && (init = static_cast<const char*>(std::memchr(s1, *s2, l1))) != nullptr) {
    Step(ms, 1 + static_cast<uint64_t>(init - s1) / 16 + l2 / 16);
    init++;
    if (std::memcmp(init, s2 + 1, l2) == 0) return init - 1;
    l1 -= static_cast<size_t>(init - s1);
    s1 = init;
  }
  return nullptr;
}

int FindAux(lua_State* L, bool find) {
  size_t ls, lp;
  const char* s = luaL_checklstring(L, 1, &ls);
  const char* p = luaL_checklstring(L, 2, &lp);
  size_t init = PosRelative(luaL_optinteger(L, 3, 1), ls) - 1;
  if (init > ls) {
    luaL_pushfail(L);
    return 1;
  }
  MatchState ms;
  PrepState(&ms, L, s, ls, p, lp);
  if (find && (lua_toboolean(L, 4) || NoSpecials(p, lp))) {
    const char* s2 = MemFind(&ms, s + init, ls - init, p, lp);
    FlushSteps(&ms);
    if (s2 != nullptr) {
      lua_pushinteger(L, (s2 - s) + 1);
      lua_pushinteger(L, static_cast<lua_Integer>((s2 - s) + lp));
      return 2;
    }
  } else {
    const char* s1 = s + init;
    bool anchor = (*p == '^');
    if (anchor) {
      p++;
      lp--;
    }
    PrepState(&ms, L, s, ls, p, lp);
    do {
      RePrepState(&ms);
      const char* res = Match(&ms, s1, p);
      if (res != nullptr) {
        FlushSteps(&ms);
        if (find) {
          lua_pushinteger(L, (s1 - s) + 1);
          lua_pushinteger(L, res - s);
          return PushCaptures(&ms, nullptr, nullptr) + 2;
        }
        return PushCaptures(&ms, s1, res);
      }
    } while (s1++ < ms.src_end && !anchor);
    FlushSteps(&ms);
  }
  luaL_pushfail(L);
  return 1;
}

int StrFind(lua_State* L) { return FindAux(L, true); }
int StrMatch(lua_State* L) { return FindAux(L, false); }

struct GMatchState {
  const char* src;
  const char* p;
  const char* lastmatch;
  MatchState ms;
};

int GMatchStep(lua_State* L) {
  auto* gm = static_cast<GMatchState*>(lua_touserdata(L, lua_upvalueindex(3)));
  gm->ms.L = L;
  gm->ms.steps = 0;
  for (const char* src = gm->src; src <= gm->ms.src_end; src++) {
    RePrepState(&gm->ms);
    const char* e = Match(&gm->ms, src, gm->p);
    if (e != nullptr && e != gm->lastmatch) {
      FlushSteps(&gm->ms);
      gm->src = gm->lastmatch = e;
      return PushCaptures(&gm->ms, src, e);
    }
  }
  FlushSteps(&gm->ms);
  return 0;
}

int StrGMatch(lua_State* L) {
  size_t ls, lp;
  const char* s = luaL_checklstring(L, 1, &ls);
  const char* p = luaL_checklstring(L, 2, &lp);
  size_t init = PosRelative(luaL_optinteger(L, 3, 1), ls) - 1;
  lua_settop(L, 2);  // the strings stay in the closure
  auto* gm = static_cast<GMatchState*>(lua_newuserdatauv(L, sizeof(GMatchState), 0));
  if (init > ls) init = ls + 1;
  PrepState(&gm->ms, L, s, ls, p, lp);
  gm->src = s + init;
  gm->p = p;
  gm->lastmatch = nullptr;
  lua_pushcclosure(L, &GMatchStep, 3);
  return 1;
}

void AddString(MatchState* ms, luaL_Buffer* b, const char* s, const char* e) {
  size_t l;
  lua_State* L = ms->L;
  const char* news = lua_tolstring(L, 3, &l);
  Step(ms, 1 + l / 16);
  const char* p;
  while ((p = static_cast<const char*>(std::memchr(news, kEsc, l))) != nullptr) {
    luaL_addlstring(b, news, static_cast<size_t>(p - news));
    p++;  // the escape
    if (*p == kEsc) {
      luaL_addchar(b, *p);
    } else if (*p == '0') {
      luaL_addlstring(b, s, static_cast<size_t>(e - s));
    } else if (std::isdigit(Uchar(*p))) {
      const char* cap;
      ptrdiff_t resl = GetOneCapture(ms, *p - '1', s, e, &cap);
      if (resl == kCapPosition) {
        luaL_addvalue(b);
      } else {
        luaL_addlstring(b, cap, static_cast<size_t>(resl));
      }
    } else {
      luaL_error(L, "invalid use of '%c' in replacement string", kEsc);
    }
    l -= static_cast<size_t>(p + 1 - news);
    news = p + 1;
  }
  luaL_addlstring(b, news, l);
}

// Adds the replacement of the match s..e; true when it changed the text.
bool AddValue(MatchState* ms, luaL_Buffer* b, const char* s, const char* e, int tr) {
  lua_State* L = ms->L;
  switch (tr) {
    case LUA_TFUNCTION: {
      lua_pushvalue(L, 3);
      int n = PushCaptures(ms, s, e);
      lua_call(L, n, 1);
      break;
    }
    case LUA_TTABLE:
      PushOneCapture(ms, 0, s, e);
      lua_gettable(L, 3);
      break;
    default:  // a number or a string
      AddString(ms, b, s, e);
      return true;
  }
  if (!lua_toboolean(L, -1)) {  // nil or false: the text stays
    lua_pop(L, 1);
    luaL_addlstring(b, s, static_cast<size_t>(e - s));
    return false;
  }
  if (!lua_isstring(L, -1)) {
    luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
  }
  luaL_addvalue(b);
  return true;
}

int StrGSub(lua_State* L) {
  size_t srcl, lp;
  const char* src = luaL_checklstring(L, 1, &srcl);
  const char* p = luaL_checklstring(L, 2, &lp);
  const char* lastmatch = nullptr;
  int tr = lua_type(L, 3);
  lua_Integer max_s = luaL_optinteger(L, 4, static_cast<lua_Integer>(srcl) + 1);
  bool anchor = (*p == '^');
  lua_Integer n = 0;
  bool changed = false;
  luaL_argexpected(L, tr == LUA_TNUMBER || tr == LUA_TSTRING || tr == LUA_TFUNCTION || tr == LUA_TTABLE, 3,
                   "string/function/table");
  MatchState ms;
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  if (anchor) {
    p++;
    lp--;
  }
  PrepState(&ms, L, src, srcl, p, lp);
  while (n < max_s) {
    RePrepState(&ms);
    const char* e = Match(&ms, src, p);
    if (e != nullptr && e != lastmatch) {
      n++;
      changed = AddValue(&ms, &b, src, e, tr) || changed;
      src = lastmatch = e;
    } else if (src < ms.src_end) {
      luaL_addchar(&b, *src++);
    } else {
      break;
    }
    if (anchor) break;
  }
  FlushSteps(&ms);
  if (!changed) {
    lua_pushvalue(L, 1);
  } else {
    luaL_addlstring(&b, src, static_cast<size_t>(ms.src_end - src));
    luaL_pushresult(&b);
  }
  lua_pushinteger(L, n);
  return 2;
}

// ---------------------------------------------------------------------------------------
// string.rep: nothing repeated is nothing (Lua's own loops over the count even then);
// otherwise the bytes it will write are charged before it writes them.

int StrRep(lua_State* L) {
  size_t l = 0;
  size_t lsep = 0;
  (void)luaL_checklstring(L, 1, &l);
  lua_Integer n = luaL_checkinteger(L, 2);
  (void)luaL_optlstring(L, 3, "", &lsep);
  if (n <= 0 || l + lsep == 0) {
    lua_pushliteral(L, "");
    return 1;
  }
  const uint64_t per_copy = static_cast<uint64_t>(l) + lsep;
  const auto copies = static_cast<uint64_t>(n);
  ChargeScriptWork(L, copies > UINT64_MAX / per_copy ? UINT64_MAX : 1 + copies * per_copy / kBytesPerUnit);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, 1);
  return 1;
}

// ---------------------------------------------------------------------------------------
// The other string functions run as they are, charged by the bytes they touch: what they
// read (before the work, where the arguments tell it) and the values they answer.

enum class Reads {
  kAnswer,           // only what it answers (sub, byte, char, pack, unpack, ...)
  kFirstString,      // the whole first argument (upper, lower, reverse)
  kEveryString,      // every string argument (format, which may measure or copy each)
};

// Upvalues: the library's own function (a C function without upvalues of its own, called
// here in this function's frame, so its errors name this function as Lua's do) and the
// Reads value.
int ChargedString(lua_State* L) {
  const auto reads = static_cast<Reads>(lua_tointeger(L, lua_upvalueindex(2)));
  uint64_t bytes = 0;
  if (reads == Reads::kFirstString) bytes = StringBytes(L, 1);
  if (reads == Reads::kEveryString) {
    for (int i = 1, top = lua_gettop(L); i <= top; ++i) bytes += StringBytes(L, i);
  }
  ChargeScriptWork(L, 1 + bytes / kBytesPerUnit);
  const lua_CFunction original = lua_tocfunction(L, lua_upvalueindex(1));
  const int n = original(L);
  uint64_t answered = 0;
  for (int i = lua_gettop(L) - n + 1; i <= lua_gettop(L); ++i) answered += kBytesPerUnit + StringBytes(L, i);
  ChargeScriptWork(L, answered / kBytesPerUnit);
  return n;
}

// ---------------------------------------------------------------------------------------
// The table functions that loop over a range, each element charged.

// Work units of one element moved or compared: a get and a set through the API take about
// as long as eight VM instructions.
constexpr uint64_t kElementUnits = 8;

constexpr int kTabRead = 1;
constexpr int kTabWrite = 2;
constexpr int kTabLength = 4;

bool CheckField(lua_State* L, const char* key, int n) {
  lua_pushstring(L, key);
  return lua_rawget(L, -n) != LUA_TNIL;
}

// A table, or anything whose metatable gives the operations in `what`.
void CheckTable(lua_State* L, int arg, int what) {
  if (lua_type(L, arg) == LUA_TTABLE) return;
  int n = 1;
  if (lua_getmetatable(L, arg) && (!(what & kTabRead) || CheckField(L, "__index", ++n)) &&
      (!(what & kTabWrite) || CheckField(L, "__newindex", ++n)) &&
      (!(what & kTabLength) || CheckField(L, "__len", ++n))) {
    lua_pop(L, n);
  } else {
    luaL_checktype(L, arg, LUA_TTABLE);  // raises the error
  }
}

lua_Integer LengthOf(lua_State* L, int arg, int what) {
  CheckTable(L, arg, what | kTabLength);
  return luaL_len(L, arg);
}

int TabInsert(lua_State* L) {
  lua_Integer e = LengthOf(L, 1, kTabRead | kTabWrite);
  e = static_cast<lua_Integer>(static_cast<lua_Unsigned>(e) + 1u);  // the first empty slot
  lua_Integer pos;
  switch (lua_gettop(L)) {
    case 2:
      pos = e;
      break;
    case 3: {
      pos = luaL_checkinteger(L, 2);
      luaL_argcheck(L, static_cast<lua_Unsigned>(pos) - 1u < static_cast<lua_Unsigned>(e), 2,
                    "position out of bounds");
      for (lua_Integer i = e; i > pos; i--) {
        ChargeScriptWork(L, kElementUnits);
        lua_geti(L, 1, i - 1);
        lua_seti(L, 1, i);
      }
      break;
    }
    default:
      return luaL_error(L, "wrong number of arguments to 'insert'");
  }
  lua_seti(L, 1, pos);
  return 0;
}

int TabRemove(lua_State* L) {
  lua_Integer size = LengthOf(L, 1, kTabRead | kTabWrite);
  lua_Integer pos = luaL_optinteger(L, 2, size);
  if (pos != size) {
    luaL_argcheck(L, static_cast<lua_Unsigned>(pos) - 1u <= static_cast<lua_Unsigned>(size), 2,
                  "position out of bounds");
  }
  lua_geti(L, 1, pos);
  for (; pos < size; pos++) {
    ChargeScriptWork(L, kElementUnits);
    lua_geti(L, 1, pos + 1);
    lua_seti(L, 1, pos);
  }
  lua_pushnil(L);
  lua_seti(L, 1, pos);
  return 1;
}

int TabMove(lua_State* L) {
  lua_Integer f = luaL_checkinteger(L, 2);
  lua_Integer e = luaL_checkinteger(L, 3);
  lua_Integer t = luaL_checkinteger(L, 4);
  int tt = !lua_isnoneornil(L, 5) ? 5 : 1;
  CheckTable(L, 1, kTabRead);
  CheckTable(L, tt, kTabWrite);
  if (e >= f) {
    luaL_argcheck(L, f > 0 || e < LUA_MAXINTEGER + f, 3, "too many elements to move");
    lua_Integer n = e - f + 1;
    luaL_argcheck(L, t <= LUA_MAXINTEGER - n + 1, 4, "destination wrap around");
    if (t > e || t <= f || (tt != 1 && !lua_compare(L, 1, tt, LUA_OPEQ))) {
      for (lua_Integer i = 0; i < n; i++) {
        ChargeScriptWork(L, kElementUnits);
        lua_geti(L, 1, f + i);
        lua_seti(L, tt, t + i);
      }
    } else {
      for (lua_Integer i = n - 1; i >= 0; i--) {
        ChargeScriptWork(L, kElementUnits);
        lua_geti(L, 1, f + i);
        lua_seti(L, tt, t + i);
      }
    }
  }
  lua_pushvalue(L, tt);
  return 1;
}

// Also charges the element's bytes and those of the separator that follows it.
void AddField(lua_State* L, luaL_Buffer* b, lua_Integer i, size_t separator_bytes) {
  ChargeScriptWork(L, kElementUnits);
  lua_geti(L, 1, i);
  if (!lua_isstring(L, -1)) {
    luaL_error(L, "invalid value (%s) at index %I in table for 'concat'", luaL_typename(L, -1),
               static_cast<LUAI_UACINT>(i));
  }
  ChargeScriptWork(L, (StringBytes(L, -1) + separator_bytes) / kBytesPerUnit);
  luaL_addvalue(b);
}

int TabConcat(lua_State* L) {
  lua_Integer last = LengthOf(L, 1, kTabRead);
  size_t lsep;
  const char* sep = luaL_optlstring(L, 2, "", &lsep);
  lua_Integer i = luaL_optinteger(L, 3, 1);
  last = luaL_optinteger(L, 4, last);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  for (; i < last; i++) {
    AddField(L, &b, i, lsep);
    luaL_addlstring(&b, sep, lsep);
  }
  if (i == last) AddField(L, &b, i, 0);
  luaL_pushresult(&b);
  return 1;
}

// table.sort as a heap sort: no quadratic worst case and no recursion; each comparison
// is charged, two strings by the bytes compared at most. The order of equal elements is
// unspecified, as Lua's.
bool SortLess(lua_State* L, lua_Integer a, lua_Integer b) {
  ChargeScriptWork(L, kElementUnits);
  bool less;
  if (lua_isnil(L, 2)) {
    lua_geti(L, 1, a);
    lua_geti(L, 1, b);
    ChargeScriptWork(L, std::min(StringBytes(L, -2), StringBytes(L, -1)) / kBytesPerUnit);
    less = lua_compare(L, -2, -1, LUA_OPLT) != 0;
  } else {
    lua_pushvalue(L, 2);
    lua_geti(L, 1, a);
    lua_geti(L, 1, b);
    lua_call(L, 2, 1);
    less = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
    return less;
  }
  lua_pop(L, 2);
  return less;
}

void SortSwap(lua_State* L, lua_Integer a, lua_Integer b) {
  lua_geti(L, 1, a);
  lua_geti(L, 1, b);
  lua_seti(L, 1, a);
  lua_seti(L, 1, b);
}

void SiftDown(lua_State* L, lua_Integer root, lua_Integer end) {
  while (root <= end / 2) {
    lua_Integer child = 2 * root;
    if (child + 1 <= end && SortLess(L, child, child + 1)) child++;
    if (!SortLess(L, root, child)) return;
    SortSwap(L, root, child);
    root = child;
  }
}

int TabSort(lua_State* L) {
  lua_Integer n = LengthOf(L, 1, kTabRead | kTabWrite);
  if (n > 1) {
    luaL_argcheck(L, n < INT_MAX, 1, "array too big");
    if (!lua_isnoneornil(L, 2)) luaL_checktype(L, 2, LUA_TFUNCTION);
    lua_settop(L, 2);
    luaL_checkstack(L, 4, "sort");
    for (lua_Integer start = n / 2; start >= 1; start--) SiftDown(L, start, n);
    for (lua_Integer end = n; end > 1; end--) {
      SortSwap(L, 1, end);
      SiftDown(L, 1, end - 1);
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------------------
// Base functions.

// xpcall(f, handler, ...): f runs protected; on an error the handler gets the error value
// as an ordinary call, so the count hook sees it. An error in the handler is the result.
int XPCall(lua_State* L) {
  int n = lua_gettop(L);
  luaL_checktype(L, 2, LUA_TFUNCTION);
  lua_pushvalue(L, 2);
  lua_remove(L, 2);
  lua_insert(L, 1);  // handler, f, args...
  if (lua_pcall(L, n - 2, LUA_MULTRET, 0) == LUA_OK) {
    lua_pushboolean(L, 1);
    lua_replace(L, 1);
    return lua_gettop(L);
  }
  (void)lua_pcall(L, 1, 1, 0);  // handler, error -> its result (or its own error)
  lua_pushboolean(L, 0);
  lua_insert(L, -2);
  return 2;
}

int SetMetatable(lua_State* L) {
  int t = lua_type(L, 2);
  luaL_checktype(L, 1, LUA_TTABLE);
  luaL_argexpected(L, t == LUA_TNIL || t == LUA_TTABLE, 2, "nil or table");
  if (luaL_getmetafield(L, 1, "__metatable") != LUA_TNIL) return luaL_error(L, "cannot change a protected metatable");
  if (t == LUA_TTABLE) {
    lua_pushliteral(L, "__gc");
    if (lua_rawget(L, 2) != LUA_TNIL) return luaL_error(L, "finalizers (__gc) are not available to scripts");
    lua_pop(L, 1);
  }
  lua_settop(L, 2);
  lua_setmetatable(L, 1);
  return 1;
}

int CollectGarbage(lua_State* L) {
  static const char* const kOptions[] = {"stop",     "restart",    "collect",   "count",        "step",
                                         "setpause", "setstepmul", "isrunning", "generational", "incremental",
                                         nullptr};
  const char* option = kOptions[luaL_checkoption(L, 1, "collect", kOptions)];
  if (std::strcmp(option, "collect") == 0 || std::strcmp(option, "step") == 0) {
    // A collection walks all the memory: one unit per 64 bytes of it (a full collection
    // of the default 16 MiB is then a fortieth of the default budget).
    int kb = lua_gc(L, LUA_GCCOUNT);
    ChargeScriptWork(L, 1 + static_cast<uint64_t>(kb) * 16);
  }
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  return lua_gettop(L);
}

// Replaces `library`.`name` with `fn`; with `keep_original`, the original is its upvalue.
void Replace(lua_State* L, const char* library, const char* name, lua_CFunction fn, bool keep_original) {
  if (library != nullptr) {
    lua_getglobal(L, library);
  } else {
    lua_pushglobaltable(L);
  }
  if (keep_original) {
    lua_getfield(L, -1, name);
    lua_pushcclosure(L, fn, 1);
  } else {
    lua_pushcfunction(L, fn);
  }
  lua_setfield(L, -2, name);
  lua_pop(L, 1);
}

// Replaces string.`name` with ChargedString over the original.
void Charge(lua_State* L, const char* name, Reads reads) {
  lua_getglobal(L, LUA_STRLIBNAME);
  lua_getfield(L, -1, name);
  if (lua_tocfunction(L, -1) == nullptr || lua_getupvalue(L, -1, 1) != nullptr) {
    luaL_error(L, "string.%s is not a plain library function", name);
  }
  lua_pushinteger(L, static_cast<lua_Integer>(reads));
  lua_pushcclosure(L, &ChargedString, 2);
  lua_setfield(L, -2, name);
  lua_pop(L, 1);
}

}  // namespace

void OpenCountedLibrary(lua_State* L) {
  static constexpr struct {
    const char* name;
    Reads reads;
  } kCharged[] = {
      {"byte", Reads::kAnswer},       {"char", Reads::kAnswer},      {"dump", Reads::kAnswer},
      {"format", Reads::kEveryString}, {"len", Reads::kAnswer},       {"lower", Reads::kFirstString},
      {"pack", Reads::kAnswer},       {"packsize", Reads::kAnswer},  {"reverse", Reads::kFirstString},
      {"sub", Reads::kAnswer},        {"unpack", Reads::kAnswer},    {"upper", Reads::kFirstString},
  };
  for (const auto& f : kCharged) Charge(L, f.name, f.reads);
  Replace(L, LUA_STRLIBNAME, "find", &StrFind, false);
  Replace(L, LUA_STRLIBNAME, "match", &StrMatch, false);
  Replace(L, LUA_STRLIBNAME, "gmatch", &StrGMatch, false);
  Replace(L, LUA_STRLIBNAME, "gsub", &StrGSub, false);
  Replace(L, LUA_STRLIBNAME, "rep", &StrRep, true);
  Replace(L, LUA_TABLIBNAME, "insert", &TabInsert, false);
  Replace(L, LUA_TABLIBNAME, "remove", &TabRemove, false);
  Replace(L, LUA_TABLIBNAME, "move", &TabMove, false);
  Replace(L, LUA_TABLIBNAME, "concat", &TabConcat, false);
  Replace(L, LUA_TABLIBNAME, "sort", &TabSort, false);
  Replace(L, nullptr, "xpcall", &XPCall, false);
  Replace(L, nullptr, "setmetatable", &SetMetatable, false);
  Replace(L, nullptr, "collectgarbage", &CollectGarbage, true);
}

}  // namespace miravo
