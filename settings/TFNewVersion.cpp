/*
 * Shows release notes as a question and, on Yes, has a callback from the caller stop the service
 * before a link found in the notes is opened. Execute sends the notes through UrlDecoded,
 * FilteredByLanguage and FormatNotes in that order, each working on the result of the one before.
 * While the dialog runs, a shared pointer refers to it, so that the static ServeiAturat can accept
 * it from outside. VersionValue stands apart from the dialog and turns a version text into a
 * single number.
 */
#include "TFNewVersion.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStringConverter>
#include <QStringList>
#include <QTextCursor>
#include <QVBoxLayout>
#include <stdexcept>

#include "Parameters.h"
#include "TDialogs.h"
#include "TGuard.h"
#include "TUrlOpener.h"

namespace {

constexpr int kFormSize = 520;
constexpr int kStripHeight = 34;
constexpr int kButtonGap = 90;
constexpr int kIndicatorSize = 38;

// The dialog being shown, for ServeiAturat.
QPointer<TFNewVersion>& OpenDialog() {
  // A QPointer turns null when the dialog is destroyed, so leaving Execute by an exception keeps
  // no dangling address here.
  static QPointer<TFNewVersion> open;
  return open;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

QString BuiltInNotes() {
  return "Version %s is available for \"%s\".\nDo you want to upgrade now?";
}

}  // namespace

namespace newversion {

QString UrlDecoded(const QString& text) {
  const QByteArray in = text.toUtf8();
  QByteArray out;
  for (qsizetype i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // An escape needs two more bytes: in "%41" the "%" is at 0 and 0 + 2 < 3 holds, giving 4 * 16
    // + 1 = 65, an "A".
    const int high = i + 2 < in.size() ? HexDigit(in[i + 1]) : -1;
    const int low = high >= 0 ? HexDigit(in[i + 2]) : -1;
    // One bad escape leaves the whole text undecoded, so notes with escapes must write a
    // placeholder as "%25s": "New%20%25s" becomes "New %s", while "New%20%s" stays as it is. The
    // built-in notes pass unchanged for the same reason.
    if (low < 0) return text;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  // Stateless makes a multi-byte sequence cut off at the end count as an error instead of being
  // held for a further call.
  auto decoder = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString decoded = decoder.decode(out);
  if (decoder.hasError()) return text;
  return decoded.replace("&#39;", "'");
}

QString FilteredByLanguage(const QString& text, const QString& language) {
  QStringList lines = text.split('\n');
  const QString tag = "[" + language + "]";
  for (qsizetype i = 0; i < lines.size();) {
    QString line = lines[i];
    if (line.endsWith('\r')) line.chop(1);
    // Any three characters between brackets at the start of a line count as a tag, and case
    // matters. With "ENG", "[ENG]Fixes" becomes "Fixes", "[CAT]Canvis" is dropped and "[Note]
    // Fixes" stays as untagged text.
    const bool tagged = line.size() >= 5 && line[0] == '[' && line[4] == ']';
    if (tagged && line.mid(1, 3) != language) {
      lines.removeAt(i);
      continue;
    }
    lines[i] = line.startsWith(tag) ? line.mid(5) : line;
    ++i;
  }
  return lines.join('\n');
}

QString FormatNotes(const QString& text, const QString& first, const QString& second) {
  const QString arguments[2] = {first, second};
  int used = 0;
  QString out;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    const QChar next = i + 1 < text.size() ? text[i + 1] : QChar();
    if (next == '%') {
      out += '%';
    } else if (next == 's' && used < 2) {
      // Arguments go straight to the output and are not scanned again, so a "%" inside one of them
      // is copied as it is.
      out += arguments[used++];
    } else {
      const QString placeholder = next.isNull() ? QString("%") : QString("%") + next;
      // The position is that of the "%", counted from 1: for "Up 5%" it is 5.
      throw std::runtime_error("The release notes are not a valid format text: \"" + placeholder.toStdString() +
                               "\" at position " + std::to_string(i + 1) +
                               (next == 's' ? " (only two \"%s\" are filled)" : ""));
    }
    ++i;
  }
  return out;
}

namespace {

int StrToInt(const std::string& text) {
  std::size_t at = 0;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) at = 1;
  // Empty text or a lone sign has no digit and is refused, so text[0] in the return line is read
  // for non-empty text only.
  bool digits = at < text.size();
  long long value = 0;
  for (std::size_t i = at; i < text.size() && digits; ++i) {
    digits = text[i] >= '0' && text[i] <= '9';
    value = value * 10 + (text[i] - '0');
    // Stopping at the first value above the int range keeps the long long from overflowing,
    // however long the text is. The sign is applied later, so -2147483648 is refused too.
    if (value > 2147483647LL) digits = false;
  }
  if (!digits) throw std::runtime_error("'" + text + "' is not a valid integer value");
  return static_cast<int>(text[0] == '-' ? -value : value);
}

}  // namespace

// "V.2.13.4" gives 2 * 10000 + 13 * 100 + 4 = 21304. "2.13.4" splits into "13", "4" and an empty
// part, which throws; c takes everything after the third dot, so "V.1.2.3.4" throws for "3.4".
long long VersionValue(const std::string& version) {
  const std::size_t firstDot = version.find('.');
  const std::string rest = firstDot == std::string::npos ? "" : version.substr(firstDot + 1);
  const std::size_t secondDot = rest.find('.');
  const std::string a = rest.substr(0, secondDot);
  const std::string afterA = secondDot == std::string::npos ? "" : rest.substr(secondDot + 1);
  const std::size_t thirdDot = afterA.find('.');
  const std::string b = afterA.substr(0, thirdDot);
  const std::string c = thirdDot == std::string::npos ? "" : afterA.substr(thirdDot + 1);
  return StrToInt(a) * 10000LL + StrToInt(b) * 100LL + StrToInt(c);
}

}  // namespace newversion

TFNewVersion::TFNewVersion(QWidget* owner, TBeforeNewVersionStopService stopService)
    : QDialog(owner), bnvStopService(std::move(stopService)) {
  setObjectName("TFNewVersion");
  setWindowTitle("New Version");
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint);
  resize(kFormSize, kFormSize);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(5, 5, 5, 5);
  M_NewVersion = new QPlainTextEdit(this);
  M_NewVersion->setObjectName("M_NewVersion");
  M_NewVersion->setReadOnly(true);
  M_NewVersion->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  layout->addWidget(M_NewVersion, 1);

  auto* strip = new QWidget(this);
  strip->setFixedHeight(kStripHeight);
  auto* buttons = new QHBoxLayout(strip);
  buttons->setContentsMargins(0, 0, 0, 0);
  buttons->addStretch(1);
  btnOk = new QPushButton("Yes", strip);
  btnOk->setObjectName("btnOk");
  btnOk->setDefault(true);
  buttons->addWidget(btnOk);
  buttons->addSpacing(kButtonGap);
  AIndicator_ActualitzarServei = new QProgressBar(strip);
  AIndicator_ActualitzarServei->setObjectName("AIndicator_ActualitzarServei");
  // An empty range makes the bar show activity without a percentage. It starts hidden and is
  // handed to the stop callback in btnOkClick.
  AIndicator_ActualitzarServei->setRange(0, 0);
  AIndicator_ActualitzarServei->setTextVisible(false);
  AIndicator_ActualitzarServei->setFixedSize(kIndicatorSize, kIndicatorSize / 3);
  AIndicator_ActualitzarServei->hide();
  AIndicator_ActualitzarServei->setEnabled(false);
  buttons->addWidget(AIndicator_ActualitzarServei);
  buttons->addSpacing(kButtonGap);
  btnCancel = new QPushButton("Cancel", strip);
  btnCancel->setObjectName("btnCancel");
  buttons->addWidget(btnCancel);
  buttons->addStretch(1);
  layout->addWidget(strip);

  connect(btnOk, &QPushButton::clicked, this, [this] { btnOkClick(); });
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

bool TFNewVersion::Execute(QWidget* _Owner, const QString& _new_version, const QString& _info_upgrade,
                           TBeforeNewVersionStopService _bnvStopService, const QString& _language) {
  TFNewVersion dialog(_Owner, std::move(_bnvStopService));
  const QString language = _language.isEmpty() ? QString("ENG") : _language;
  const QString notes = newversion::UrlDecoded(_info_upgrade.isEmpty() ? BuiltInNotes() : _info_upgrade);
  const QString description = QString::fromStdString(Parameters::AppDescription);
  dialog.setWindowTitle(description + " (" + QString::fromStdString(Parameters::AppVersion) +
                        ") -> New Version: " + _new_version);
  dialog.M_NewVersion->clear();
  // Filtering comes before formatting so that the two "%s" are counted in the kept lines only and
  // a stray "%" in a dropped line cannot throw.
  const QString filtered = newversion::FilteredByLanguage(notes, language);
  dialog.M_NewVersion->setPlainText(newversion::FormatNotes(filtered, _new_version, description));
  QCoreApplication::processEvents();
  // Set before Exec because ServeiAturat has to find the dialog while the modal loop runs, and
  // reset after it so that a late call finds none.
  OpenDialog() = &dialog;
  const int result = Dialogs().Exec(dialog);
  OpenDialog() = nullptr;
  return result == QDialog::Accepted;
}

void TFNewVersion::ServeiAturat(QObject* /*Sender*/) {
  if (TFNewVersion* open = OpenDialog()) open->accept();
}

void TFNewVersion::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  FormActivate();
}

void TFNewVersion::FormActivate() {
  M_NewVersion->setFocus();
  M_NewVersion->moveCursor(QTextCursor::End);
}

void TFNewVersion::btnOkClick() {
  Guarded([this] {
    const QString text = M_NewVersion->toPlainText();
    const qsizetype linkAt = text.indexOf("[https://");
    // An empty callback is tested first, since calling one would throw, and is handled like a
    // failed stop.
    if (!bnvStopService || !bnvStopService(AIndicator_ActualitzarServei, btnOk)) {
      ShowMessage("ORRINSET: ERROR Stopping Service");
      return;
    }
    if (linkAt < 0) return;
    // The search runs on the shown text, so the link is one from the kept lines. With "[" at 10
    // and "]" at 40, mid(11, 29) takes what lies between; without a "]" the rest of the text is
    // taken.
    const qsizetype close = text.indexOf(']', linkAt + 1);
    const QString link = text.mid(linkAt + 1, close < 0 ? -1 : close - linkAt - 1);
    if (IsOpenableLink(link, true)) UrlOpener().Open(QUrl(link));
  }, "Upgrade");
  accept();
}
