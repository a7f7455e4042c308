#include "gui/state_icon.h"

#include <QColor>
#include <QPainter>
#include <QPen>

namespace marrowfen::gui {

namespace {

constexpr int ICON_SIZE = 64;

}  // namespace

QIcon state_icon(const QPixmap& logo, const QIcon& fallback, client::AgentState state) {
  const char* colour = state == client::AgentState::reconnecting ? RECONNECTING_BADGE_COLOUR
                       : state == client::AgentState::failed     ? STOPPED_BADGE_COLOUR
                                                                 : nullptr;
  if (colour == nullptr) return logo.isNull() ? fallback : QIcon(logo);

  QPixmap base = logo.isNull() ? fallback.pixmap(ICON_SIZE, ICON_SIZE)
                               : logo.scaled(ICON_SIZE, ICON_SIZE, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  QPixmap badged(ICON_SIZE, ICON_SIZE);
  badged.fill(Qt::transparent);
  QPainter painter(&badged);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.drawPixmap((ICON_SIZE - base.width()) / 2, (ICON_SIZE - base.height()) / 2, base);
  const double diameter = ICON_SIZE / 2.0;
  const QRectF outer(ICON_SIZE - diameter - 1, ICON_SIZE - diameter - 1, diameter, diameter);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor("#1d232a"));
  painter.drawEllipse(outer);
  painter.setBrush(Qt::white);
  painter.drawEllipse(outer.adjusted(2, 2, -2, -2));
  painter.setBrush(QColor(colour));
  painter.drawEllipse(outer.adjusted(5, 5, -5, -5));
  painter.end();
  return QIcon(badged);
}

}  // namespace marrowfen::gui
