#pragma once
// The way from the sign-in worker to the sign-in page: LoginSignals, created,
// connected (with queued delivery, so its handlers always run on the GUI
// thread) and destroyed on the GUI thread by the page. Nothing waits for a
// worker (an exchange lasts up to a minute), so it reaches the holder only
// through a SignalGate, which the page closes before it destroys the holder:
// a late result after that touches nothing of Qt at all, which matters when
// the window, and then the application, are already gone at the program's end.

#include <mutex>

#include <QObject>
#include <QString>

#include "gui/qt_types.h"

namespace marrowfen::gui {

class LoginSignals : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

 Q_SIGNALS:
  void succeeded(const marrowfen::config::AgentConfig& config);
  void failed(const QString& message);
  void warehouse_selection(const marrowfen::gui::WarehouseList& warehouses);
};

// Shared by a page and its background threads; see above.
template <typename Holder>
class SignalGate {
 public:
  explicit SignalGate(Holder* holder) : _holder(holder) {}

  // Calls `emit_on(holder)` unless the gate is closed.
  template <typename EmitOn>
  void emit_through(EmitOn&& emit_on) {
    std::lock_guard lock(_mutex);
    if (_holder != nullptr) emit_on(*_holder);
  }
  void close() {
    std::lock_guard lock(_mutex);
    _holder = nullptr;
  }

 private:
  std::mutex _mutex;
  Holder* _holder;
};

}  // namespace marrowfen::gui
