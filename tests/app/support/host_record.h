// The AT host's output calls for tests that link a command unit without
// the host: responses and URCs are recorded in order; data mode and the
// command wrapper are refused.
#pragma once

#include <string>
#include <vector>

#include "at_parser/at_parser.h"
#include "cv_at_host.h"

namespace host_record {

/* Responses and URCs in the order they were sent. */
std::vector<std::string> lines();
void clear();
/* Starts cv_work_q and cv_blocking_work_q (once per kernel run). */
void start_queues();
/* Parses line and runs handler with its command type and parameter
 * count, as the host's wrapper does. */
int run(cv_at_callback *handler, const std::string &line);

}  // namespace host_record
