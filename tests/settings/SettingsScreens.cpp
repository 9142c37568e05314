// settings-screens DIR PASSWORD: builds the settings program's main window on the store named by
// CLOCKVANE_REGISTRY and writes PNG pictures of it into DIR: at start, after a login from the
// BioStar 2 section with PASSWORD, then each page and each tab of the application page. Run
// by scripts/screens on the offscreen platform.
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <iostream>

#include "BS2_API_CustomTypes.h"
#include "PunchTypeCatalogue.h"
#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TDataModules.h"
#include "TDialogs.h"
#include "TFDeviceParameters.h"
#include "TFMain.h"

namespace {

void Settle() {
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

void Save(QWidget& window, const QDir& folder, const QString& name) {
  Settle();
  const QString path = folder.filePath(name + ".png");
  if (!window.grab().save(path)) throw std::runtime_error("cannot write " + path.toStdString());
  std::cout << path.toStdString() << std::endl;
}

template <class T>
T& Control(QWidget& window, const char* name) {
  T* control = window.findChild<T*>(name);
  if (!control) throw std::runtime_error(std::string("the window has no ") + name);
  return *control;
}

void SaveEachTab(TFMain& window, const QDir& folder, const QString& prefix) {
  auto& pages = Control<QStackedWidget>(window, "TC");
  auto& tabs = Control<QTabWidget>(window, "TC_aplicacio");
  pages.setCurrentWidget(&Control<QWidget>(window, "TI_aplicacio"));
  for (int tab = 0; tab < tabs.count(); ++tab) {
    tabs.setCurrentIndex(tab);
    Save(window, folder, QString("%1-tab-%2-%3").arg(prefix).arg(tab + 1).arg(tabs.widget(tab)->objectName()));
  }
}

// The application page after the access check and the settings loader. The second account has
// no API key of its own (it waits for its OAuth2 tokens); it borrows the first one's, so that
// every account answers and the load runs.
void SaveLoadedTabs(TFMain& window, const QDir& folder) {
  TAPIRegistry::SetString(Parameters::ConfigKey, "factorial-api-key-2",
                          TAPIRegistry::GetString(Parameters::ConfigKey, "factorial-api-key-1"));
  Control<QPushButton>(window, "Btn_AccesAplicacio").click();
  SaveEachTab(window, folder, "06-loaded");
}

void SaveEachPage(TFMain& window, const QDir& folder) {
  auto& pages = Control<QStackedWidget>(window, "TC");
  for (int page = 0; page < pages.count(); ++page) {
    pages.setCurrentIndex(page);
    // The credential page lists its users when it is opened through its icon.
    if (pages.widget(page)->objectName() == "TI_user_id_change") window.ImgUserIdChangeClick();
    Save(window, folder, QString("03-page-%1-%2").arg(page + 1).arg(pages.widget(page)->objectName()));
  }
  SaveEachTab(window, folder, "04");
}

// Shows each modal dialog without waiting, writes its picture into the folder as
// "05-dialog-<n>-<objectName>", and closes it as cancelled; questions are answered Yes.
class GrabbingDialogs : public TQtDialogs {
 public:
  explicit GrabbingDialogs(QDir folder) : folder_(std::move(folder)) {}
  void Message(Kind, const QString& text) override { std::cout << text.toStdString() << std::endl; }
  bool AskYesNo(const QString&) override { return true; }
  int Exec(QDialog& dialog) override {
    dialog.show();
    Save(dialog, folder_, QString("05-dialog-%1-%2").arg(++shown_).arg(dialog.objectName()));
    dialog.hide();
    return QDialog::Rejected;
  }

 private:
  QDir folder_;
  int shown_ = 0;
};

// The key editor of a device with two keys, offered the punch-type catalogue, and the
// start-date dialog.
void SaveKeyEditorAndStartDate(QWidget& window) {
  std::vector<std::unique_ptr<TTnaKey>> keys;
  for (const char* label : {"In", "Out"}) {
    auto key = std::make_unique<TTnaKey>();
    key->SetKey(static_cast<int>(keys.size()) + 1);
    key->SetName(label);
    key->SetEnabled(true);
    keys.push_back(std::move(key));
  }
  TKeyEditorLists lists;
  lists.tipus_fitxatges = std::make_shared<const nlohmann::ordered_json>(PunchTypeCatalogue());
  TFDeviceParameters::Execute_SelectEditFullDeviceParameters(&window, "1", "Entrance", "1", 1, false, keys,
                                                             true, lists, true, 16);
  QString moment = "--";
  TFDeviceParameters::Execute_StartReadingDateFrom(&window, "Entrance", moment);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  const QStringList arguments = QCoreApplication::arguments();
  if (arguments.size() != 3) {
    std::cerr << "usage: settings-screens DIR PASSWORD" << std::endl;
    return 2;
  }
  try {
    const QDir folder(arguments[1]);
    if (!folder.exists() && !QDir().mkpath(folder.path())) throw std::runtime_error("cannot create the folder");
    TDataModules dataModules;
    TFMain window({});
    window.show();
    Save(window, folder, "01-start");

    Control<QLineEdit>(window, "E_bs2_password").setText(arguments[2]);
    Control<QPushButton>(window, "btn_try_api_login").click();
    Save(window, folder, "02-after-login");

    SaveEachPage(window, folder);

    SaveLoadedTabs(window, folder);

    SetDialogs(std::make_unique<GrabbingDialogs>(folder));
    SaveKeyEditorAndStartDate(window);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "settings-screens: " << e.what() << std::endl;
    return 1;
  }
}
