/*
 * Appends stamped entries to a file per day, serialised by one mutex that also guards setting the
 * folder path. An append first tries to open the day's file; only if that fails does it create
 * missing folders and the file, so the usual entry costs one open. The file is opened and closed
 * for each entry, and a failed write surfaces as an exception naming the file. The folder must be
 * set before the first entry.
 */
#include "TAppServiceLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "DateUtils.h"
#include "sys/Clock.h"

namespace fs = std::filesystem;

namespace {

constexpr mode_t kFolderMode = 0750;
constexpr mode_t kFileMode = 0640;

// Built at first use, so logging from another static object's constructor finds it ready.
std::mutex& LogMutex() {
  static std::mutex mutex;
  return mutex;
}

fs::path& Folder() {
  static fs::path folder;
  return folder;
}

std::string Quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

std::runtime_error WriteError(const fs::path& file, const std::string& reason) {
  return std::runtime_error("Cannot write the log file " + Quoted(file) + ": " + reason);
}

// Creates the missing folders of `folder`, each private to the owner and group.
void EnsureFolder(const fs::path& folder, const fs::path& file) {
  std::vector<fs::path> missing;
  // Climbs from the wanted folder to the nearest one that exists, collecting the missing ones
  // innermost first.
  for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) throw WriteError(file, Quoted(p) + " is not a folder");
      break;
    }
    if (errno != ENOENT) throw WriteError(file, Quoted(p) + ": " + std::strerror(errno));
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  // Backwards, since a parent must exist before its child; EEXIST is accepted because another
  // process may have made the folder since the stat.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), kFolderMode) != 0 && errno != EEXIST) {
      throw WriteError(file, "cannot create the folder " + Quoted(*it) + ": " + std::strerror(errno));
    }
    ::chmod(it->c_str(), kFolderMode);  // not narrowed by the umask
  }
}

// Opens the file for appending; a new file gets the log file mode whatever the umask.
int OpenForAppend(const fs::path& file) {
  // O_EXCL tells a newly made file from an existing one, so the mode is set only on a file made
  // here.
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
  if (fd >= 0) {
    ::fchmod(fd, kFileMode);
    return fd;
  }
  if (errno == EEXIST) fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) throw WriteError(file, std::strerror(errno));
  return fd;
}

void WriteAll(int fd, const std::string& bytes, const fs::path& file) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw WriteError(file, std::strerror(errno));
    }
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    done += static_cast<std::size_t>(n);
  }
}

// Every line break of the text (CR LF, LF or CR) as CR LF.
std::string WithCrLf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

void Append(const std::string& prefix, const std::string& text) {
  std::lock_guard lock(LogMutex());
  const fs::path folder = Folder();
  if (folder.empty()) throw std::runtime_error("The log folder is not set");
  // One reading serves both file name and stamp, so an entry at midnight cannot carry another day
  // than its file.
  auto now = platform::sys::CurrentClock().Now();
  fs::path file = folder / (prefix + dateutils::LocalDayStamp(now) + ".log");
  std::string line = dateutils::LocalStamp(now) + " - " + WithCrLf(text) + "\r\n";

  // The day's file is there but for its first line: open it as it is, else make the way to it.
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    EnsureFolder(folder, file);
    fd = OpenForAppend(file);
  }
  try {
    WriteAll(fd, line, file);
  } catch (...) {
    ::close(fd);
    throw;
  }
  // close can be the first to report a failed write, so its result counts.
  if (::close(fd) != 0) throw WriteError(file, std::strerror(errno));
}

}  // namespace

void TAppServiceLog::SetLogFolder(const fs::path& folder) {
  std::lock_guard lock(LogMutex());
  Folder() = folder;
}

const fs::path& TAppServiceLog::LogFolder() { return Folder(); }

void TAppServiceLog::GuardarLog(const std::string& s) { Append("log_", s); }

void TAppServiceLog::GuardarError(const std::string& s) { Append("error_", s); }
