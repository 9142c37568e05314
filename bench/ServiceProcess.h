// The service's own process in a benchmark road. It is forked before any fake exists and while the
// road's process is still small and single-threaded, so that the CPU time and peak memory it
// measures of itself are the service's alone; the fakes serve from the road's process. The
// service's side holds no fake object (they are built after the fork): it only learns their URLs.
// The two processes speak in lines of text over a pair of pipes: the road sends a command, the
// service's side answers one line.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace bench {

// One end of the pipes between the road and the service's process.
class Channel {
 public:
  Channel(int in, int out) : in_(in), out_(out) {}
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Sends one line (which holds no line break).
  void Send(const std::string& line);
  // The next line; throws std::runtime_error when the other side has closed its end.
  std::string Receive();
  // Closes both pipes: the other side's Receive fails from then on.
  void Close();

 private:
  int in_;
  int out_;
  std::string buffered_;
};

// What the service's side does for each command: the line it answers.
using Commands = std::map<std::string, std::function<std::string()>>;

// Answers commands until the road closes the channel; an unknown command throws
// std::runtime_error.
void ServeCommands(Channel& channel, const Commands& commands);

class ServiceProcess {
 public:
  // Forks. The child runs body with its end of the channel and exits with 0, or with 1 after
  // printing the text of an exception to stderr.
  explicit ServiceProcess(const std::function<void(Channel&)>& body);
  // Finishes the child if Finish was not called.
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  void Send(const std::string& line) { channel_->Send(line); }
  std::string Receive() { return channel_->Receive(); }
  // Sends a command and gives the line answered.
  std::string Ask(const std::string& command);
  // Closes the channel and waits for the child; true when it exited with 0.
  bool Finish();

 private:
  pid_t pid_ = -1;
  std::unique_ptr<Channel> channel_;
};

// Runs `road` in a process of its own, so that every road starts from a small process, and gives
// the text it returned; std::nullopt when it threw (the exception's text goes to stderr).
std::optional<std::string> InOwnProcess(const std::function<std::string()>& road);

}  // namespace bench
