#pragma once
// What the window's pages share: the page body ("pageBody") with its margins,
// the branded header at its top, the cards ("contentCard") below it, and the
// switch of the window's page stack to the page.

#include <filesystem>

#include <QString>
#include <QWidget>

class QFrame;
class QLabel;
class QVBoxLayout;

namespace marrowfen::gui {

class Page : public QWidget {
  Q_OBJECT
 public:
  // The header's logo label (empty when the logo asset does not load).
  QLabel* logo_label() const { return _logo_label; }
  // The header's subtitle line.
  QLabel* subtitle_label() const { return _subtitle_label; }

 protected:
  // The body with the branded header showing `subtitle`, then 10 pixels of space.
  Page(const QString& subtitle, const std::filesystem::path& resource_root, QWidget* parent = nullptr);

  // The body's vertical layout, which the page fills below the header.
  QVBoxLayout* body() const { return _body; }
  // A new card and, in `layout`, its vertical layout.
  static QFrame* _card(QVBoxLayout*& layout);
  // Shows this page in the stack that holds it.
  void _show();

 private:
  QVBoxLayout* _page();
  QFrame* _brand_header(const QString& subtitle, const std::filesystem::path& resource_root);

  QVBoxLayout* _body = nullptr;
  QLabel* _logo_label = nullptr;
  QLabel* _subtitle_label = nullptr;
};

}  // namespace marrowfen::gui
