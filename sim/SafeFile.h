// Reading and saving the user's files (CMOS images, flash images, any output of the tools), so
// that nothing is ever half-written, silently lost, or written somewhere the user did not name.
//
// SaveFileReplacing(Path, Bytes) is the one way an output file is written:
//   - a symbolic link is followed (link by link) and the file it names is updated; the link stays;
//   - the new contents go to a file in the target's directory that has no name while it is
//     written (O_TMPFILE), are flushed to disk (fsync), and only then get a unique temporary name
//     that is at once renamed over the target, and the directory is flushed: a reader sees the
//     old file or the new one, never a part, and a run killed while writing leaves nothing
//     behind. Where the file system has no unnamed files, the temporary file is created
//     exclusively (O_EXCL, unique name) instead;
//   - the target's permission bits (and, where allowed, its owner and group) are kept; a new file
//     gets 0666 less the umask;
//   - a target with more than one hard link is refused: replacing it would leave the other names
//     on the old contents, and writing it in place could leave it half-written;
//   - a read-only target, and anything that is not a regular file (device, FIFO, directory,
//     socket), is refused and left alone.
// Errors throw FileError with a complete message ("PATH: what is wrong"); the target is then as
// it was and no temporary file is left behind.
//
// FileUpdateLock serialises runs that update the same file (load, change, save): it holds an
// advisory lock (flock) from construction to destruction, on the file itself, or, while the file
// does not exist yet, on its directory. Every run on one file thus sees the previous run's saved
// result; none overwrites an update it has not read.
//
//   quorvel::sim::FileUpdateLock Lock("cmos.bin");       // waits for other runs on cmos.bin
//   std::optional<std::vector<std::uint8_t>> Old = Lock.Read(256);   // nothing: no file yet
//   ... change ...
//   quorvel::sim::SaveFileReplacing(Lock.Target(), New);
//
// ReadRegularFile reads an input file whole, refusing a FIFO, device or directory (which could
// block or never end) and a file longer than the caller's limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::sim {

class FileError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The whole file, at most Limit bytes (a longer one is an error). With MissingIsNothing a file
// that does not exist gives nothing instead of an error.
std::optional<std::vector<std::uint8_t>> ReadRegularFile(const std::string &Path, std::size_t Limit,
                                                         bool MissingIsNothing = false);

// Whether both paths exist and name the same file (device and inode, links followed).
bool SameFile(const std::string &A, const std::string &B);

// Replaces the contents of the file Path names (see the top of this file).
void SaveFileReplacing(const std::string &Path, std::span<const std::uint8_t> Bytes);

// The path a write to Path reaches: symbolic links followed to the file they name (which need
// not exist yet).
std::string ResolveWriteTarget(const std::string &Path);

class FileUpdateLock {
public:
  // Waits until no other FileUpdateLock on the same file is held. Throws FileError when Path
  // names something other than a regular file, a file with several hard links (it could not be
  // saved), or the file or its directory cannot be opened.
  explicit FileUpdateLock(const std::string &Path);
  ~FileUpdateLock();
  FileUpdateLock(const FileUpdateLock &) = delete;
  FileUpdateLock &operator=(const FileUpdateLock &) = delete;

  const std::string &Target() const { return Resolved; } // links followed
  bool Exists() const { return FileFd >= 0; }
  // The locked file's contents (at most Limit bytes), or nothing when there is no file.
  std::optional<std::vector<std::uint8_t>> Read(std::size_t Limit) const;

private:
  std::string Named;
  std::string Resolved;
  int FileFd = -1;
  int DirectoryFd = -1;
};

} // namespace quorvel::sim
