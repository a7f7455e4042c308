#include "platform/log/local_time.h"

namespace marrowfen::log {

std::tm local_time(std::time_t moment) {
  std::tm local{};
  localtime_r(&moment, &local);
  return local;
}

}  // namespace marrowfen::log
