#pragma once
// The station's fixed identity and the settings of its one window. Nothing
// here is read from the gate configuration or changes while it runs; the
// desktop entry and the icons that `make install` writes carry the same
// identity (cmake/GateInstall.cmake).
#include <string_view>

namespace gate {

struct AppIdentity {
  std::string_view product_name;  // also the window title
  std::string_view version;
  int version_major, version_minor, version_patch;
  std::string_view identifier;    // also the name of the data directory
  std::string_view package_name;
};

inline constexpr AppIdentity kAppIdentity{
    "Gate Velastor", "0.2.0", 0, 2, 0, "id.velastor.gate-desktop", "velastor-gate-desktop",
};

// The window "main". It opens maximized; restored it measures the default
// size, which is also the smallest it can be made.
struct WindowSettings {
  std::string_view label;
  std::string_view title;
  std::string_view start_path;  // the page, from the embedded assets
  int width, height;
  int min_width, min_height;
  bool maximized;
  bool resizable;
  bool decorations;
  bool zoom_keys;
  bool devtools;
};

#ifdef NDEBUG
inline constexpr bool kDevtoolsInThisBuild = false;
#else
inline constexpr bool kDevtoolsInThisBuild = true;
#endif

inline constexpr WindowSettings kMainWindow{
    "main", "Gate Velastor", "/index.html", 1024, 700, 1024, 700, true, true, true, false, kDevtoolsInThisBuild,
};

// The URI scheme the window loads the page from. A scheme and host of the
// station's own give the page one stable origin across restarts, so its
// local storage (the auto-record switch) survives them.
inline constexpr std::string_view kAppScheme = "gate";
inline constexpr std::string_view kAppOrigin = "gate://station";

// The Content-Security-Policy every page and asset is served with, by the
// window and by the loopback transport: nothing but the station's own
// origin, participant photos as data: URLs, and no frames.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; font-src 'self'; connect-src 'self'; "
    "frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

}  // namespace gate
