/*
 * Sets and reads the calling thread's name through pthreads.
 */
#include "runtime/thread_name.h"

#include <pthread.h>

namespace rivul::detail {

void set_current_thread_name(std::string_view name) {
  // The copy supplies the terminating null that a string_view may lack.
  const std::string cut(name.substr(0, kThreadNameMax));
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

std::string current_thread_name() {
  // glibc's pthread_getname_np fails on a buffer under 16 bytes.
  char buf[kThreadNameMax + 1] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

}  // namespace rivul::detail
