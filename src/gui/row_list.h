#pragma once
// A list of rows in columns (the page's printers and jobs) that asks its
// layout for room for its rows up to a few only: it grows into whatever room
// the page has beyond that and scrolls the rest, so that a long list never
// pushes the page's other parts out of the window.

#include <QSize>
#include <QTreeWidget>

namespace marrowfen::gui {

class RowList : public QTreeWidget {
 public:
  // Room for `least` rows at least, and for as many as it holds up to `most`,
  // beside its header. Call updateGeometry() when the rows change.
  RowList(int least, int most, QWidget* parent = nullptr);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 private:
  int _height(int rows) const;

  int _least;
  int _most;
};

}  // namespace marrowfen::gui
