#pragma once
// The modal boxes the desktop opens. Pages and the tray ask through this seam
// so that tests can answer in place of a user.

#include <QString>

class QDialog;
class QUrl;
class QWidget;

namespace marrowfen::gui {

class Prompts {
 public:
  virtual ~Prompts() = default;
  // A Yes/No question box with no default button named; true for Yes.
  virtual bool question(QWidget* parent, const QString& title, const QString& text);
  virtual void critical(QWidget* parent, const QString& title, const QString& text);
  virtual void warning(QWidget* parent, const QString& title, const QString& text);
  // Runs a dialog modally and returns its result code.
  virtual int exec(QDialog& dialog);
  // Opens `url` with the desktop's own handler (a folder in the file manager).
  virtual bool open_url(const QUrl& url);
};

}  // namespace marrowfen::gui
