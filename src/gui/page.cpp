#include "gui/page.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "gui/desktop_support.h"

namespace marrowfen::gui {

Page::Page(const QString& subtitle, const std::filesystem::path& resource_root, QWidget* parent) : QWidget(parent) {
  _body = _page();
  _body->addWidget(_brand_header(subtitle, resource_root));
  _body->addSpacing(10);
}

QVBoxLayout* Page::_page() {
  setObjectName("pageBody");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(30, 22, 30, 22);
  layout->setSpacing(10);
  return layout;
}

QFrame* Page::_brand_header(const QString& subtitle, const std::filesystem::path& resource_root) {
  auto* header = new QFrame;
  header->setObjectName("brandHeader");
  auto* layout = new QHBoxLayout(header);
  layout->setContentsMargins(18, 10, 24, 10);
  layout->setSpacing(16);

  _logo_label = new QLabel;
  _logo_label->setFixedSize(82, 82);
  _logo_label->setAlignment(Qt::AlignCenter);
  QPixmap pixmap = load_asset(resource_root, LOGO_ASSET);
  if (!pixmap.isNull()) {
    _logo_label->setPixmap(pixmap.scaled(78, 78, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  }
  layout->addWidget(_logo_label);

  auto* column = new QVBoxLayout;
  column->setSpacing(6);
  column->addStretch();
  auto* title = new QLabel("Marrowfen Connect");
  title->setObjectName("brandTitle");
  column->addWidget(title);
  _subtitle_label = new QLabel(subtitle);
  _subtitle_label->setObjectName("brandSubtitle");
  _subtitle_label->setWordWrap(true);
  column->addWidget(_subtitle_label);
  column->addStretch();
  layout->addLayout(column, 1);
  return header;
}

QFrame* Page::_card(QVBoxLayout*& layout) {
  auto* card = new QFrame;
  card->setObjectName("contentCard");
  layout = new QVBoxLayout(card);
  return card;
}

void Page::_show() {
  if (auto* stack = qobject_cast<QStackedWidget*>(parentWidget())) stack->setCurrentWidget(this);
}

}  // namespace marrowfen::gui
