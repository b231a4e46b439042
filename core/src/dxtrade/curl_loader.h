// libcurl, loaded when the first HTTP request is made instead of when the
// program starts: a run that never talks HTTP to a broker (--version, a
// command the agent answers, an IBKR session) maps none of libcurl's 30-odd
// libraries.
//
// The program does not link libcurl. curl_loader.cpp defines the libcurl
// functions the adapter calls (the ones <curl/curl.h> declares, under their
// own names), and each forwards to libcurl.so.4, opened once on the first call
// (thread-safe). A libcurl function without such a definition fails to link,
// so no call can bypass the loader.
//
// When the library cannot be loaded, curl_global_init and curl_url_set fail,
// curl_easy_init and curl_url return nullptr; nothing else is reached
// without a handle.
#pragma once

#include <string>

namespace quorvane::dxtrade {

// ", libcurl could not be loaded: {reason}" when it could not, else "".
std::string curl_unavailable_reason();

}  // namespace quorvane::dxtrade
