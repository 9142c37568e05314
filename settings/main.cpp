// BS2_CLOCKVANE_Settings: the settings program of the BioStar 2 - Factorial HR connector.
#include <QApplication>
#include <QDir>
#include <iostream>

#include "TAppServiceLog.h"
#include "TDataModules.h"
#include "TFMain.h"

int main(int argc, char** argv) {
  // Every window is drawn by the software rasteriser, never through the GPU.
  QCoreApplication::setAttribute(Qt::AA_UseSoftwareOpenGL);
  QApplication application(argc, argv);
  try {
    TAppServiceLog::SetLogFolder(QDir(QCoreApplication::applicationDirPath()).filePath("logs").toStdString());
    TDataModules dataModules;
    TFMain window(QCoreApplication::arguments().mid(1));
    window.show();
    return QApplication::exec();
  } catch (const std::exception& e) {
    std::cerr << "BS2_CLOCKVANE_Settings: " << e.what() << std::endl;
    return 1;
  }
}
