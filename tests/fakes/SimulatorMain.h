// The skeleton the simulator programs share: the command line, the stop signals and the output.
//
//   fakes::SimulatorMain program("x-simulator", "usage: x-simulator [--port N]\n");
//   if (!program.ParseArguments(argc, argv, {}, handleOption)) return fakes::SimulatorMain::kBadCommandLine;
//   return program.Serve([&] { /* start the fake */ program.PrintListening(url); program.WaitForStop(); /* stop */ });
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>

namespace fakes {

class SimulatorMain {
 public:
  static constexpr int kBadCommandLine = 2;
  static constexpr int kFailed = 1;

  // Gets an option's name ("--port") and value ("" for a flag); false for an unknown name. May
  // throw std::exception for a bad value.
  using OptionHandler = std::function<bool(const std::string& name, const std::string& value)>;

  // program: the prefix of the error messages; usage: printed to stderr on --help and after a
  // bad command line.
  SimulatorMain(std::string program, std::string usage);

  // Walks the command line: "--help" or "-h" prints the usage and exits with 0; a name in
  // flags takes no value; any other name takes the next argument. A bad command line (missing
  // value, unknown option, a handler's exception) prints "<program>: <what>" and the usage and
  // gives false.
  bool ParseArguments(int argc, char** argv, const std::set<std::string>& flags, const OptionHandler& handle) const;

  // Blocks SIGTERM and SIGINT in every thread started from now on (the fake's too), then runs
  // serve. Gives 0, or kFailed after printing "<program>: <what>" for an exception of serve.
  int Serve(const std::function<void()>& serve) const;
  // Waits for SIGTERM or SIGINT (called from serve).
  void WaitForStop() const;

  // Prints a whole line to stdout and flushes it; safe from the fake's threads.
  void PrintLine(const std::string& line);
  // Prints "listening on <url>".
  void PrintListening(const std::string& url);

 private:
  void PrintUsage() const;
  void PrintError(const std::string& what) const;

  std::string program_;
  std::string usage_;
  std::mutex outputMutex_;
};

}  // namespace fakes
