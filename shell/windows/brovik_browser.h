// The web panels' browser in the program: the browser panel component (CRyBrowser of
// libbrovik.so), created by class id through the component registry and placed over a
// panel's "ie" control.
//
// Threading: user-interface thread only (the component is apartment-threaded).
#pragma once

#include <memory>
#include <string>

#include "shell/windows/web_panel.h"

namespace miravo {

// A browser over the window `host`; null when the class cannot be had (registered from
// `install_folder` on first use) or refuses (no browser can run in this process).
std::unique_ptr<PanelBrowser> CreateBrovikBrowser(Hwnd host, const std::string& install_folder);
PanelBrowserFactory BrovikBrowserFactory(std::string install_folder);

}  // namespace miravo
