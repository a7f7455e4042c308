#pragma once
// The modal choice of a warehouse when the account belongs to several.

#include <vector>

#include <QDialog>
#include <QString>

#include "auth/login_errors.h"

class QDialogButtonBox;
class QRadioButton;

namespace marrowfen::gui {

class WarehouseDialog : public QDialog {
  Q_OBJECT
 public:
  // One choice per warehouse, in order; an entry that lacks a member shows
  // (and carries) that member as empty text.
  WarehouseDialog(const std::vector<auth::Warehouse>& warehouses, QWidget* parent = nullptr);

  // The id of the checked warehouse, or empty when none is checked.
  QString warehouse_id() const;

  const std::vector<QRadioButton*>& buttons() const { return _buttons; }
  QDialogButtonBox* button_box() const { return _button_box; }

  // The text a radio button carries for one warehouse entry: its id.
  static QString id_of(const QRadioButton* button);

 private:
  std::vector<QRadioButton*> _buttons;
  QDialogButtonBox* _button_box = nullptr;
};

}  // namespace marrowfen::gui
