// The settings program's one way to open a link in the desktop's browser. The program installs
// TDesktopUrlOpener; tests install one that records the links.
#pragma once

#include <QUrl>
#include <memory>

class TUrlOpener {
 public:
  virtual ~TUrlOpener() = default;
  // True when the link was handed to the desktop.
  virtual bool Open(const QUrl& url) = 0;
};

// QDesktopServices::openUrl; on a machine without a desktop it shows an error naming the link
// and returns false.
class TDesktopUrlOpener : public TUrlOpener {
 public:
  bool Open(const QUrl& url) override;
};

TUrlOpener& UrlOpener();
std::unique_ptr<TUrlOpener> SetUrlOpener(std::unique_ptr<TUrlOpener> opener);

// True for an absolute http:// or https:// link (httpsOnly: https:// only) without blanks or
// quotes: the only links the program opens.
bool IsOpenableLink(const QString& text, bool httpsOnly);
