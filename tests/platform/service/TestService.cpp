// cv_test_service: a small service for the host and service-control tests. It registers one
// 50 ms timer whose tick takes 60 ms and writes "tick begin" / "tick end" to the file named by
// CV_TEST_SERVICE_LOG, and logs "execute", "stop" and "execute end".
// CV_TEST_SERVICE_MODE: "fail" makes ServiceExecute throw (the service has held its lock);
// "fail-early" makes ServiceCreate throw, so the service ends before it ever holds its lock;
// "slow-stop" makes ServiceStop wait until the file CV_TEST_SERVICE_LOG + ".release" exists (at
// most 10 s); "early-thread" starts a thread in ServiceCreate, before the host blocks the stop
// signals. CV_TEST_SERVICE_NAME, when set, is the name it runs under instead of CV_Test_Service.
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

#include "registry/RegistryStore.h"
#include "service/ServiceHost.h"
#include "service/ServiceRegistration.h"

namespace {

using namespace std::chrono_literals;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

void Log(const std::string& line) {
  std::string path = Env("CV_TEST_SERVICE_LOG");
  if (path.empty()) return;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  std::string text = line + "\n";
  ssize_t written = write(fd, text.data(), text.size());
  close(fd);
  if (written != static_cast<ssize_t>(text.size())) throw std::runtime_error("cannot write " + path);
}

// Waits until the test lets a slow stop finish.
void WaitForRelease() {
  const std::string release = Env("CV_TEST_SERVICE_LOG") + ".release";
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (access(release.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
}

class TestService : public platform::service::ServiceApplication {
 public:
  void ServiceCreate() override {
    mode_ = Env("CV_TEST_SERVICE_MODE");
    if (mode_ == "fail-early") throw std::runtime_error("cannot prepare the test service");
    if (mode_ == "early-thread") std::thread([] { for (;;) std::this_thread::sleep_for(1h); }).detach();
  }
  std::string Name() const override {
    const std::string name = Env("CV_TEST_SERVICE_NAME");
    return name.empty() ? "CV_Test_Service" : name;
  }
  std::string DisplayName() const override { return "CV Test Service"; }

  void ServiceAfterInstall() override {
    platform::registry::DefaultStore().Write(platform::service::ServiceKeyPath(Name()),
                                             platform::registry::Value::String("Description", Name() + " - PRE-INSTAL"));
  }

  void ServiceExecute(platform::service::ServiceThread& thread) override {
    Log("execute");
    if (mode_ == "fail") throw std::runtime_error("cannot prepare the test service");
    auto& loop = thread.Loop();
    auto timer = loop.CreateTimer([] {
      Log("tick begin");
      std::this_thread::sleep_for(60ms);
      Log("tick end");
    });
    loop.SetInterval(timer, 50ms);
    loop.SetEnabled(timer, true);
    thread.ProcessRequests();
    Log("execute end");
  }

  void ServiceStop() override {
    if (mode_ == "slow-stop") WaitForRelease();
    Log("stop");
  }

 private:
  std::string mode_;
};

}  // namespace

int main(int argc, char** argv) {
  TestService service;
  return platform::service::RunService(service, argc, argv);
}
