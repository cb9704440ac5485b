// The POSIX branch's subreaper: while the tie holds, orphans below the
// runner stay its children, so the guard and the cancel find them.
#ifndef _WIN32
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include "core/os/lifetime_posix_detail.hpp"

namespace tarnvale::lifetime::detail {

#ifdef __linux__
// Orphans below the runner stay its children while the tie holds. False
// when it already was a subreaper (it stays one) or cannot become one.
bool become_subreaper() {
  int was = 0;
  return ::prctl(PR_GET_CHILD_SUBREAPER, &was) == 0 && !was && ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
}
#endif

}  // namespace tarnvale::lifetime::detail

#endif  // !_WIN32
