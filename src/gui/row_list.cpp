#include "gui/row_list.h"

#include <algorithm>

#include <QHeaderView>

namespace marrowfen::gui {

RowList::RowList(int least, int most, QWidget* parent) : QTreeWidget(parent), _least(least), _most(most) {
  setRootIsDecorated(false);
  setUniformRowHeights(true);
  setAllColumnsShowFocus(true);
}

int RowList::_height(int rows) const {
  const int row = fontMetrics().height() + 6;
  const int frame = 2 * frameWidth() + 2;
  return header()->sizeHint().height() + rows * row + frame;
}

QSize RowList::minimumSizeHint() const { return {QTreeWidget::minimumSizeHint().width(), _height(_least)}; }

QSize RowList::sizeHint() const {
  const int rows = std::clamp(topLevelItemCount(), _least, std::max(_least, _most));
  return {QTreeWidget::sizeHint().width(), _height(rows)};
}

}  // namespace marrowfen::gui
