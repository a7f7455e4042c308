#pragma once
// The broken-down local time of a moment, safe to call from any thread.

#include <ctime>

namespace marrowfen::log {

std::tm local_time(std::time_t moment);

}  // namespace marrowfen::log
