// The tray panel under Xvfb, against the real services of the demo (the
// orchestrator running, the directory watcher stopped) on this machine and
// a recording systemctl for the other servers: the tree and the screen
// show each state, and a double click starts the stopped service.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QSpinBox>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "configuration.h"
#include "demo_env.h"
#include "panneau.h"
#include "pilotage.h"
#include "reglages.h"
#include "serveurs.h"
#include "testsupport.h"

extern char** environ;

// Qt, fontconfig and the X libraries keep caches for the life of the
// process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig\nleak:libQt5\nleak:libX11\nleak:libxcb\nleak:libglib\nleak:libdbus\n";
}

namespace fs = std::filesystem;
using namespace nyrotray;

namespace {

// An X server of its own (Xvfb picks a free display and tells it on a
// pipe), and the Qt application on it, once per test program.
class Ecran {
 public:
  Ecran() {
    int tube[2];
    if (pipe(tube) != 0) return;
    const std::string fd = std::to_string(tube[1]);
    const char* argv[] = {XVFB, "-displayfd", fd.c_str(), "-screen", "0", "800x600x24", "-nolisten", "tcp", nullptr};
    posix_spawn_file_actions_t a;
    posix_spawn_file_actions_init(&a);
    posix_spawn_file_actions_addclose(&a, tube[0]);
    posix_spawn_file_actions_addopen(&a, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, XVFB, &a, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&a);
    close(tube[1]);
    std::string n;
    char c;
    while (read(tube[0], &c, 1) == 1 && c != '\n') n += c;
    close(tube[0]);
    if (n.empty()) return;
    display_ = ":" + n;
    setenv("DISPLAY", display_.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    // The panel draws no OpenGL: without this Qt loads Mesa's driver and
    // unloads it at exit, and its caches then read as leaks of a module
    // LeakSanitizer can no longer name (so no suppression matches them).
    setenv("QT_XCB_GL_INTEGRATION", "none", 1);
    setenv("XDG_CONFIG_HOME", (config_.path()).c_str(), 1);
    fs::create_directories(config_.path() / "run");
    fs::permissions(config_.path() / "run", fs::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", (config_.path() / "run").c_str(), 1);
    static int argc = 1;
    static char nom[] = "nyrotray_test";
    static char* argv_qt[] = {nom, nullptr};
    app_ = new QApplication(argc, argv_qt);
  }
  ~Ecran() {
    delete app_;
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return app_ != nullptr; }
  const std::string& display() const { return display_; }
  fs::path config() const { return config_.path(); }
  // The whole screen taken by ImageMagick's import.
  QImage capture(const std::string& nom) {
    QApplication::processEvents();
    QTest::qWait(50);
    const std::string f = (config_.path() / nom).string();
    if (hubtest::run(std::string(IMPORT_IM) + " -display " + display_ + " -window root '" + f + "' 2>/dev/null") != 0)
      return QImage();
    return QImage(QString::fromStdString(f));
  }

 private:
  hubtest::TempDir config_{"nyrotray"};
  pid_t pid_ = 0;
  std::string display_;
  QApplication* app_ = nullptr;
};

Ecran& ecran() {
  static Ecran e;
  return e;
}

// Pixels of the item's row (its image side) close to the colour.
int pixels(const QImage& img, QTreeWidget* arbre, QTreeWidgetItem* it, QColor c) {
  const QRect r = arbre->visualItemRect(it);
  const QPoint g = arbre->viewport()->mapToGlobal(r.topLeft());
  int n = 0;
  for (int y = g.y(); y < g.y() + r.height(); ++y)
    for (int x = g.x(); x < g.x() + 60; ++x) {
      if (!img.valid(x, y)) continue;
      const QColor p = img.pixelColor(x, y);
      if (std::abs(p.red() - c.red()) < 16 && std::abs(p.green() - c.green()) < 16 && std::abs(p.blue() - c.blue()) < 16)
        ++n;
    }
  return n;
}

const QColor kRouge(220, 0, 0), kVert(0, 170, 0);

// "server[service:image ...] ..." of the whole tree.
std::string etat_arbre(QTreeWidget* a) {
  std::string s;
  for (int i = 0; i < a->topLevelItemCount(); ++i) {
    QTreeWidgetItem* n = a->topLevelItem(i);
    s += n->text(0).toStdString() + "[";
    for (int j = 0; j < n->childCount(); ++j)
      s += (j ? " " : "") + n->child(j)->text(0).toStdString() + ":" +
           std::to_string(n->child(j)->data(0, Qt::UserRole).toInt());
    s += "] ";
  }
  return s;
}

QTreeWidgetItem* item(QTreeWidget* a, const QString& serveur, const QString& service) {
  for (int i = 0; i < a->topLevelItemCount(); ++i) {
    QTreeWidgetItem* n = a->topLevelItem(i);
    if (n->text(0) != serveur) continue;
    if (service.isEmpty()) return n;
    for (int j = 0; j < n->childCount(); ++j)
      if (n->child(j)->text(0) == service) return n->child(j);
  }
  return nullptr;
}

void double_clic(QTreeWidget* a, QTreeWidgetItem* it) {
  ASSERT_NE(it, nullptr);
  a->scrollToItem(it);
  const QPoint centre = a->visualItemRect(it).center();
  // The press that starts a double click, then the double click.
  QTest::mousePress(a->viewport(), Qt::LeftButton, Qt::NoModifier, centre);
  QTest::mouseRelease(a->viewport(), Qt::LeftButton, Qt::NoModifier, centre);
  QTest::mouseDClick(a->viewport(), Qt::LeftButton, Qt::NoModifier, centre);
}

// A systemctl that records its calls and answers for two servers: "distant"
// (hubdist-a running, hubdist-b stopped until started) and "flou" (lists a
// service, then cannot be asked its state); any other host is out of reach.
struct SystemctlEnregistreur {
  hubtest::TempDir dir{"systemctl"};
  std::string appels = (dir.path() / "appels").string();
  SystemctlEnregistreur() {
    const std::string script = (dir.path() / "systemctl").string();
    const std::string etat = (dir.path() / "etat").string();
    hubtest::write_file(script,
                        "#!/bin/sh\necho \"$@\" >> " + appels + "\n"
                        "case \"$2:$3\" in\n"
                        "  distant:list-units) printf 'hubdist-a.service loaded active running A\\n"
                        "hubdist-b.service loaded %s dead B\\n' \"$(cat " + etat + " 2>/dev/null || echo inactive)\" ;;\n"
                        "  flou:list-units) printf 'hubdist-z.service loaded inactive dead Z\\n' ;;\n"
                        "  distant:list-unit-files) ;;\n"
                        "  distant:is-active) [ \"$4\" = hubdist-a.service ] && echo active && exit 0;"
                        " cat " + etat + " 2>/dev/null || { echo inactive; exit 3; } ;;\n"
                        "  distant:start) echo active > " + etat + " ;;\n"
                        "  distant:stop) echo inactive > " + etat + " ;;\n"
                        "  *) exit 1 ;;\n"
                        "esac\n");
    chmod(script.c_str(), 0755);
    setenv(PILOTAGE_ENV_SYSTEMCTL, script.c_str(), 1);
  }
  ~SystemctlEnregistreur() { unsetenv(PILOTAGE_ENV_SYSTEMCTL); }
  std::string lus() const { return hubtest::read_file(appels); }
};

class Tray : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ecran().ok()) << "Xvfb did not start";
    fs::remove_all(ecran().config() / "Diredazo");
    fs::remove_all(ecran().config() / "autostart");
  }
};

TEST_F(Tray, MontreLesEtatsEtDemarreUnServiceArreteParDoubleClic) {
  e2e::DemoFlux demo;
  ASSERT_GE(demo.start_and_wait("vuvido", 3), 1) << demo.log_tails();
  SystemctlEnregistreur systemctl;
  hubtest::TempDir unites("unites");
  setenv(PILOTAGE_ENV_REP_UNITES, unites.str().c_str(), 1);
  const fs::path prog = demo.root() / "prog";
  PilotageServices p;
  p.rep_programmes = prog.string();
  p.rep_execution = prog.string();
  p.attente_max_s = 60;
  // The orchestrator records its start in the database before its run
  // record says it runs: until then the panel shows it pending.
  ASSERT_EQ(attend_fin_attente(p, "vuvido"), SERVICE_EN_MARCHE) << demo.log_tails();
  Reglages r;
  r.serveurs = QStringList{"localhost", "distant", "injoignable", "flou"};
  r.services = QStringList{"vuvido", "DOZE", "hubdist", "absent"};
  ASSERT_TRUE(sauve_reglages(r, QString::fromStdString((prog / "nyrotray").string())));

  Serveurs serveurs(p);
  Panneau w(serveurs, QString::fromStdString((prog / "nyrotray").string()));
  QStringList messages;
  w.message = [&](const QString& t) { messages << t; };
  w.question = [](const QString&) { return true; };
  w.demarre();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  QTreeWidget* a = w.arbre();
  EXPECT_EQ(etat_arbre(a),
            "localhost[vuvido:3 dozedevav:2 hubdist:1 absent:1] "
            "distant[vuvido:1 DOZE:1 hubdist-a:3 hubdist-b:2 absent:1] "
            "injoignable[vuvido:1 DOZE:1 hubdist:1 absent:1] "
            "flou[vuvido:1 DOZE:1 hubdist-z:2 absent:1] ");
  EXPECT_TRUE(w.alerte());
  EXPECT_EQ(w.icone_notification()->toolTip(),
            texte("Panneau de contr\xf4le Diredazo :\nDes services sont arr\xeat\xe9s"));

  // On the screen: the running service's image is green, the stopped one's
  // red.
  QImage avant = ecran().capture("avant.png");
  ASSERT_FALSE(avant.isNull());
  EXPECT_GT(pixels(avant, a, item(a, "localhost", "vuvido"), kVert), 100);
  EXPECT_EQ(pixels(avant, a, item(a, "localhost", "vuvido"), kRouge), 0);
  EXPECT_GT(pixels(avant, a, item(a, "localhost", "dozedevav"), kRouge), 100);
  EXPECT_EQ(pixels(avant, a, item(a, "localhost", "dozedevav"), kVert), 0);

  // A double click starts the stopped directory watcher: the real service
  // runs and records its start.
  double_clic(a, item(a, "localhost", "dozedevav"));
  EXPECT_EQ(etat_service(p, "dozedevav"), SERVICE_EN_MARCHE);
  EXPECT_TRUE(e2e::DemoFlux::wait_for(
      [&] { return demo.n("SELECT COUNT(*) FROM PROCESSUS WHERE PRO_NOM='dozedevav' AND PRO_DATE_START IS NOT NULL") == 1; },
      std::chrono::seconds(30)))
      << demo.log_tails();
  EXPECT_EQ(item(a, "localhost", "dozedevav")->data(0, Qt::UserRole).toInt(), IMG_EN_MARCHE);
  QImage apres = ecran().capture("apres.png");
  EXPECT_GT(pixels(apres, a, item(a, "localhost", "dozedevav"), kVert), 100);
  EXPECT_EQ(pixels(apres, a, item(a, "localhost", "dozedevav"), kRouge), 0);

  // Another machine's service through systemctl -H.
  double_clic(a, item(a, "distant", "hubdist-b"));
  EXPECT_NE(systemctl.lus().find("-H distant start --no-block hubdist-b.service"), std::string::npos)
      << systemctl.lus();
  EXPECT_EQ(item(a, "distant", "hubdist-b")->data(0, Qt::UserRole).toInt(), IMG_EN_MARCHE);
  EXPECT_TRUE(messages.isEmpty()) << messages.join("|").toStdString();

  // A server node does nothing; a missing service and a server that cannot
  // be asked say so, and the refresh stops.
  const std::string appels = systemctl.lus();
  double_clic(a, item(a, "localhost", ""));
  EXPECT_EQ(systemctl.lus(), appels);
  EXPECT_TRUE(messages.isEmpty());
  double_clic(a, item(a, "localhost", "absent"));
  ASSERT_TRUE(w.minuterie()->isActive());
  double_clic(a, item(a, "flou", "hubdist-z"));
  EXPECT_FALSE(w.minuterie()->isActive());
  EXPECT_EQ(messages, QStringList({texte("Le service n'est pas install\xe9, ou ne porte pas ce nom."),
                                   texte("Impossible d'acc\xe9" "der \xe0 la gestion des services.")}));

  // The running directory watcher stopped by a double click.
  double_clic(a, item(a, "localhost", "dozedevav"));
  EXPECT_EQ(etat_service(p, "dozedevav"), SERVICE_ARRETE);
  EXPECT_EQ(item(a, "localhost", "dozedevav")->data(0, Qt::UserRole).toInt(), IMG_ARRETE);
  if (etat_service(p, "dozedevav") == SERVICE_EN_MARCHE) {
    arrete_service(p, "dozedevav");
    attend_fin_attente(p, "dozedevav");
  }
  w.hide();
  unsetenv(PILOTAGE_ENV_REP_UNITES);
}

// Settings: the periods by default, the configuration dialog saving what
// was ticked and typed, the autostart entry, the service list file.
TEST_F(Tray, ReglagesEtConfiguration) {
  hubtest::TempDir prog("nyrotray-prog");
  hubtest::write_file(prog / "services.lst", "vuvido\r\nzivuze-1\r\ndozedevav\n");
  EXPECT_EQ(lit_liste_services(QString::fromStdString((prog / "services.lst").string())),
            QStringList({"vuvido", "zivuze-1", "dozedevav"}));

  // No machine is reached: srv1 is out of reach.
  setenv(PILOTAGE_ENV_SYSTEMCTL, "false", 1);
  PilotageServices p;
  p.rep_programmes = prog.str();
  p.rep_execution = prog.str();
  Serveurs serveurs(p);
  const QString programme = QString::fromStdString((prog / "nyrotray").string());
  Panneau w(serveurs, programme);
  w.question = [](const QString&) { return true; };
  EXPECT_EQ(w.reglages().affiche_ms, 10000);
  EXPECT_EQ(w.reglages().cache_ms, 30000);
  w.demarre();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  EXPECT_EQ(w.minuterie()->interval(), 10000);
  w.hide();
  EXPECT_EQ(w.minuterie()->interval(), 30000);

  // The dialog: a server typed in, "DOZE" ticks dozedevav by its prefix, the
  // periods and the log-on start.
  w.avant_configuration = [](QDialog& d) {
    auto& c = static_cast<Configuration&>(d);
    c.nouveau_serveur()->setText("srv1");
    c.ajoute_serveur();
    c.nouveau_serveur()->setText("localhost");
    c.ajoute_serveur();
    for (int i = 0; i < c.services()->count(); ++i)
      if (c.services()->item(i)->text() == "vuvido") c.services()->item(i)->setCheckState(Qt::Checked);
    c.affiche()->setValue(5);
    c.cache()->setValue(60);
    c.demarrage()->setChecked(true);
    QTimer::singleShot(0, &c, &QDialog::accept);
  };
  ASSERT_TRUE(w.configure());
  EXPECT_EQ(w.reglages().serveurs, QStringList({"srv1", "localhost"}));
  EXPECT_EQ(w.reglages().services, QStringList({"vuvido"}));
  const std::string ini = hubtest::read_file(ecran().config() / "Diredazo" / "nyrotray.ini");
  for (const char* l : {"Shown=5000", "Hided=60000", "Startup=1", "Minimize=0", "nb=2", "Srv1=srv1", "Srv2=localhost",
                        "Svc1=vuvido"})
    EXPECT_NE(ini.find(l), std::string::npos) << l << "\n" << ini;
  const std::string entree = hubtest::read_file(chemin_demarrage().toStdString());
  EXPECT_NE(entree.find("Exec=\"" + programme.toStdString() + "\"\n"), std::string::npos) << entree;
  // Hidden: the hidden period.
  EXPECT_EQ(w.minuterie()->interval(), 60000);

  // Read back by a new panel; log-on start turned off removes the entry.
  Reglages r = lit_reglages();
  EXPECT_EQ(r.affiche_ms, 5000);
  r.demarrage = false;
  ASSERT_TRUE(sauve_reglages(r, programme));
  EXPECT_FALSE(fs::exists(chemin_demarrage().toStdString()));
  unsetenv(PILOTAGE_ENV_SYSTEMCTL);
}

}  // namespace
