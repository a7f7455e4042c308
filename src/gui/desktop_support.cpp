#include "gui/desktop_support.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <system_error>

#include "marrowfen/version.h"
#include "platform/sysinfo/executable_path.h"
#include "platform/sysinfo/sysinfo.h"
#include "platform/text/display.h"

namespace marrowfen::gui {

std::string server_url_from_environment() {
  if (auto value = sysinfo::getenv("MARROWFEN_SERVER_URL")) return *value;
  return BUILT_IN_SERVER_URL;
}

const std::string DEFAULT_SERVER_URL = server_url_from_environment();

namespace {

bool has_assets(const std::filesystem::path& root) {
  std::error_code ignored;
  return std::filesystem::is_directory(root / "assets", ignored);
}

// Whether `path` lies in `dir` or below it, compared component by component.
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& dir) {
  const std::filesystem::path inner = path.lexically_normal();
  const std::filesystem::path outer = dir.lexically_normal();
  auto outer_end = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first;
  // A trailing separator shows as one empty last component.
  return outer_end == outer.end() || (std::next(outer_end) == outer.end() && outer_end->empty());
}

}  // namespace

std::filesystem::path resource_root_for(const std::optional<std::filesystem::path>& executable,
                                        const ResourceDirs& dirs) {
  if (!executable) return dirs.installed;
  std::error_code ignored;
  std::filesystem::path build = std::filesystem::weakly_canonical(dirs.build, ignored);
  if (build.empty()) build = dirs.build;
  if (!dirs.build.empty() && lies_within(*executable, build)) return dirs.source;
  // Installed or unpacked: <prefix>/bin/marrowfen-connect beside <prefix>/share.
  std::filesystem::path beside = (executable->parent_path() / ".." / "share" / "marrowfen-connect").lexically_normal();
  if (has_assets(beside)) return beside;
  return dirs.installed;
}

std::filesystem::path resource_root() {
  return resource_root_for(sysinfo::executable_path(), {INSTALLED_DATA_DIR, SOURCE_DIR, BUILD_DIR});
}

std::filesystem::path asset_path(const std::filesystem::path& root, const std::string& name) {
  return root / "assets" / name;
}

QPixmap load_asset(const std::filesystem::path& root, const std::string& name) {
  return QPixmap(QString::fromStdString(asset_path(root, name).string()));
}

QString title_case(const QString& text) {
  QString result;
  result.reserve(text.size());
  bool in_word = false;
  for (QChar ch : text) {
    if (ch.isLetter()) {
      result.append(in_word ? ch.toLower() : ch.toUpper());
      in_word = true;
    } else {
      result.append(ch);
      in_word = false;
    }
  }
  return result;
}

QString shown_text(const QString& text, int limit) {
  QString shown = QString::fromStdString(text::escape_control_characters(text::redact_urls(text.toStdString())));
  if (shown.size() <= limit) return shown;
  qsizetype keep = std::max(limit - 1, 0);
  // Never half a character: a pair of surrogates stays whole or goes.
  if (keep > 0 && shown.at(keep).isLowSurrogate()) --keep;
  return shown.left(keep) + QString::fromUtf8("\u2026");
}

QString notification_body(const QString& plain, bool reads_markup) {
  return reads_markup ? plain.toHtmlEscaped() : plain;
}

QString menu_text(const std::string& text) {
  QString shown = QString::fromStdString(text::escape_control_characters(text));
  shown.replace('&', QStringLiteral("&&"));
  return shown;
}

}  // namespace marrowfen::gui
