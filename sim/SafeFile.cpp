#include "sim/SafeFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::sim {
namespace {

constexpr int kMaxLinkHops = 40;

[[noreturn]] void Throw(const std::string &Path, const std::string &What) {
  throw FileError(Path + ": " + What);
}

std::string SystemError(int Error) {
  return std::strerror(Error);
}

// Owns a file descriptor for the length of a scope.
struct Descriptor {
  int Fd = -1;
  explicit Descriptor(int Value) : Fd(Value) {}
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  ~Descriptor() {
    if (Fd >= 0) {
      ::close(Fd);
    }
  }
  int Release() {
    const int Value = Fd;
    Fd = -1;
    return Value;
  }
};

std::string DirectoryOf(const std::string &Path) {
  const std::size_t Slash = Path.find_last_of('/');
  if (Slash == std::string::npos) {
    return ".";
  }
  return Slash == 0 ? "/" : Path.substr(0, Slash);
}

const char *KindOf(mode_t Mode) {
  if (S_ISDIR(Mode)) {
    return "a directory";
  }
  if (S_ISCHR(Mode) || S_ISBLK(Mode)) {
    return "a device";
  }
  if (S_ISFIFO(Mode)) {
    return "a FIFO";
  }
  if (S_ISSOCK(Mode)) {
    return "a socket";
  }
  return "not a regular file";
}

[[noreturn]] void NotRegular(const std::string &Path, mode_t Mode, const char *Verb) {
  Throw(Path, std::string("is ") + KindOf(Mode) + ", not a regular file; " + Verb);
}

bool WriteAll(int Fd, std::span<const std::uint8_t> Bytes, off_t Offset, int &Error) {
  std::size_t Done = 0;
  while (Done < Bytes.size()) {
    const ssize_t Put =
        ::pwrite(Fd, Bytes.data() + Done, Bytes.size() - Done, Offset + static_cast<off_t>(Done));
    if (Put < 0 && errno == EINTR) {
      continue;
    }
    if (Put <= 0) {
      Error = Put < 0 ? errno : EIO;
      return false;
    }
    Done += static_cast<std::size_t>(Put);
  }
  return true;
}

std::vector<std::uint8_t> ReadAll(int Fd, const std::string &Path, std::size_t Limit) {
  std::vector<std::uint8_t> Bytes;
  std::uint8_t Chunk[65536];
  for (;;) {
    const ssize_t Got = ::pread(Fd, Chunk, sizeof Chunk, static_cast<off_t>(Bytes.size()));
    if (Got < 0) {
      if (errno == EINTR) {
        continue;
      }
      Throw(Path, "cannot read: " + SystemError(errno));
    }
    if (Got == 0) {
      return Bytes;
    }
    if (Bytes.size() + static_cast<std::size_t>(Got) > Limit) {
      char Offset[40];
      std::snprintf(Offset, sizeof Offset, "offset 0x%zX", Limit);
      Throw(Path, std::string(Offset) + ": file is larger than the " + std::to_string(Limit) +
                      " bytes this command accepts");
    }
    Bytes.insert(Bytes.end(), Chunk, Chunk + Got);
  }
}

void SyncDirectory(const std::string &Directory) {
  // Makes the rename itself durable; a file system that cannot sync a directory loses nothing
  // that a reader could see, so a failure here is not reported.
  Descriptor Dir(::open(Directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (Dir.Fd >= 0) {
    ::fsync(Dir.Fd);
  }
}

void Lock(int Fd, const std::string &Path) {
  while (::flock(Fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      Throw(Path, "cannot lock: " + SystemError(errno));
    }
  }
}

} // namespace

std::optional<std::vector<std::uint8_t>> ReadRegularFile(const std::string &Path, std::size_t Limit,
                                                         bool MissingIsNothing) {
  // O_NONBLOCK: opening a FIFO with no writer must not wait; the file is refused below anyway.
  Descriptor File(::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (File.Fd < 0) {
    if (MissingIsNothing && errno == ENOENT) {
      return std::nullopt;
    }
    Throw(Path, "cannot open: " + SystemError(errno));
  }
  struct stat Info {};
  if (::fstat(File.Fd, &Info) != 0) {
    Throw(Path, "cannot open: " + SystemError(errno));
  }
  if (!S_ISREG(Info.st_mode)) {
    NotRegular(Path, Info.st_mode, "give a file to read");
  }
  return ReadAll(File.Fd, Path, Limit);
}

std::string ResolveWriteTarget(const std::string &Path) {
  if (Path.empty()) {
    Throw(Path, "no file named");
  }
  std::string At = Path;
  for (int Hop = 0; Hop <= kMaxLinkHops; ++Hop) {
    struct stat Info {};
    if (::lstat(At.c_str(), &Info) != 0) {
      if (errno == ENOENT) {
        return At; // a new file, or the missing file a link names
      }
      Throw(Path, "cannot reach " + At + ": " + SystemError(errno));
    }
    if (!S_ISLNK(Info.st_mode)) {
      return At;
    }
    std::string Link(static_cast<std::size_t>(Info.st_size > 0 ? Info.st_size : 256) + 1, '\0');
    const ssize_t Length = ::readlink(At.c_str(), Link.data(), Link.size());
    if (Length < 0) {
      Throw(Path, "cannot read the link " + At + ": " + SystemError(errno));
    }
    Link.resize(static_cast<std::size_t>(Length));
    At = (!Link.empty() && Link.front() == '/') ? Link : DirectoryOf(At) + "/" + Link;
  }
  Throw(Path, "too many levels of symbolic links");
}

bool SameFile(const std::string &A, const std::string &B) {
  struct stat First {};
  struct stat Second {};
  return ::stat(A.c_str(), &First) == 0 && ::stat(B.c_str(), &Second) == 0 &&
         First.st_dev == Second.st_dev && First.st_ino == Second.st_ino;
}

namespace {

// A save would leave the other names of a file with several on the old contents: refused.
void RefuseSeveralNames(const std::string &Shown, const struct stat &Info) {
  if (Info.st_nlink > 1) {
    Throw(Shown, "has " + std::to_string(Info.st_nlink) +
                     " names (hard links); a save replaces the file under this name only and "
                     "the other names would keep the old contents, so nothing was written "
                     "(write to a new file, then link or copy it where it is needed)");
  }
}

// The new file, complete on disk but named only by the temporary name, when that name is set.
struct Staged {
  Descriptor File{-1};
  std::string Name; // empty while the file has no name yet
};

// Sets the mode (and, where allowed, the owner and group) of the file being staged.
bool TakeOver(int Fd, bool Exists, const struct stat &Info, int &Error) {
  if (Exists) {
    // The owner and group are kept where the system lets us (always as root, and for the
    // group when the user is in it); the permission bits always.
    if (::fchown(Fd, Info.st_uid, Info.st_gid) != 0) {
      (void)::fchown(Fd, static_cast<uid_t>(-1), Info.st_gid);
    }
    if (::fchmod(Fd, Info.st_mode & 07777) != 0) {
      Error = errno;
      return false;
    }
    return true;
  }
  const mode_t Mask = ::umask(0);
  ::umask(Mask);
  if (::fchmod(Fd, 0666 & ~Mask) != 0) {
    Error = errno;
    return false;
  }
  return true;
}

bool WriteAndSync(int Fd, bool Exists, const struct stat &Info, std::span<const std::uint8_t> Bytes,
                  int &Error) {
  if (!TakeOver(Fd, Exists, Info, Error) || !WriteAll(Fd, Bytes, 0, Error)) {
    return false;
  }
  if (::fsync(Fd) != 0) {
    Error = errno;
    return false;
  }
  return true;
}

// A name for the staged file beside the target, unused until linkat takes it.
std::string CandidateName(const std::string &Target, unsigned Attempt) {
  static const char Letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::uint64_t Seed = 0;
  if (::getentropy(&Seed, sizeof Seed) != 0) {
    Seed = static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull + Attempt;
  }
  std::string Name = Target + ".tmp.";
  for (int I = 0; I < 6; ++I) {
    Name += Letters[Seed % (sizeof Letters - 1)];
    Seed /= sizeof Letters - 1;
  }
  return Name;
}

// The file is written while it has no name (O_TMPFILE), so a run killed meanwhile leaves
// nothing behind; only once complete and on disk does it get a temporary name, at once renamed
// over the target. False (and nothing written) where the system cannot do this.
bool StageUnnamed(const std::string &Target, bool Exists, const struct stat &Info,
                  std::span<const std::uint8_t> Bytes, Staged &Out, int &Error) {
  Descriptor File(::open(DirectoryOf(Target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (File.Fd < 0) {
    return false;
  }
  if (!WriteAndSync(File.Fd, Exists, Info, Bytes, Error)) {
    return true; // a write error: reported, not retried another way
  }
  const std::string Proc = "/proc/self/fd/" + std::to_string(File.Fd);
  for (unsigned Attempt = 0; Attempt < 100; ++Attempt) {
    const std::string Name = CandidateName(Target, Attempt);
    if (::linkat(AT_FDCWD, Proc.c_str(), AT_FDCWD, Name.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
        ::linkat(File.Fd, "", AT_FDCWD, Name.c_str(), AT_EMPTY_PATH) == 0) {
      Out.Name = Name;
      Out.File.Fd = File.Release();
      return true;
    }
    if (errno != EEXIST) {
      return false;
    }
  }
  return false;
}

} // namespace

void SaveFileReplacing(const std::string &Path, std::span<const std::uint8_t> Bytes) {
  const std::string Target = ResolveWriteTarget(Path);
  const std::string Shown = Target == Path ? Path : Path + " (the link's target " + Target + ")";

  struct stat Info {};
  const bool Exists = ::stat(Target.c_str(), &Info) == 0;
  if (!Exists && errno != ENOENT) {
    Throw(Shown, "cannot reach: " + SystemError(errno));
  }
  if (Exists && !S_ISREG(Info.st_mode)) {
    NotRegular(Shown, Info.st_mode, "nothing was written");
  }
  if (Exists && ((Info.st_mode & 0222) == 0 || ::access(Target.c_str(), W_OK) != 0)) {
    Throw(Shown, "is read-only; nothing was written (make it writable to replace it)");
  }
  if (Exists) {
    RefuseSeveralNames(Shown, Info);
  }

  // The temporary file lives in the target's directory so the rename cannot cross file systems.
  int Error = 0;
  Staged New;
  if (!StageUnnamed(Target, Exists, Info, Bytes, New, Error) || (Error == 0 && New.Name.empty())) {
    // No unnamed files here: mkostemp creates one with O_CREAT | O_EXCL under a name no one
    // else holds.
    Error = 0;
    New.Name = Target + ".tmp.XXXXXX";
    New.File.Fd = ::mkostemp(New.Name.data(), O_CLOEXEC);
    if (New.File.Fd < 0) {
      Throw(Shown, "cannot create a temporary file beside it: " + SystemError(errno));
    }
    if (!WriteAndSync(New.File.Fd, Exists, Info, Bytes, Error)) {
      ::unlink(New.Name.c_str());
      Throw(Shown, "cannot write: " + SystemError(Error));
    }
  }
  if (Error != 0) {
    Throw(Shown, "cannot write: " + SystemError(Error));
  }
  if (::close(New.File.Release()) != 0) {
    Error = errno;
    ::unlink(New.Name.c_str());
    Throw(Shown, "cannot write: " + SystemError(Error));
  }
  if (::rename(New.Name.c_str(), Target.c_str()) != 0) {
    Error = errno;
    ::unlink(New.Name.c_str());
    Throw(Shown, "cannot replace: " + SystemError(Error));
  }
  SyncDirectory(DirectoryOf(Target));
}

FileUpdateLock::FileUpdateLock(const std::string &Path)
    : Named(Path), Resolved(ResolveWriteTarget(Path)) {
  for (;;) {
    Descriptor File(::open(Resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (File.Fd < 0 && errno != ENOENT) {
      Throw(Named, "cannot open: " + SystemError(errno));
    }
    if (File.Fd >= 0) {
      struct stat Opened {};
      if (::fstat(File.Fd, &Opened) != 0) {
        Throw(Named, "cannot open: " + SystemError(errno));
      }
      if (!S_ISREG(Opened.st_mode)) {
        NotRegular(Named, Opened.st_mode, "give a file to load and save");
      }
      RefuseSeveralNames(Named, Opened);
      Lock(File.Fd, Named);
      // Another run may have replaced the file while this one waited: the lock then guards a
      // file no one reads any more, so take the new one instead.
      struct stat Now {};
      if (::stat(Resolved.c_str(), &Now) == 0 && Now.st_ino == Opened.st_ino &&
          Now.st_dev == Opened.st_dev) {
        FileFd = File.Release();
        return;
      }
      continue;
    }
    // No file yet: the directory stands for it until the first save creates it.
    Descriptor Directory(::open(DirectoryOf(Resolved).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (Directory.Fd < 0) {
      Throw(Named, "cannot open its directory: " + SystemError(errno));
    }
    Lock(Directory.Fd, Named);
    struct stat Now {};
    if (::lstat(Resolved.c_str(), &Now) != 0 && errno == ENOENT) {
      DirectoryFd = Directory.Release();
      return;
    }
    // Created meanwhile: lock the file itself.
  }
}

FileUpdateLock::~FileUpdateLock() {
  if (FileFd >= 0) {
    ::close(FileFd); // closing releases the lock
  }
  if (DirectoryFd >= 0) {
    ::close(DirectoryFd);
  }
}

std::optional<std::vector<std::uint8_t>> FileUpdateLock::Read(std::size_t Limit) const {
  if (FileFd < 0) {
    return std::nullopt;
  }
  return ReadAll(FileFd, Named, Limit);
}

} // namespace quorvel::sim
