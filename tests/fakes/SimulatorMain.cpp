/*
 * Runs a simulator from its command line to its stop signal. Serve blocks the stop signals and
 * then calls the program's function, which starts the fake and sits in WaitForStop until one
 * arrives. Errors go to stderr, while PrintLine writes to stdout.
 */
#include "fakes/SimulatorMain.h"

#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <utility>

namespace fakes {

namespace {

sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  return signals;
}

}  // namespace

SimulatorMain::SimulatorMain(std::string program, std::string usage)
    : program_(std::move(program)), usage_(std::move(usage)) {}

bool SimulatorMain::ParseArguments(int argc, char** argv, const std::set<std::string>& flags,
                                   const OptionHandler& handle) const {
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string name = argv[i];
      if (name == "--help" || name == "-h") {
        PrintUsage();
        std::exit(0);
      }
      std::string value;
      // The next argument is taken as it stands, even if it looks like an option: "--port --help"
      // gives "--port" the value "--help".
      if (flags.count(name) == 0) {
        if (i + 1 >= argc) throw std::invalid_argument("missing value for " + name);
        value = argv[++i];
      }
      if (!handle(name, value)) throw std::invalid_argument("unknown option " + name);
    }
    return true;
  } catch (const std::exception& e) {
    PrintError(e.what());
    PrintUsage();
    return false;
  }
}

int SimulatorMain::Serve(const std::function<void()>& serve) const {
  const sigset_t stopSignals = StopSignals();
  // Must precede serve, because threads inherit the mask when they start. An unblocked thread
  // could take the signal, whose default action ends the process.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  try {
    serve();
  } catch (const std::exception& e) {
    PrintError(e.what());
    return kFailed;
  }
  return 0;
}

void SimulatorMain::WaitForStop() const {
  const sigset_t stopSignals = StopSignals();
  int received = 0;
  // A signal that came after Serve blocked it stays pending, so this returns at once.
  sigwait(&stopSignals, &received);
}

void SimulatorMain::PrintLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(outputMutex_);
  std::cout << line << std::endl;
}

void SimulatorMain::PrintListening(const std::string& url) { PrintLine("listening on " + url); }

void SimulatorMain::PrintUsage() const { std::cerr << usage_; }

void SimulatorMain::PrintError(const std::string& what) const { std::cerr << program_ << ": " << what << "\n"; }

}  // namespace fakes
