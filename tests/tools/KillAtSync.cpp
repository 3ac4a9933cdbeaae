// Preloaded into the quorvel binary by the file-safety tests (LD_PRELOAD): the first fsync of a
// run kills it with SIGKILL, as a power cut or an out-of-memory kill would in the middle of a
// save, after the new contents are written and before they are in place.
#include <csignal>

extern "C" int fsync(int) {
  std::raise(SIGKILL);
  return -1;
}

extern "C" int fdatasync(int) {
  std::raise(SIGKILL);
  return -1;
}
