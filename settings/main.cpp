// BS2_CLOCKVANE_Settings: the settings program of the BioStar 2 - Factorial HR connector.
#include <QApplication>
#include <QDir>
#include <iostream>
#include <memory>

#include "TAppServiceLog.h"
#include "TDM_Comuns.h"
#include "TDM_apiFACTORIAL.h"
#include "TDM_apiOTHER.h"
#include "TDM_apiOrrinsetKeepAlive.h"
#include "TFMain.h"

int main(int argc, char** argv) {
  // Every window is drawn by the software rasteriser, never through the GPU.
  QCoreApplication::setAttribute(Qt::AA_UseSoftwareOpenGL);
  QApplication application(argc, argv);
  try {
    TAppServiceLog::SetLogFolder(QDir(QCoreApplication::applicationDirPath()).filePath("logs").toStdString());
    // The data modules, created in this order for the whole run.
    auto comuns = std::make_unique<TDM_Comuns>();
    DM_Comuns = comuns.get();
    auto factorial = std::make_unique<TDM_apiFACTORIAL>();
    DM_apiFACTORIAL = factorial.get();
    auto other = std::make_unique<TDM_apiOTHER>();
    DM_apiOTHER = other.get();
    auto keepAlive = std::make_unique<TDM_apiOrrinsetKeepAlive>();
    DM_apiOrrinsetKeepAlive = keepAlive.get();

    TFMain window(QCoreApplication::arguments().mid(1));
    window.show();
    return QApplication::exec();
  } catch (const std::exception& e) {
    std::cerr << "BS2_CLOCKVANE_Settings: " << e.what() << std::endl;
    return 1;
  }
}
