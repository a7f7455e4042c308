#pragma once
// The program's two loggers: its own, for everything but discovery, and
// discovery's beneath it, whose records reach the handlers of the first.

#include "marrowfen/version.h"
#include "platform/log/logging.h"

namespace marrowfen::log {

inline Logger& program_logger() { return get_logger(LOGGER_NAME); }
inline Logger& discovery_logger() { return get_logger(DISCOVERY_LOGGER_NAME); }

}  // namespace marrowfen::log
