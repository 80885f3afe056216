// nyrotray: watches the system's services on this machine and others, and
// stops or starts them on a double click.
#include <QApplication>
#include <QFileInfo>

#include "panneau.h"
#include "pilotage.h"
#include "serveurs.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  app.setOrganizationName("Diredazo");
  app.setApplicationName("nyrotray");
  // Stays alive hidden in the notification area.
  app.setQuitOnLastWindowClosed(false);
  const QString programme = QFileInfo(QCoreApplication::applicationFilePath()).absoluteFilePath();
  const std::string rep = QFileInfo(programme).absolutePath().toLocal8Bit().toStdString();
  PilotageServices p;
  p.rep_programmes = rep;
  p.rep_execution = rep_execution(rep);
  p.attente_max_s = 60;
  nyrotray::Serveurs serveurs(p);
  nyrotray::Panneau panneau(serveurs, programme);
  panneau.demarre();
  return app.exec();
}
