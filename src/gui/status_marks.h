#pragma once
// How the desktop marks a job's status and a printer's availability: a colour
// that reads on the cards' white (WCAG AA, 4.5:1 at least), a drawn mark that
// differs in shape as well, and always a word beside them, so that neither
// colour nor shape is the only sign.

#include <QColor>
#include <QIcon>
#include <QString>

#include "client/print_job.h"

namespace marrowfen::gui {

// The colours of the words, on white; CONNECTED_STYLE and its kin use the
// first three too.
inline constexpr const char* SUCCEEDED_COLOUR = "#14733a";
inline constexpr const char* FAILED_COLOUR = "#a4251b";
inline constexpr const char* UNKNOWN_COLOUR = "#945c00";
inline constexpr const char* PRINTING_COLOUR = "#1d5a8c";

// The status's word, as the service knows it: "succeeded", "failed", "unknown", "printing".
QString job_status_word(client::JobStatus status);
QColor job_status_colour(client::JobStatus status);
// A filled circle of the status's colour with a white mark: a tick, a cross,
// a question mark, three dots.
QIcon job_status_icon(client::JobStatus status);

// A printer's availability: "Available" with the tick, "Unavailable" with the cross.
QString availability_word(bool available);
QIcon availability_icon(bool available);

// The contrast ratio of two colours as WCAG 2 defines it, from 1 to 21.
double contrast_ratio(const QColor& a, const QColor& b);

}  // namespace marrowfen::gui
