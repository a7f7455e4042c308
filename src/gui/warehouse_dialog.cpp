#include "gui/warehouse_dialog.h"

#include <QDialogButtonBox>
#include <QFont>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "gui/desktop_support.h"

namespace marrowfen::gui {

namespace {

constexpr const char* ID_PROPERTY = "warehouse_id";

}  // namespace

WarehouseDialog::WarehouseDialog(const std::vector<auth::Warehouse>& warehouses, QWidget* parent) : QDialog(parent) {
  setWindowTitle("Choose a Warehouse");
  setModal(true);
  setMinimumWidth(430);
  auto* layout = new QVBoxLayout(this);

  auto* heading = new QLabel("Choose a warehouse", this);
  QFont heading_font;
  heading_font.setPointSize(17);
  heading_font.setBold(true);
  heading->setFont(heading_font);
  layout->addWidget(heading);
  layout->addWidget(new QLabel("Select the warehouse whose printers this computer will serve.", this));

  for (const auth::Warehouse& warehouse : warehouses) {
    // Texts of the service: an '&' in them is shown, not taken for an accelerator.
    auto* button = new QRadioButton(menu_text(warehouse.name.value_or("")) + "  (" +
                                        title_case(menu_text(warehouse.role.value_or(""))) + ")",
                                    this);
    button->setProperty(ID_PROPERTY, QString::fromStdString(warehouse.id.value_or("")));
    button->setAutoExclusive(true);
    layout->addWidget(button);
    _buttons.push_back(button);
  }
  if (!_buttons.empty()) _buttons.front()->setChecked(true);

  _button_box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  _button_box->button(QDialogButtonBox::Ok)->setDefault(true);
  connect(_button_box, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(_button_box, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(_button_box);
}

QString WarehouseDialog::id_of(const QRadioButton* button) { return button->property(ID_PROPERTY).toString(); }

QString WarehouseDialog::warehouse_id() const {
  for (const QRadioButton* button : _buttons) {
    if (button->isChecked()) return id_of(button);
  }
  return {};
}

}  // namespace marrowfen::gui
