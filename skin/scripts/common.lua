-- Helpers shared by the skin's event scripts.
--
-- Window objects are handles (numbers), looked up again by every call: a handle whose
-- window is gone makes the call do nothing. GetCurObj() is the window or control whose
-- event runs, GetCurWnd() its top-level window.

-- Raises a skin event for the program, from the control whose event runs.
function Fire(event, arg)
  FireEvent(GetCurObj(), event, arg or "")
end

-- Places named controls of `w` by the edges of its client area. Each entry is
-- {name, left, top, right, bottom}; a right or bottom of 0 or less counts from the far
-- edge (0 = the edge itself), a positive one is a coordinate.
function Dock(w, layout)
  local cw, ch = ClientWidth(w), ClientHeight(w)
  for _, e in ipairs(layout) do
    local c = FindChild(w, e[1])
    if c ~= 0 then
      local x, y = e[2], e[3]
      if x < 0 then x = cw + x end
      if y < 0 then y = ch + y end
      local r = e[4] > 0 and e[4] or cw + e[4]
      local b = e[5] > 0 and e[5] or ch + e[5]
      Move(c, x, y, math.max(r - x, 0), math.max(b - y, 0))
    end
  end
end

-- Menu choices: MenuEvents[menu id][item id] = {event, argument}.
MenuEvents = {
  -- the status menu
  [1] = { [1] = {"changestatus", "online"}, [2] = {"changestatus", "busy"},
          [3] = {"changestatus", "leave"}, [4] = {"changestatus", "leave_eat"} },
  -- the tray menu
  [2] = { [1] = {"showmainface"}, [5] = {"showmainface"}, [4001] = {"logout"},
          [6] = {"modifyuserinfo", "self"}, [12] = {"recvlistnotice"}, [4] = {"syslog"},
          [2] = {"sysset"}, [3] = {"exit"} },
  -- the working window's menu bar
  [3] = { [1] = {"modifyuserinfo", "self"}, [9] = {"userinfo", "self"}, [10] = {"searchuser"},
          [2] = {"sendnotice"}, [3] = {"syslog"},
          [4] = {"recvlistnotice"}, [5] = {"sysset"}, [6] = {"loginproxy"}, [7] = {"logout"},
          [8] = {"exit"}, [11] = {"toollink", "home"}, [12] = {"ietool", "goback"},
          [13] = {"ietool", "goforward"}, [14] = {"ietool", "refresh"}, [15] = {"ietool", "stop"},
          [16] = {"switchplayermode"} },
  -- a channel panel's menu
  [4] = { [1] = {"del"} },
}

function OnMenu(menu, item)
  local m = MenuEvents[menu]
  local e = m and m[item]
  if e then FireEvent(GetCurObj(), e[1], e[2] or "") end
end

-- Combo box and check box messages.
local CB_GETCURSEL, CB_SETCURSEL, BM_GETCHECK = 0x147, 0x14E, 0xF0

function IsChecked(w)
  return Send(w, BM_GETCHECK, 0, 0) == 1
end

-- The login window's switch between log-in by user name and by enterprise user index.
function ToggleLoginType()
  local combo = FindChild(GetCurWnd(), "logintype_edit")
  if combo == 0 then return end
  local next = Send(combo, CB_GETCURSEL, 0, 0) == 1 and 0 or 1
  Send(combo, CB_SETCURSEL, next, 0)
  Fire("logintype", next == 1 and "euindex" or "username")
end

-- A check button that folds a pane away: checked folds it, unchecked brings it back.
function FoldButton(fold_arg, expand_arg)
  Fire("foderexpand", IsChecked(GetCurObj()) and fold_arg or expand_arg)
end
