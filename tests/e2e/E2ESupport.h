// What the end-to-end tests share: the real BS2_CLOCKVANE run against a temporary settings store
// with its service folder inside it, the settings every run needs, and reading the day's log.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace e2e {

using testsupport::LogTexts;

// The installation security string the encoded passwords of the tests are made with.
inline const std::string kSecurity = "Vq7Zc2xK9mPe+Rt4";

// The service program of this build.
std::filesystem::path ServiceProgram();

// Creates <storeDir>/service and registers an ImagePath naming the program there, so that the
// service keeps its log and its store in that folder; the program itself runs from the build.
std::filesystem::path PrepareServiceFolder(const std::filesystem::path& storeDir);

// Writes one string setting.
void Conf(const std::string& name, const std::string& value);

// The settings every run needs: the security string, the vendor cloud at `cloudUrl` with the
// account "clockvane" / `cloudPassword` (stored encoded), and the installation id "ACME-0001".
void WriteCommonSettings(const std::string& cloudUrl, const std::string& cloudPassword);

// Schedules `job` from midnight every 30 minutes under `description`.
void Schedule(const std::string& job, const std::string& description);

// The service's log of today in `serviceDir`, and its content ("" while it does not exist).
std::filesystem::path TodayLog(const std::filesystem::path& serviceDir);
std::string ReadTodayLog(const std::filesystem::path& serviceDir);


// Index of the first text at or after `from` that contains `part`, or -1.
int Find(const std::vector<std::string>& texts, const std::string& part, int from = 0);

// How often `part` occurs in `text`, overlaps included.
std::size_t Count(const std::string& text, const std::string& part);

// Starts the service program without arguments.
std::unique_ptr<testsupport::ChildProcess> StartService();

// Sends the stop signal and expects the service to end within 15 s with status 0 (GoogleTest
// failures; a fatal one when it does not end).
void Stop(testsupport::ChildProcess& service);

}  // namespace e2e
