#pragma once
// What the agent tells about the printers it knows: the list it reports to the
// service and the summary it logs. Both are bounded in bytes, whatever the
// printers of the network announce.

#include <cstddef>
#include <string>
#include <vector>

#include "discovery/printer.h"
#include "platform/json/json.h"

namespace marrowfen::discovery {

// The serialised list of API forms: about 250 bytes for an ordinary printer,
// so a full table of them fits; one address's whole share of the largest
// records (32 records of about 13 KB, each text at its bound and written as
// \u escapes) takes less than half of it, so one host cannot push the others
// out of the report.
inline constexpr std::size_t MAX_REPORT_BYTES = std::size_t{512} << 10;
// The summary of the printers in the log line that lists them.
inline constexpr std::size_t MAX_SUMMARY_BYTES = 4096;

// The API forms of the printers, in their order, leaving out each one that
// would take the serialised list beyond `max_bytes`.
Json report_form(const std::vector<Printer>& printers, std::size_t max_bytes = MAX_REPORT_BYTES);

// "Name (endpoint), Name (endpoint)", cut after the last printer that fits in
// `max_bytes` together with "… and N more".
std::string printer_summary(const std::vector<Printer>& printers, std::size_t max_bytes = MAX_SUMMARY_BYTES);

}  // namespace marrowfen::discovery
