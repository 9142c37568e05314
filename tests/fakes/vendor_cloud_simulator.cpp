// vendor-cloud-simulator: the fake vendor cloud as a program, for the demo and for tests that
// run the real binaries. Answers every call with success, prints where it listens and one line
// per request received, and runs until SIGTERM or SIGINT.
//
//   vendor-cloud-simulator [--port N] [--user U] [--password P] [--base PATH]
//
// --port 0 (the default) picks a free port. Prints "listening on http://127.0.0.1:PORT<base>".
#include <string>

#include "fakes/FakeVendorCloud.h"
#include "fakes/SimulatorMain.h"

namespace {

struct Options {
  int port = 0;
  std::string user = "demo";
  std::string password = "demo";
  std::string base = fakes::FakeVendorCloud::kDefaultBasePath;
};

bool SetOption(Options& options, const std::string& name, const std::string& value) {
  if (name == "--port") {
    options.port = std::stoi(value);
  } else if (name == "--user") {
    options.user = value;
  } else if (name == "--password") {
    options.password = value;
  } else if (name == "--base") {
    options.base = value;
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  fakes::SimulatorMain program("vendor-cloud-simulator",
                               "usage: vendor-cloud-simulator [--port N] [--user U] [--password P] [--base PATH]\n");
  Options options;
  auto setOption = [&options](const std::string& name, const std::string& value) {
    return SetOption(options, name, value);
  };
  if (!program.ParseArguments(argc, argv, {}, setOption)) return fakes::SimulatorMain::kBadCommandLine;

  return program.Serve([&] {
    fakes::FakeVendorCloud cloud(options.user, options.password, options.base, options.port);
    cloud.SetRequestObserver(
        [&program](const fakes::RecordedRequest& request) { program.PrintLine(request.method + " " + request.path); });
    program.PrintListening(cloud.BaseUrl());
    program.WaitForStop();
    cloud.SetRequestObserver(nullptr);
    cloud.Stop();
  });
}
