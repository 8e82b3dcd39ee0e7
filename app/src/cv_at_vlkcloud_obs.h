/*
 * Observability commands ("#XVLKCLOUDOBSAUTO", "#XVLKCLOUDOBSCOREDUMP",
 * "#XVLKCLOUDOBSUPLOAD", "#XVLKCLOUDOBSHEARTBEAT", "#XVLKCLOUDOBSFORWARD"):
 * upload of the crash kit's data through its cloud port, a heartbeat on
 * demand, forwarding of a chunk the host made itself, and the periodic
 * upload with its settings under "cv/obs".
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "at_parser/at_parser.h"

inline constexpr uint32_t CONFIG_CV_VLK_CLOUD_OBSERVABILITY_AUTO_INTERVAL_SECONDS = 3600;

/* Command handlers. Run on cv_work_q. */
int handle_at_vlk_cloud_obs_auto(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count);
int handle_at_vlk_cloud_obs_coredump(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count);
int handle_at_vlk_cloud_obs_upload(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count);
int handle_at_vlk_cloud_obs_heartbeat(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count);
int handle_at_vlk_cloud_obs_forward(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count);
