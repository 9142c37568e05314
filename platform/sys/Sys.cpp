/*
 * Wraps POSIX calls and std::filesystem for host identity, file listing and file moves. A move
 * first tries a rename that refuses an existing destination; when the two paths are on different
 * file systems, it copies into a hidden staging file beside the destination and puts that in place
 * with the same refusing rename. Failed system calls that matter to the caller become exceptions
 * carrying the error code.
 */
#include "sys/Sys.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <system_error>

namespace platform::sys {

namespace fs = std::filesystem;

namespace {

struct IfaddrsCleanup {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

std::error_code LastError() { return {errno, std::generic_category()}; }

// rename(2) that fails with EEXIST instead of replacing; returns 0 or the errno.
int RenameWithoutReplacing(const fs::path& from, const fs::path& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // These two codes mean that the flag or the call is unsupported. Others are final answers, among
  // them EXDEV, which MoveFile needs to see.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // The file system cannot refuse by itself: check first (a small window remains).
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link also counts as an existing
  // destination.
  if (fs::exists(fs::symlink_status(to, ec))) return EEXIST;
  return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

[[noreturn]] void ThrowMoveError(const fs::path& from, const fs::path& to, int error) {
  throw fs::filesystem_error("cannot move file", from, to, std::error_code(error, std::generic_category()));
}

// A fresh, hidden, empty file beside `to`, for copying into before the final rename.
fs::path CreateStagingFile(const fs::path& to) {
  // Staging in the destination's folder keeps the final rename within one file system. For "a.csv"
  // the pattern is ".a.csv.moving-XXXXXX"; mkstemp fills in the X's in place, and the leading dot
  // hides the file from ListFiles.
  std::string name = (to.parent_path() / ("." + to.filename().string() + ".moving-XXXXXX")).string();
  const int fd = mkstemp(name.data());
  if (fd < 0) throw fs::filesystem_error("cannot create a file to move into", to, LastError());
  close(fd);
  return name;
}

// Moving to another file system: copy beside the destination, rename into place, then remove
// the source. On any failure the source stays and no partial destination is left.
void CopyThenRemove(const fs::path& from, const fs::path& to) {
  if (!fs::is_regular_file(from)) ThrowMoveError(from, to, EINVAL);
  const fs::path staging = CreateStagingFile(to);
  std::error_code ignored;
  try {
    // Overwriting is required because mkstemp has already created the staging file.
    fs::copy_file(from, staging, fs::copy_options::overwrite_existing);
    fs::last_write_time(staging, fs::last_write_time(from));
  } catch (...) {
    fs::remove(staging, ignored);
    throw;
  }
  if (const int error = RenameWithoutReplacing(staging, to); error != 0) {
    fs::remove(staging, ignored);
    ThrowMoveError(from, to, error);
  }
  std::error_code removeError;
  if (!fs::remove(from, removeError) || removeError) {
    fs::remove(to, ignored);
    throw fs::filesystem_error("cannot remove the moved file", from, to, removeError);
  }
}

}  // namespace

std::string ComputerName() {
  if (const char* name = std::getenv("COMPUTERNAME"); name != nullptr && *name != '\0') return name;
  char host[HOST_NAME_MAX + 1] = {};
  // The last byte of the zeroed buffer is withheld, so the name stays terminated even if it is
  // truncated.
  if (gethostname(host, sizeof host - 1) != 0) throw std::system_error(LastError(), "gethostname");
  return host;
}

std::vector<std::string> LocalIPv4Addresses() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) throw std::system_error(LastError(), "getifaddrs");
  const std::unique_ptr<ifaddrs, IfaddrsCleanup> list(raw);

  std::vector<std::string> addresses;
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs may list an interface without an address, hence the null test before the family
    // is read.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) continue;
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.emplace_back(text);
  }
  return addresses;
}

std::chrono::system_clock::time_point FileModificationTime(const fs::path& path) {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::file_clock::to_sys(fs::last_write_time(path)));
}

std::vector<fs::path> ListFiles(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(".")) continue;
    std::error_code ec;
    // An entry whose type cannot be read, for instance one deleted meanwhile, is skipped instead
    // of ending the listing.
    if (entry.is_regular_file(ec)) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

void MoveFile(const fs::path& from, const fs::path& to) {
  const int error = RenameWithoutReplacing(from, to);
  if (error == EXDEV) {
    CopyThenRemove(from, to);
  } else if (error != 0) {
    ThrowMoveError(from, to, error);
  }
}

void InitializeComponentModel() {}

}  // namespace platform::sys
