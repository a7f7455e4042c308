#pragma once
// Pieces of the desktop front end that need no window: the server address it
// signs in to, where its images live, and how it shows outside texts.

#include <filesystem>
#include <optional>
#include <string>

#include <QPixmap>
#include <QString>

namespace marrowfen::gui {

// The address the desktop signs in to: MARROWFEN_SERVER_URL when it is set (even
// empty), otherwise the service's public address. Reads the environment now.
std::string server_url_from_environment();

// Read once, when the desktop front end starts.
extern const std::string DEFAULT_SERVER_URL;

inline constexpr const char* LOGO_ASSET = "marrowfen-connect-logo.png";
inline constexpr const char* MENUBAR_TEMPLATE_ASSET = "marrowfen-connect-menubarTemplate.png";

// The directory holding `assets`, for the running program (resource_root_for
// with its own executable and the directories it was built with).
std::filesystem::path resource_root();

struct ResourceDirs {
  std::filesystem::path installed;  // <configured prefix>/share/marrowfen-connect
  std::filesystem::path source;     // top of the source tree
  std::filesystem::path build;      // the build tree
};
// A program inside its build tree uses the source tree. Any other, installed
// under some prefix or unpacked anywhere, uses <bindir>/../share/marrowfen-connect
// when that holds `assets`, else the configured prefix's data directory (also
// when the executable's location is unknown). Nothing here fails when no
// `assets` directory exists at all.
std::filesystem::path resource_root_for(const std::optional<std::filesystem::path>& executable,
                                        const ResourceDirs& dirs);
// resource_root / "assets" / name; nothing checks that the file exists.
std::filesystem::path asset_path(const std::filesystem::path& root, const std::string& name);
// The asset's image; empty when it does not load.
QPixmap load_asset(const std::filesystem::path& root, const std::string& name);

// Each run of letters gets its first letter in upper case and the rest in lower
// case: "warehouse_manager" -> "Warehouse_Manager", "admin" -> "Admin".
QString title_case(const QString& text);

// Text from outside as a menu entry shows it: control characters escaped (a tab
// would split off a shortcut column) and '&' doubled, so it is shown instead of
// marking a keyboard accelerator.
QString menu_text(const std::string& text);

// Text from outside as the tray's tooltip and notifications show it, plain
// text: its URLs without their secrets and its control characters escaped,
// both as the log writes them (so no line end, tab, escape sequence or
// direction override of its own reaches the screen), then cut to at most
// `limit` characters, ending in an ellipsis (U+2026) when cut.
QString shown_text(const QString& text, int limit);

// A notification's plain text for a reader of markup (the notification server
// of a Linux desktop reads the body so: tags, links and images): '&', '<', '>'
// and '"' as entities, so that it shows as it stands. Unchanged otherwise.
QString notification_body(const QString& plain, bool reads_markup);

}  // namespace marrowfen::gui
