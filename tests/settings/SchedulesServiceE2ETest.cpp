// The job schedule sections as the service finds them: after the main window's three job
// sections were built on a fresh settings key, the real BS2_CLOCKVANE runs both of its jobs
// and never reports that the settings program has to finish the installation.
#include <QtTest>
#include <chrono>
#include <csignal>
#include <memory>

#include "TFAppConfig.h"
#include "e2e/E2ESupport.h"
#include "fakes/FakeVendorCloud.h"
#include "settings/StoredSettings.h"
#include "support/TestSupport.h"

using namespace std::chrono_literals;

class SchedulesServiceE2ETest : public QObject {
  Q_OBJECT

 private slots:
  void serviceFindsTheScheduleOfBothJobs() {
    testsupport::TempStore store;
    guitest::PrepareSettingsKey();
    fakes::FakeVendorCloud cloud("clockvane", "cloud-pw");
    const auto serviceDir = e2e::PrepareServiceFolder(store.dir());
    e2e::WriteCommonSettings(cloud.BaseUrl(), "cloud-pw");
    {
      TFAppConfig frame;
      frame.TimerPeriodically_Afegir("refresh-punch", "Refresh punch", 0, 5, false, "", false, 0, 0);
      frame.TimerPeriodically_Afegir("refresh-users", "Refresh users", 0, 30, false, "", false, 0, 2);
      frame.TimerPeriodically_Afegir("websocket-events-refresh", "Refresh Web Socket Events", 12, 0, true,
                                     "enable-websocket-event-refresh", false, 0, 0);
    }

    auto service = e2e::StartService();
    auto log = [&] { return e2e::ReadTodayLog(serviceDir); };
    // refresh-users ticks first after 5 s, refresh-punch after 20 s.
    const bool bothTicked = testsupport::WaitFor(
        [&] {
          const std::string text = log();
          return text.find("NOT ready") != std::string::npos ||
                 (text.find("************** Refresh users ****************") != std::string::npos &&
                  text.find("************** Refresh punch ****************") != std::string::npos);
        },
        60s);
    const QString seen = QString::fromStdString(log());
    service->Signal(SIGTERM);
    const auto status = service->Wait(30s);
    QVERIFY2(!seen.contains("NOT ready"), qPrintable(seen));
    QVERIFY2(bothTicked, qPrintable(seen + QString::fromStdString(service->Stderr())));
    QVERIFY(status.has_value());
    QCOMPARE(*status, 0);
  }
};

QTEST_MAIN(SchedulesServiceE2ETest)
#include "SchedulesServiceE2ETest.moc"
