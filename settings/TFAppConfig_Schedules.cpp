// The job schedule sections: the start time and repetition period that the service's job
// scheduler reads at every tick, an optional enable box, and the job's description.
#include <QTime>

#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TFAppConfig.h"

namespace {
constexpr int kScheduleSectionHeight = 76;
constexpr int kTimeEditWidth = 105;
}  // namespace

// The default hours must be 0 to 23 and the minutes 0 to 59, because QTime is invalid outside that
// range: a default period of 24 hours cannot be expressed. Start time and period are stored under
// names built from nom, while enable_name is used whole, without that prefix.
void TFAppConfig::TimerPeriodically_Afegir(const QString& nom, const QString& descripcio, int def_repeat_each_hour,
                                           int def_repeat_each_minute, bool enable_option,
                                           const QString& enable_name, bool def_check, int def_start_time_hour,
                                           int def_start_time_minute) {
  TAPIRegistry reg(Parameters::ConfigKey, true);
  QFrame* section = AddSection("LBI_" + nom, descripcio, kScheduleSectionHeight);
  regControls_.AddTimeEdit(reg, section, nom + "-timer-periodically-start-time", "Start Time (hh:mm)", 16, 22,
                           kTimeEditWidth, QTime(def_start_time_hour, def_start_time_minute), QTime(0, 0));
  regControls_.AddTimeEdit(reg, section, nom + "-timer-periodically-repetitions", "Repeat each", 128, 22,
                           kTimeEditWidth, QTime(def_repeat_each_hour, def_repeat_each_minute), QTime(0, 1));
  if (enable_option) regControls_.AddCheckBox(reg, section, enable_name, "Enable", def_check, 250, 40, kTimeEditWidth);
  // Written at every build and not bound to a control, so the stored description follows the text
  // passed in, whether or not the job has an enable box.
  reg.WriteString((nom + "-timer-periodically-descripcio").toStdString(), descripcio.toStdString());
  AppendSection(section);
}

// The counterpart for a job with only a frequency: no start time and no enable box. Its value
// names contain "timer-repeatedly", so they stay apart from those of a periodic job with the same
// nom.
void TFAppConfig::TimerRepeatedly_Afegir(const QString& nom, const QString& descripcio, int def_frequency_hour,
                                         int def_frequency_minute) {
  TAPIRegistry reg(Parameters::ConfigKey, true);
  QFrame* section = AddSection("LBI_" + nom, descripcio, kScheduleSectionHeight);
  regControls_.AddTimeEdit(reg, section, nom + "-timer-repeatedly-frequency", "Frequency (hh:mm)", 16, 22,
                           kTimeEditWidth, QTime(def_frequency_hour, def_frequency_minute), QTime(0, 1));
  reg.WriteString((nom + "-timer-repeatedly-descripcio").toStdString(), descripcio.toStdString());
  AppendSection(section);
}
