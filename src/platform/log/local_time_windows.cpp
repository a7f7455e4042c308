#include "platform/log/local_time.h"

namespace marrowfen::log {

std::tm local_time(std::time_t moment) {
  std::tm local{};
  localtime_s(&local, &moment);
  return local;
}

}  // namespace marrowfen::log
