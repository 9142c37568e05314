/*
 * Opens links through one replaceable opener, held in a static that starts as the desktop one.
 * IsOpenableLink only judges a text; Open does not call it, so the check is the caller's step.
 */
#include "TUrlOpener.h"

#include <QDesktopServices>

#include "TDialogs.h"

namespace {

std::unique_ptr<TUrlOpener>& Installed() {
  static std::unique_ptr<TUrlOpener> opener = std::make_unique<TDesktopUrlOpener>();
  return opener;
}

}  // namespace

bool TDesktopUrlOpener::Open(const QUrl& url) {
  if (QDesktopServices::openUrl(url)) return true;
  ShowError("The link could not be opened (no desktop browser is available): " + url.toString());
  return false;
}

TUrlOpener& UrlOpener() { return *Installed(); }

// Hands back the previous opener so that it can be restored. Never pass null: UrlOpener
// dereferences what is installed.
std::unique_ptr<TUrlOpener> SetUrlOpener(std::unique_ptr<TUrlOpener> opener) {
  std::unique_ptr<TUrlOpener> previous = std::move(Installed());
  Installed() = std::move(opener);
  return previous;
}

bool IsOpenableLink(const QString& text, bool httpsOnly) {
  for (QChar c : text) {
    if (c.isSpace() || c == '"' || c == '\'' || c.unicode() < 0x20) return false;
  }
  const bool https = text.startsWith("https://", Qt::CaseInsensitive);
  const bool http = text.startsWith("http://", Qt::CaseInsensitive);
  if (!(https || (http && !httpsOnly))) return false;
  const QUrl url(text, QUrl::StrictMode);
  return url.isValid() && !url.host().isEmpty();
}
