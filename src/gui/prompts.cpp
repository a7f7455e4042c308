#include "gui/prompts.h"

#include <QDesktopServices>
#include <QDialog>
#include <QMessageBox>

namespace marrowfen::gui {

namespace {

// A modal box whose text is shown as it stands: the texts come from failures,
// often with words of the service or of a printer in them, and Qt's automatic
// format would render anything that looks like HTML as HTML.
int show_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
             QMessageBox::StandardButtons buttons) {
  QMessageBox box(icon, title, text, buttons, parent);
  box.setTextFormat(Qt::PlainText);
  return box.exec();
}

}  // namespace

bool Prompts::question(QWidget* parent, const QString& title, const QString& text) {
  return show_box(parent, QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No) ==
         QMessageBox::Yes;
}

void Prompts::critical(QWidget* parent, const QString& title, const QString& text) {
  show_box(parent, QMessageBox::Critical, title, text, QMessageBox::Ok);
}

void Prompts::warning(QWidget* parent, const QString& title, const QString& text) {
  show_box(parent, QMessageBox::Warning, title, text, QMessageBox::Ok);
}

int Prompts::exec(QDialog& dialog) { return dialog.exec(); }

bool Prompts::open_url(const QUrl& url) { return QDesktopServices::openUrl(url); }

}  // namespace marrowfen::gui
