/*
 * Token recognisers of the AT parser: deterministic scanners for the command
 * or notification name, a sub-parameter and a free string. Internal to the
 * parser library.
 */
#pragma once

#include "at_parser/at_parser.h"

/*
 * Each recogniser scans the NUL-terminated text at @p at and returns the
 * token it found. On success *remainder points where scanning stopped (past
 * a consumed comma or terminator); on AT_TOKEN_TYPE_INVALID it is @p at.
 * Callable from any context; they read no state.
 */

/** Token 0: "AT" commands with their type, or a "+NAME:" style notification. */
at_token at_match_cmd(const char *at, const char **remainder);

/** Tokens 1 and later: empty field, quoted string, array or number. */
at_token at_match_subparam(const char *at, const char **remainder);

/** Fallback for any token: a run of letters, digits, "_", blank, "+", "-", ".". */
at_token at_match_str(const char *at, const char **remainder);
