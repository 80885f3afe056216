// nyrotray's settings (QSettings of the organisation "Diredazo", sections
// Settings, Servers and Services), its log-on start entry (an XDG autostart
// file) and the file of service names offered by the configuration.
#pragma once

#include <QString>
#include <QStringList>

namespace nyrotray {

// At most this many servers are kept.
inline constexpr int kServeursMax = 256;

struct Reglages {
  bool demarrage = false;   // Startup: start when the user logs on
  bool reduire = false;     // Minimize: start hidden in the notification area
  int cache_ms = 30000;     // Hided: refresh period while hidden or minimised
  int affiche_ms = 10000;   // Shown: refresh period while shown
  QStringList serveurs;     // Servers
  QStringList services;     // Services: name parts, common to every server
};

Reglages lit_reglages();
// Saves every setting and writes or removes the autostart entry of the
// program. False when the settings could not be written.
bool sauve_reglages(const Reglages& r, const QString& programme);

// The autostart entry: $XDG_CONFIG_HOME/autostart/nyrotray.desktop
// (~/.config when not set).
QString chemin_demarrage();

// One name per line of the file, CR and LF removed, empty lines skipped.
QStringList lit_liste_services(const QString& fichier);

}  // namespace nyrotray
