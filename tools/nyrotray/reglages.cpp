// Settings, autostart entry and the service list file.
#include "reglages.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>

namespace nyrotray {

namespace {

// Reads prefixe1 to prefixeN, with N taken from "nb" and capped at max. A missing "nb" counts as 0
// and gives an empty list. Empty values are skipped, so the result can be shorter than "nb".
QStringList lit_liste(QSettings& s, const QString& section, const QString& prefixe, int max) {
  QStringList l;
  s.beginGroup(section);
  const int n = std::min(s.value("nb", 0).toInt(), max);
  for (int i = 1; i <= n; ++i) {
    const QString v = s.value(prefixe + QString::number(i)).toString();
    if (!v.isEmpty()) l << v;
  }
  s.endGroup();
  return l;
}

void ecrit_liste(QSettings& s, const QString& section, const QString& prefixe, const QStringList& l) {
  // Clears the old section first: going from three servers to one would otherwise leave Srv2 and
  // Srv3 behind in the file.
  s.remove(section);
  s.beginGroup(section);
  s.setValue("nb", static_cast<int>(l.size()));
  for (int i = 0; i < l.size(); ++i) s.setValue(prefixe + QString::number(i + 1), l[i]);
  s.endGroup();
}

// A path as one argument of a desktop entry's Exec line.
QString argument_exec(const QString& chemin) {
  QString r = chemin;
  // The backslash must come first, or the backslashes added for the other characters would be
  // doubled in turn. With this order a$b becomes a\$b.
  for (const char* c : {"\\", "\"", "`", "$"}) r.replace(QString(c), QString("\\") + c);
  return "\"" + r + "\"";
}

}  // namespace

Reglages lit_reglages() {
  QSettings s(QSettings::IniFormat, QSettings::UserScope, "Diredazo", "nyrotray");
  Reglages r;
  s.beginGroup("Settings");
  // Only the value 1 turns the option on; text that is not a number reads as 0, so off.
  r.demarrage = s.value("Startup", 0).toInt() == 1;
  r.reduire = s.value("Minimize", 0).toInt() == 1;
  r.cache_ms = s.value("Hided", 30000).toInt();
  r.affiche_ms = s.value("Shown", 10000).toInt();
  s.endGroup();
  // A period of 0 or less would refresh without pause.
  if (r.cache_ms <= 0) r.cache_ms = 30000;
  if (r.affiche_ms <= 0) r.affiche_ms = 10000;
  r.serveurs = lit_liste(s, "Servers", "Srv", kServeursMax);
  r.services = lit_liste(s, "Services", "Svc", 100000);
  return r;
}

QString chemin_demarrage() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/autostart/nyrotray.desktop";
}

bool sauve_reglages(const Reglages& r, const QString& programme) {
  QSettings s(QSettings::IniFormat, QSettings::UserScope, "Diredazo", "nyrotray");
  s.beginGroup("Settings");
  s.setValue("Startup", r.demarrage ? 1 : 0);
  s.setValue("Minimize", r.reduire ? 1 : 0);
  s.setValue("Hided", r.cache_ms);
  s.setValue("Shown", r.affiche_ms);
  s.endGroup();
  // Cut to the limit lit_reglages applies, so what is saved reads back whole.
  ecrit_liste(s, "Servers", "Srv", r.serveurs.mid(0, kServeursMax));
  ecrit_liste(s, "Services", "Svc", r.services);
  // Forces the write now, so that status() can report a failure to reach the file.
  s.sync();
  bool ok = s.status() == QSettings::NoError;
  const QString entree = chemin_demarrage();
  if (r.demarrage) {
    QDir().mkpath(QFileInfo(entree).absolutePath());
    // QSaveFile writes to a temporary file and replaces the entry at commit(), so a failed write
    // leaves the former entry intact.
    QSaveFile f(entree);
    if (f.open(QIODevice::WriteOnly)) {
      f.write(QString("[Desktop Entry]\nType=Application\nName=nyrotray\nExec=" + argument_exec(programme) + "\n")
                  .toUtf8());
      // commit() stands before ok so that it still runs when saving the settings has already
      // failed.
      ok = f.commit() && ok;
    } else {
      ok = false;
    }
  } else if (QFile::exists(entree)) {
    ok = QFile::remove(entree) && ok;
  }
  return ok;
}

QStringList lit_liste_services(const QString& fichier) {
  QStringList l;
  QFile f(fichier);
  // A file that cannot be opened gives the same empty list as an empty one.
  if (!f.open(QIODevice::ReadOnly)) return l;
  while (!f.atEnd()) {
    QByteArray ligne = f.readLine();
    ligne.replace("\r", "").replace("\n", "");
    if (!ligne.isEmpty()) l << QString::fromLatin1(ligne);
  }
  return l;
}

}  // namespace nyrotray
