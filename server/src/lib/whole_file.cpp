#include "whole_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <string>
#include <system_error>

namespace tessaly {
namespace {

// Names held by other copies of the program writing at the same moment are
// passed over; one left by a killed write is taken again, so none piles up.
constexpr int kTemporaryNames = 16;

std::string os_error_text(int error) { return std::system_category().message(error); }

template <class Call>
int retry_interrupted(Call call) {
  int rc;
  do {
    rc = call();
  } while (rc < 0 && errno == EINTR);
  return rc;
}

// True while `fd` is still the file at `name`: a writer that got its lock
// only after the previous holder had renamed or removed that file must not
// touch what is now somebody's target.
bool still_named(int fd, const std::filesystem::path& name) {
  struct stat opened {
  }, named{};
  return ::fstat(fd, &opened) == 0 && ::lstat(name.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

// "NAME.tmp", then "NAME.tmp1", "NAME.tmp2", …
std::filesystem::path temporary_name(const std::filesystem::path& path, int attempt) {
  auto temporary = path;
  temporary += attempt == 0 ? std::string(".tmp") : ".tmp" + std::to_string(attempt);
  return temporary;
}

// True once `fd`, opened at `temporary`, is a regular file that this process
// alone has locked and that is still at that name.
bool locked_while_named(int fd, const std::filesystem::path& temporary) {
  struct stat opened {};
  return ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
         still_named(fd, temporary);
}

// Each temporary name is used under an exclusive lock, so no two writers ever
// share one, and a link placed at the name is never followed. The lock dies
// with its process, so a killed write's file is emptied and used again.
Result<int> take_temporary(const std::filesystem::path& path, std::filesystem::path& temporary, mode_t mode) {
  for (int attempt = 0; attempt < kTemporaryNames; ++attempt) {
    temporary = temporary_name(path, attempt);
    const int fd = retry_interrupted(
        [&] { return ::open(temporary.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode); });
    if (fd < 0) {
      if (errno == ELOOP) continue;
      return unexpected(os_error_text(errno));
    }
    if (locked_while_named(fd, temporary)) {
      if (::ftruncate(fd, 0) == 0) return fd;
      const int error = errno;
      ::close(fd);
      return unexpected(os_error_text(error));
    }
    ::close(fd);
  }
  return unexpected(os_error_text(EEXIST));
}

Result<void> write_all(int fd, std::string_view contents) {
  while (!contents.empty()) {
    const auto written = ::write(fd, contents.data(), contents.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return unexpected(os_error_text(errno));
    if (written == 0) return unexpected(std::string("failed to write whole buffer"));
    contents.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// The content reaches the device before the name points at it; fsync also
// reports the delayed write errors that a close would (network file systems).
Result<void> fill(int fd, std::string_view contents) {
  auto outcome = write_all(fd, contents);
  if (outcome && retry_interrupted([&] { return ::fsync(fd); }) != 0) outcome = unexpected(os_error_text(errno));
  return outcome;
}

// A hard link refuses an existing name, so `keep` cannot replace a file that
// appeared since the caller looked; it works on network file systems too,
// where a rename that refuses to replace does not.
Result<void> put_in_place(const std::filesystem::path& temporary, const std::filesystem::path& path, AtPath at_path) {
  if (at_path == AtPath::replace) {
    if (::rename(temporary.c_str(), path.c_str()) != 0) return unexpected(os_error_text(errno));
    return {};
  }
  if (::link(temporary.c_str(), path.c_str()) != 0) return unexpected(os_error_text(errno));
  ::unlink(temporary.c_str());
  return {};
}

// Makes the new name itself survive a power loss; the file is already whole
// either way, so a failure here changes nothing for the caller.
void sync_directory(const std::filesystem::path& path) {
  const auto dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  const int fd = retry_interrupted([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

void remove_leftover_temporaries(const std::filesystem::path& path) {
  for (int attempt = 0; attempt < kTemporaryNames; ++attempt) {
    const auto temporary = temporary_name(path, attempt);
    const int fd =
        retry_interrupted([&] { return ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK); });
    if (fd < 0) continue;
    // Unlinked under the lock: a writer that opened the name meanwhile finds
    // it gone once it has the lock, and passes over it.
    if (locked_while_named(fd, temporary)) ::unlink(temporary.c_str());
    ::close(fd);
  }
}

Result<void> write_whole_file(const std::filesystem::path& path, std::string_view contents, mode_t mode,
                              AtPath at_path) {
  std::filesystem::path temporary;
  const auto fd = take_temporary(path, temporary, mode);
  if (!fd) return unexpected(fd.error());
  auto outcome = fill(*fd, contents);
  if (outcome) outcome = put_in_place(temporary, path, at_path);
  if (!outcome) ::unlink(temporary.c_str());
  // Closed only now: the lock keeps the temporary file ours until its name is gone.
  ::close(*fd);
  if (outcome) sync_directory(path);
  return outcome;
}

}  // namespace tessaly
