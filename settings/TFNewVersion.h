// The upgrade dialog: the release notes of a newer version in the user's language, "Yes" to stop
// the service, open the download link of the notes and end the program, "Cancel" to go on.
#pragma once

#include <QDialog>
#include <QString>
#include <functional>

class QPlainTextEdit;
class QProgressBar;
class QPushButton;

// Stops the service before the upgrade, with the given indicator on and button disabled while
// it works, and calls TFNewVersion::ServeiAturat once the service is stopped; false on failure.
using TBeforeNewVersionStopService = std::function<bool(QWidget* _ai_actualitzar_servei, QWidget* _btn_servei)>;

class TFNewVersion : public QDialog {
  Q_OBJECT
 public:
  // Shows the notes (URL-decoded where they are, filtered to `_language`, "ENG" when empty;
  // built-in text when empty) formatted with the latest version and the description for its two
  // "%s", modally through Dialogs(). True when the user answered Yes. Notes that are no valid
  // format text throw before any dialog is shown.
  static bool Execute(QWidget* _Owner, const QString& _new_version, const QString& _info_upgrade,
                      TBeforeNewVersionStopService _bnvStopService, const QString& _language);
  // Ends the open dialog with OK; without one it does nothing.
  static void ServeiAturat(QObject* Sender);

  TFNewVersion(QWidget* owner, TBeforeNewVersionStopService stopService);

 protected:
  void showEvent(QShowEvent* event) override;  // FormActivate

 private:
  void FormActivate();
  void btnOkClick();

  TBeforeNewVersionStopService bnvStopService;
  QPlainTextEdit* M_NewVersion = nullptr;
  QPushButton* btnOk = nullptr;
  QPushButton* btnCancel = nullptr;
  QProgressBar* AIndicator_ActualitzarServei = nullptr;
};

// The release-notes texts, for the dialog and its tests.
namespace newversion {

// Percent-decoding (UTF-8), then every "&#39;" becomes an apostrophe; text with a "%" that starts
// no escape, or bytes that are no UTF-8, comes back unchanged. "+" stays "+".
QString UrlDecoded(const QString& text);
// Keeps the lines without a language tag and those of `language` (their tag removed); drops
// the lines tagged "[XXX]" with another language.
QString FilteredByLanguage(const QString& text, const QString& language);
// The first two "%s" become `first` and `second`, "%%" becomes "%"; any other "%" (a third "%s",
// "%d", "%n", a "%" at the end) throws the formatting error naming it.
QString FormatNotes(const QString& text, const QString& first, const QString& second);
// "V.a.b.c" -> a * 10000 + b * 100 + c; whatever stands before the first "." is ignored; a part
// that is no decimal integer throws "'<part>' is not a valid integer value".
long long VersionValue(const std::string& version);

}  // namespace newversion
