// vendor-cloud-simulator: the fake vendor cloud as a program, for the demo and for tests that
// run the real binaries. Answers every call with success, prints where it listens and one line
// per request received, and runs until SIGTERM or SIGINT.
//
//   vendor-cloud-simulator [--port N] [--user U] [--password P] [--base PATH]
//
// --port 0 (the default) picks a free port. Prints "listening on http://127.0.0.1:PORT<base>".
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>

#include "fakes/FakeVendorCloud.h"

namespace {

struct Options {
  int port = 0;
  std::string user = "demo";
  std::string password = "demo";
  std::string base = fakes::FakeVendorCloud::kDefaultBasePath;
};

void PrintUsage() {
  std::cerr << "usage: vendor-cloud-simulator [--port N] [--user U] [--password P] [--base PATH]\n";
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (name == "--help" || name == "-h") {
      PrintUsage();
      std::exit(0);
    }
    if (i + 1 >= argc) throw std::invalid_argument("missing value for " + name);
    std::string value = argv[++i];
    if (name == "--port") {
      options.port = std::stoi(value);
    } else if (name == "--user") {
      options.user = value;
    } else if (name == "--password") {
      options.password = value;
    } else if (name == "--base") {
      options.base = value;
    } else {
      throw std::invalid_argument("unknown option " + name);
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = ParseOptions(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "vendor-cloud-simulator: " << e.what() << "\n";
    PrintUsage();
    return 2;
  }

  // Block the stop signals in every thread; the main thread waits for them below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  try {
    fakes::FakeVendorCloud cloud(options.user, options.password, options.base, options.port);
    std::mutex outputMutex;
    cloud.SetRequestObserver([&outputMutex](const fakes::RecordedRequest& request) {
      std::lock_guard<std::mutex> lock(outputMutex);
      std::cout << request.method << " " << request.path << std::endl;
    });
    {
      std::lock_guard<std::mutex> lock(outputMutex);
      std::cout << "listening on " << cloud.BaseUrl() << std::endl;
    }
    int received = 0;
    sigwait(&stopSignals, &received);
    cloud.SetRequestObserver(nullptr);
    cloud.Stop();
  } catch (const std::exception& e) {
    std::cerr << "vendor-cloud-simulator: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
