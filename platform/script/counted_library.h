// The sandbox's replacements for library functions that could escape a run's limits.
//
// The count hook sees only VM instructions: a C function that loops runs unhooked for as
// long as it likes, and Lua runs a message handler or a finalizer with the hook switched
// off. So, inside the sandbox:
//   - string.find, match, gmatch and gsub use a pattern matcher (Lua's pattern rules, the
//     same results) that charges every step to the run; plain searches too;
//   - table.insert, remove, move, concat and sort charge every element they touch (a
//     table's "__len" may claim 2^40 elements), concat and sort also the string bytes;
//   - every other string function is charged by the bytes it touches, one unit per 16:
//     string.rep the bytes it will write, upper, lower and reverse their subject, format
//     its string arguments, all of them the values they answer; each charge that the
//     arguments tell is made before the work, so a run past its budget stops first;
//   - string.rep of nothing is "" at once, whatever the count;
//   - collectgarbage charges the memory a collection walks, print the bytes it writes;
//   - xpcall runs its message handler after the protected call, as an ordinary call (Lua
//     runs it from inside the count hook, where the hook is off);
//   - setmetatable refuses a metatable with a "__gc" field (finalizers run unhooked, at
//     any collection and at close).
//
// Threading: as the engine; every function runs inside one of its runs.
#pragma once

#include <cstdint>

struct lua_State;

namespace miravo {

// Adds `units` of work (about one VM instruction each) to the current run; past the run's
// instruction budget or time limit, raises the run's cut-off error. Defined by the engine.
void ChargeScriptWork(lua_State* L, uint64_t units);

// Replaces the functions above in the opened base, string and table libraries.
void OpenCountedLibrary(lua_State* L);

}  // namespace miravo
