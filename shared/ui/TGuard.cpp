#include "TGuard.h"

#include <exception>

#include "TAppServiceLog.h"
#include "TDialogs.h"

namespace {

void LogFailure(const QString& context, const QString& text) {
  if (TAppServiceLog::LogFolder().empty()) return;
  try {
    TAppServiceLog::GuardarError((context.isEmpty() ? text : context + ": " + text).toStdString());
  } catch (const std::exception&) {
    // The box below still tells the user; a log that cannot be written must not hide it.
  }
}

void Report(const QString& context, const QString& text) {
  LogFailure(context, text);
  ShowError(text);
}

}  // namespace

bool Guarded(const std::function<void()>& work, const QString& context) {
  try {
    work();
    return true;
  } catch (const std::exception& e) {
    Report(context, QString::fromStdString(e.what()));
  } catch (...) {
    Report(context, "Unknown error");
  }
  return false;
}
