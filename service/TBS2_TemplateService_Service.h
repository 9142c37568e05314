// The service object: its identity, its registration, and its run on the service thread, where
// it prepares the Factorial client, reads the installation identifier and registers the two
// jobs "refresh-punch" and "refresh-users" with the scheduler.
#pragma once

#include <memory>
#include <string>

#include "service/ServiceHost.h"

class TBS2_TemplateService_Service : public platform::service::ServiceApplication {
 public:
  void ServiceCreate() override;
  std::string Name() const override { return name_; }
  std::string DisplayName() const override { return displayName_; }
  void ServiceAfterInstall() override;
  void ServiceExecute(platform::service::ServiceThread& thread) override;
  void ServiceStop() override;

  // The two jobs.
  void TimerRefreshPunch();
  void TimerRefreshUsers();

 private:
  // Prepares the run and registers the jobs not yet registered; true when both are.
  bool PrepareAndRegisterJobs();

  std::string name_;
  std::string displayName_;
  bool punchRegistered_ = false;
  bool usersRegistered_ = false;
};

extern TBS2_TemplateService_Service* BS2_TemplateService_Service;
