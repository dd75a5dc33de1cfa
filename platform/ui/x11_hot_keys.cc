/*
 * Grabs key combinations on the X root window through Qt's own xcb connection and turns their
 * presses into kWmHotKey messages for the windows that asked. Register translates the key and
 * modifiers to a keycode and mask, grabs them and records them in grabs_; nativeEventFilter looks
 * incoming presses up in that list, and Unregister and the destructor release what it holds. An
 * application object on the X11 platform must exist first, which Create checks.
 */
#include "platform/ui/x11_hot_keys.h"

#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <QCoreApplication>
#include <QGuiApplication>

namespace miravo {
namespace {

// X keysyms of the keys a registration may name (Latin-1: lower-case letters, digits).
uint32_t KeysymOf(uint32_t virtual_key) {
  if (virtual_key >= 'A' && virtual_key <= 'Z') return virtual_key - 'A' + 'a';
  if (virtual_key >= '0' && virtual_key <= '9') return virtual_key;
  return 0;
}

// Other modifier bits are dropped; with none of these four set the mask is 0 and the bare key is
// grabbed.
uint16_t MaskOf(uint32_t modifiers) {
  uint16_t mask = 0;
  if (modifiers & kModAlt) mask |= XCB_MOD_MASK_1;
  if (modifiers & kModControl) mask |= XCB_MOD_MASK_CONTROL;
  if (modifiers & kModShift) mask |= XCB_MOD_MASK_SHIFT;
  if (modifiers & kModWin) mask |= XCB_MOD_MASK_4;
  return mask;
}

// The modifiers a press is matched on; the locks (Caps Lock, Num Lock) are not.
constexpr uint16_t kMatchedMask = XCB_MOD_MASK_1 | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_4;
// X matches a grab's modifiers exactly, so each lock state needs its own grab. Ctrl+Alt (0x0C) is
// grabbed as 0x0C, 0x0E, 0x1C and 0x1E.
constexpr uint16_t kLockVariants[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};

xcb_connection_t* Connection(void* c) { return static_cast<xcb_connection_t*>(c); }

}  // namespace

// Returns null without a GUI application, on a platform other than X11, or without a screen. Only
// the first screen's root is used.
std::unique_ptr<X11HotKeys> X11HotKeys::Create(WindowSystem* windows) {
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (app == nullptr || windows == nullptr) return nullptr;
  auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 == nullptr || x11->connection() == nullptr) return nullptr;
  xcb_connection_t* connection = x11->connection();
  const xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  if (screens.rem == 0) return nullptr;
  return std::unique_ptr<X11HotKeys>(new X11HotKeys(windows, connection, screens.data->root));
}

X11HotKeys::X11HotKeys(WindowSystem* windows, void* connection, uint32_t root)
    : windows_(windows), connection_(connection), root_(root) {
  QCoreApplication::instance()->installNativeEventFilter(this);
}

X11HotKeys::~X11HotKeys() {
  if (QCoreApplication::instance() != nullptr) QCoreApplication::instance()->removeNativeEventFilter(this);
  for (const Grab& g : grabs_) UngrabAll(g.keycode, g.mask);
  xcb_flush(Connection(connection_));
}

// Returns 0 when the key is unsupported or not on the keyboard; real X keycodes start at 8.
uint8_t X11HotKeys::KeycodeOf(uint32_t virtual_key) {
  const uint32_t keysym = KeysymOf(virtual_key);
  if (keysym == 0) return 0;
  xcb_connection_t* c = Connection(connection_);
  const xcb_setup_t* setup = xcb_get_setup(c);
  const uint8_t first = setup->min_keycode;
  const uint8_t count = static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  xcb_get_keyboard_mapping_reply_t* reply =
      xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, first, count), nullptr);
  if (reply == nullptr) return 0;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
  const int per = reply->keysyms_per_keycode;
  uint8_t found = 0;
  for (int k = 0; k < count && found == 0; ++k) {
    for (int i = 0; i < per; ++i) {
      // The reply holds `per` keysyms for each keycode in turn. All of them are searched, and the
      // lowest matching keycode wins.
      if (syms[k * per + i] == keysym) {
        found = static_cast<uint8_t>(first + k);
        break;
      }
    }
  }
  // The caller owns xcb replies, and syms points into this one, so it is freed only after the
  // search.
  free(reply);
  return found;
}

// All or nothing: each grab waits for the server's answer, and a refusal, as when another client
// holds the key, undoes the earlier ones.
bool X11HotKeys::GrabAll(uint8_t keycode, uint16_t mask) {
  xcb_connection_t* c = Connection(connection_);
  size_t done = 0;
  for (const uint16_t lock : kLockVariants) {
    xcb_generic_error_t* error = xcb_request_check(
        c, xcb_grab_key_checked(c, 1, root_, mask | lock, keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    if (error != nullptr) {
      free(error);
      // If the third variant fails, done is 2 and the first two are released.
      for (size_t i = 0; i < done; ++i) xcb_ungrab_key(c, keycode, root_, mask | kLockVariants[i]);
      xcb_flush(c);
      return false;
    }
    ++done;
  }
  return true;
}

// Only queues the requests; the callers flush.
void X11HotKeys::UngrabAll(uint8_t keycode, uint16_t mask) {
  for (const uint16_t lock : kLockVariants) xcb_ungrab_key(Connection(connection_), keycode, root_, mask | lock);
}

bool X11HotKeys::Register(Hwnd hwnd, int32_t id, uint32_t modifiers, uint32_t virtual_key) {
  for (const Grab& g : grabs_) {
    if ((g.modifiers == modifiers && g.virtual_key == virtual_key) || (g.hwnd == hwnd && g.id == id)) return false;
  }
  const uint8_t keycode = KeycodeOf(virtual_key);
  const uint16_t mask = MaskOf(modifiers);
  // The zero test must come first: to X, keycode 0 means any key.
  if (keycode == 0 || !GrabAll(keycode, mask)) return false;
  grabs_.push_back({hwnd, id, modifiers, virtual_key, keycode, mask});
  return true;
}

bool X11HotKeys::Unregister(Hwnd hwnd, int32_t id) {
  for (auto it = grabs_.begin(); it != grabs_.end(); ++it) {
    if (it->hwnd == hwnd && it->id == id) {
      UngrabAll(it->keycode, it->mask);
      xcb_flush(Connection(connection_));
      grabs_.erase(it);
      return true;
    }
  }
  return false;
}

bool X11HotKeys::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
  if (type != "xcb_generic_event_t" || message == nullptr) return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  // The top bit only marks events sent by another client, so it is masked off.
  if ((event->response_type & 0x7F) != XCB_KEY_PRESS) return false;
  const auto* press = static_cast<const xcb_key_press_event_t*>(message);
  if (press->event != root_) return false;  // an ordinary key press in one of our windows
  for (const Grab& g : grabs_) {
    // Masking drops the locks: Ctrl+Alt with Num Lock arrives as 0x1C and compares as 0x0C.
    if (g.keycode == press->detail && g.mask == (press->state & kMatchedMask)) {
      (void)windows_->PostMessage(g.hwnd, kWmHotKey, static_cast<WParam>(g.id), HotKeyLParam(g.modifiers, g.virtual_key));
      // True keeps Qt from handling the press as well, even if posting failed.
      return true;
    }
  }
  return false;
}

}  // namespace miravo
