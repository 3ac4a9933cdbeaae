// A stand-in for the machine's port device, preloaded into the quorvel binary by the cmos read
// tests (LD_PRELOAD), so the real open/lseek/read/write code path runs without touching a port.
//
// QUORVEL_PORT_STANDIN names a 256-byte CMOS image. When the program opens exactly that path,
// the descriptor it gets answers like /dev/port: the file offset is the port number, a byte
// written at 0x72 selects the upper-bank index, a byte read at 0x73 is the CMOS byte at that
// index, any other port reads 0xFF and drops writes. Every byte-wide access is appended to the
// file QUORVEL_PORT_STANDIN_TRACE as "W 0072 80" or "R 0073 5A". All other descriptors are left
// to the kernel.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

int StandInFd = -1;
int TraceFd = -1;
off_t Position = 0;
std::uint8_t UpperIndex = 0;
std::uint8_t Cmos[256];

bool IsStandIn(const char *Path) {
  const char *StandIn = std::getenv("QUORVEL_PORT_STANDIN");
  return StandIn != nullptr && Path != nullptr && std::strcmp(StandIn, Path) == 0;
}

int OpenStandIn(const char *Path) {
  const int Fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, Path, O_RDONLY | O_CLOEXEC));
  if (Fd < 0) {
    return -1;
  }
  std::memset(Cmos, 0xFF, sizeof Cmos);
  if (syscall(SYS_read, Fd, Cmos, sizeof Cmos) != static_cast<long>(sizeof Cmos)) {
    syscall(SYS_close, Fd);
    errno = EIO;
    return -1;
  }
  if (const char *Trace = std::getenv("QUORVEL_PORT_STANDIN_TRACE")) {
    TraceFd = static_cast<int>(
        syscall(SYS_openat, AT_FDCWD, Trace, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  }
  StandInFd = Fd;
  Position = 0;
  return Fd;
}

void Record(char Kind, off_t Port, std::uint8_t Value) {
  if (TraceFd < 0) {
    return;
  }
  char Line[32];
  const int Length = std::snprintf(Line, sizeof Line, "%c %04lX %02X\n", Kind,
                                   static_cast<unsigned long>(Port), Value);
  syscall(SYS_write, TraceFd, Line, Length);
}

int OpenAny(const char *Path, int Flags, mode_t Mode) {
  if (IsStandIn(Path)) {
    return OpenStandIn(Path);
  }
  return static_cast<int>(syscall(SYS_openat, AT_FDCWD, Path, Flags, Mode));
}

mode_t ModeArgument(int Flags, va_list Arguments) {
  return (Flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(Arguments, int)) : 0;
}

off_t SeekAny(int Fd, off_t Offset, int Whence) {
  if (Fd >= 0 && Fd == StandInFd) {
    if (Whence == SEEK_SET) {
      Position = Offset;
    } else if (Whence == SEEK_CUR) {
      Position += Offset;
    } else {
      errno = EINVAL;
      return -1;
    }
    return Position;
  }
  return static_cast<off_t>(syscall(SYS_lseek, Fd, Offset, Whence));
}

ssize_t ReadAny(int Fd, void *Buffer, std::size_t Count) {
  if (Fd >= 0 && Fd == StandInFd) {
    auto *Bytes = static_cast<std::uint8_t *>(Buffer);
    for (std::size_t Index = 0; Index < Count; ++Index) {
      const off_t Port = Position++;
      Bytes[Index] = Port == 0x73 ? Cmos[UpperIndex] : 0xFF;
      Record('R', Port, Bytes[Index]);
    }
    return static_cast<ssize_t>(Count);
  }
  return static_cast<ssize_t>(syscall(SYS_read, Fd, Buffer, Count));
}

} // namespace

extern "C" {

int open(const char *Path, int Flags, ...) {
  va_list Arguments;
  va_start(Arguments, Flags);
  const mode_t Mode = ModeArgument(Flags, Arguments);
  va_end(Arguments);
  return OpenAny(Path, Flags, Mode);
}

int open64(const char *Path, int Flags, ...) {
  va_list Arguments;
  va_start(Arguments, Flags);
  const mode_t Mode = ModeArgument(Flags, Arguments);
  va_end(Arguments);
  return OpenAny(Path, Flags, Mode);
}

int __open_2(const char *Path, int Flags) {
  return OpenAny(Path, Flags, 0);
}
int __open64_2(const char *Path, int Flags) {
  return OpenAny(Path, Flags, 0);
}

off_t lseek(int Fd, off_t Offset, int Whence) {
  return SeekAny(Fd, Offset, Whence);
}
off64_t lseek64(int Fd, off64_t Offset, int Whence) {
  return SeekAny(Fd, Offset, Whence);
}

ssize_t read(int Fd, void *Buffer, std::size_t Count) {
  return ReadAny(Fd, Buffer, Count);
}
ssize_t __read_chk(int Fd, void *Buffer, std::size_t Count, std::size_t) {
  return ReadAny(Fd, Buffer, Count);
}

ssize_t write(int Fd, const void *Buffer, std::size_t Count) {
  if (Fd >= 0 && Fd == StandInFd) {
    const auto *Bytes = static_cast<const std::uint8_t *>(Buffer);
    for (std::size_t Index = 0; Index < Count; ++Index) {
      const off_t Port = Position++;
      if (Port == 0x72) {
        UpperIndex = Bytes[Index];
      }
      Record('W', Port, Bytes[Index]);
    }
    return static_cast<ssize_t>(Count);
  }
  return static_cast<ssize_t>(syscall(SYS_write, Fd, Buffer, Count));
}

int close(int Fd) {
  if (Fd >= 0 && Fd == StandInFd) {
    StandInFd = -1;
  }
  return static_cast<int>(syscall(SYS_close, Fd));
}

} // extern "C"
