/*
 * Forks child processes and exchanges text with them over pipes. ServiceProcess keeps a child that
 * answers commands: Ask sends a line through Channel, ServeCommands in the child looks it up and
 * sends back the handler's line. InOwnProcess instead runs one function in a child and collects
 * its whole result. Both rely on closing pipe ends to signal the end of input, and on the child's
 * exit code to tell success from failure.
 */
#include "ServiceProcess.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>

namespace bench {

namespace {

void ClosePipe(int& fd) {
  if (fd >= 0) ::close(fd);
  // Marking the descriptor as closed lets Finish and later the Channel destructor both close it
  // without harm.
  fd = -1;
}

std::runtime_error SystemError(const char* what) { return std::runtime_error(std::string(what) + ": " + std::strerror(errno)); }

void WriteAll(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::write(fd, text.data() + sent, text.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw SystemError("the other process has gone");
    // A write may take only part of the text, so the loop goes on from what was sent.
    sent += static_cast<std::size_t>(n);
  }
}

// What the other end writes until it closes its end.
std::string ReadAll(int fd) {
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

// Runs body; 0 when it returned, 1 after printing the text of its exception.
int ExitCodeOf(const std::function<void()>& body, const char* who) {
  try {
    body();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", who, e.what());
    return 1;
  }
}

// Waits for the child; true when it exited with 0.
bool ExitedWell(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  // A child ended by a signal has no exit code and counts as failed.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Leaves the forked child without running the parent's exit handlers or destructors.
[[noreturn]] void LeaveChild(int code) {
  // _exit does not flush stdio buffers, so output still held there would be lost.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace

Channel::~Channel() { Close(); }

void Channel::Send(const std::string& line) { WriteAll(out_, line + "\n"); }

std::string Channel::Receive() {
  for (;;) {
    const auto end = buffered_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    char chunk[4096];
    const ssize_t n = ::read(in_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the other process has gone");
    // A read may bring part of a line or several lines; with "a\nb" buffered, "a" is returned and
    // "b" waits for the rest.
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

void Channel::Close() {
  ClosePipe(in_);
  ClosePipe(out_);
}

void ServeCommands(Channel& channel, const Commands& commands) {
  for (;;) {
    std::string command;
    // Only Receive is inside the try, so an exception from a handler leaves this function and
    // makes the child exit with 1.
    try {
      command = channel.Receive();
    } catch (const std::runtime_error&) {
      return;  // the road has closed its end: nothing more to do
    }
    const auto it = commands.find(command);
    if (it == commands.end()) throw std::runtime_error("unknown command: " + command);
    channel.Send(it->second());
  }
}

ServiceProcess::ServiceProcess(const std::function<void(Channel&)>& body) {
  int toChild[2];
  int toRoad[2];
  if (::pipe(toChild) != 0) throw SystemError("pipe");
  if (::pipe(toRoad) != 0) throw SystemError("pipe");
  // Text still buffered at the fork would be copied into the child and printed twice.
  std::fflush(stdout);
  pid_ = ::fork();
  if (pid_ < 0) throw SystemError("fork");
  if (pid_ == 0) {
    ::close(toChild[1]);
    ::close(toRoad[0]);
    // The child has closed its copies of the road's ends by now; holding the write end of toChild
    // would keep its own Receive from ever seeing the end of input.
    Channel channel(toChild[0], toRoad[1]);
    LeaveChild(ExitCodeOf([&] { body(channel); }, "service"));
  }
  ::close(toChild[0]);
  ::close(toRoad[1]);
  channel_ = std::make_unique<Channel>(toRoad[0], toChild[1]);
}

ServiceProcess::~ServiceProcess() {
  if (pid_ > 0) Finish();
}

std::string ServiceProcess::Ask(const std::string& command) {
  channel_->Send(command);
  return channel_->Receive();
}

bool ServiceProcess::Finish() {
  // Closing comes before waiting: it ends the child's ServeCommands loop, whereas a child still
  // blocked in Receive would never exit.
  channel_->Close();
  const bool well = ExitedWell(pid_);
  pid_ = -1;
  return well;
}

std::optional<std::string> InOwnProcess(const std::function<std::string()>& road) {
  int result[2];
  if (::pipe(result) != 0) throw SystemError("pipe");
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) throw SystemError("fork");
  if (pid == 0) {
    ::close(result[0]);
    LeaveChild(ExitCodeOf([&] { WriteAll(result[1], road()); }, "road"));
  }
  ::close(result[1]);
  // Reading to the end before waiting keeps a child with more text than the pipe holds from
  // blocking on its write while the parent waits for it.
  const std::string text = ReadAll(result[0]);
  ::close(result[0]);
  // Text from a child that failed is dropped, even if some arrived.
  if (!ExitedWell(pid)) return std::nullopt;
  return text;
}

}  // namespace bench
