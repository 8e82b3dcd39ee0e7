/*
 * What the stand-ins of the AT host and of the AT calls share: the text a
 * printf-style call formats, and the scan of a canned modem answer.
 */
#pragma once

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_check.h"

/* The text fmt and ap format. */
inline std::string fuzz_vformat(const char *fmt, va_list ap)
{
	char *text = nullptr;
	const int n = vasprintf(&text, fmt, ap);
	CHECK(n >= 0);
	std::string out(text, static_cast<size_t>(n));
	std::free(text);
	return out;
}

/* answer scanned with fmt into ap's items: their count, or -EBADMSG when
 * none was read (as the AT calls answer). */
inline int fuzz_vscan(const std::string &answer, const char *fmt, va_list ap)
{
	const int items = vsscanf(answer.c_str(), fmt, ap);
	return items > 0 ? items : -EBADMSG;
}
