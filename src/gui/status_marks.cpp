/*
 * Paints the round status marks in code instead of loading images, and pairs each job status or
 * availability with a word, a colour and a mark. A request for an icon picks a colour and a Mark,
 * then mark_icon has draw_mark paint the same figure once for each pixel size. The contrast
 * functions stand apart from the painting: they turn two colours into luminances and compare
 * those. No state is kept between calls.
 */
#include "gui/status_marks.h"

#include <algorithm>
#include <cmath>

#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPixmap>

namespace marrowfen::gui {

namespace {

enum class Mark { tick, cross, question, dots };

// Coordinates are fractions of the side, so one figure serves every size. The pen follows too: at
// size 16 it is 16 / 8 = 2 pixels wide, and the floor of 1.5 counts only below size 12.
QPixmap draw_mark(int size, const QColor& colour, Mark mark) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(colour);
  const double s = size;
  // Half a pixel is left free on each side, so the antialiased edge is not cut off by the pixmap's
  // border.
  painter.drawEllipse(QRectF(0.5, 0.5, s - 1, s - 1));
  QPen pen(Qt::white, std::max(1.5, s / 8), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  switch (mark) {
    case Mark::tick: {
      QPainterPath path;
      path.moveTo(s * 0.27, s * 0.52);
      path.lineTo(s * 0.44, s * 0.69);
      path.lineTo(s * 0.74, s * 0.34);
      painter.drawPath(path);
      break;
    }
    case Mark::cross:
      painter.drawLine(QPointF(s * 0.32, s * 0.32), QPointF(s * 0.68, s * 0.68));
      painter.drawLine(QPointF(s * 0.68, s * 0.32), QPointF(s * 0.32, s * 0.68));
      break;
    case Mark::question: {
      QPainterPath path;
      path.moveTo(s * 0.36, s * 0.38);
      path.cubicTo(s * 0.36, s * 0.20, s * 0.66, s * 0.20, s * 0.64, s * 0.38);
      path.cubicTo(s * 0.63, s * 0.48, s * 0.50, s * 0.48, s * 0.50, s * 0.60);
      painter.drawPath(path);
      // The dot is filled, not stroked, so pen and brush swap roles. At size 16 its radius is 16 /
      // 14 + 0.5, about 1.64 pixels.
      painter.setPen(Qt::NoPen);
      painter.setBrush(Qt::white);
      painter.drawEllipse(QPointF(s * 0.50, s * 0.76), s / 14 + 0.5, s / 14 + 0.5);
      break;
    }
    case Mark::dots:
      painter.setPen(Qt::NoPen);
      painter.setBrush(Qt::white);
      for (double x : {0.28, 0.50, 0.72}) painter.drawEllipse(QPointF(s * x, s * 0.5), s / 14 + 0.5, s / 14 + 0.5);
      break;
  }
  // The painter has to let go of the pixmap before it is returned, as a paint device must not be
  // copied or destroyed under an active painter.
  painter.end();
  return pixmap;
}

// Sharp at 100 % and at 200 %, and the same colour on a chosen row (no tint).
QIcon mark_icon(const QColor& colour, Mark mark) {
  QIcon icon;
  for (int size : {16, 24, 32, 48}) {
    const QPixmap pixmap = draw_mark(size, colour, mark);
    icon.addPixmap(pixmap, QIcon::Normal);
    icon.addPixmap(pixmap, QIcon::Selected);
  }
  return icon;
}

// Undoes the sRGB curve for one channel from 0 to 1: a straight line near black, a power above it.
double channel(double value) {
  return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
}

// The three weights add up to 1, so white gives 1 and black gives 0.
double luminance(const QColor& colour) {
  return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
}

}  // namespace

QString job_status_word(client::JobStatus status) { return client::job_status_text(status); }

QColor job_status_colour(client::JobStatus status) {
  switch (status) {
    case client::JobStatus::succeeded:
      return QColor(SUCCEEDED_COLOUR);
    case client::JobStatus::failed:
      return QColor(FAILED_COLOUR);
    case client::JobStatus::unknown:
      return QColor(UNKNOWN_COLOUR);
    case client::JobStatus::printing:
      break;
  }
  // `printing` ends up here, as would a value outside the enum, so a colour is returned in either
  // case.
  return QColor(PRINTING_COLOUR);
}

QIcon job_status_icon(client::JobStatus status) {
  switch (status) {
    case client::JobStatus::succeeded:
      return mark_icon(job_status_colour(status), Mark::tick);
    case client::JobStatus::failed:
      return mark_icon(job_status_colour(status), Mark::cross);
    case client::JobStatus::unknown:
      return mark_icon(job_status_colour(status), Mark::question);
    case client::JobStatus::printing:
      break;
  }
  return mark_icon(job_status_colour(status), Mark::dots);
}

QString availability_word(bool available) { return available ? "Available" : "Unavailable"; }

QIcon availability_icon(bool available) {
  return available ? mark_icon(QColor(SUCCEEDED_COLOUR), Mark::tick) : mark_icon(QColor(FAILED_COLOUR), Mark::cross);
}

// The lighter colour goes on top, so the order of the arguments does not matter. White and black
// give 1.05 / 0.05 = 21; a colour with itself gives 1.
double contrast_ratio(const QColor& a, const QColor& b) {
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace marrowfen::gui
