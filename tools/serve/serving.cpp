/*
 * Defines each connection thread's request record and the library-error fallback helper.
 */
#include "serve/serving.h"

#include "vclone.h"

thread_local RequestRecord current_request;

std::string last_error(const char *fallback) {
  const char *message = vclone_get_last_error();
  return message ? message : fallback;
}

