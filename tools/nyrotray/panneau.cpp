// The control panel, its notification icon and menu, and the about box.
#include "panneau.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cctype>

#include "configuration.h"

namespace nyrotray {

// Shows the watched services in a tree and lets a double click switch one, from a window that can
// give way to a notification icon. reconstruit is the centre: it asks serveurs_ for each
// configured server's services, rebuilds the tree from nothing and sets the alert icon. The timer,
// the Actualiser button, a confirmed configuration and a successful switch all lead to it.
// relance_minuterie picks the refresh period from the window's visibility, so the window events
// call it. The constructor reads the settings; demarre then shows or hides the window and starts
// the timer.
QString texte(const char* latin1) { return QString::fromLatin1(latin1); }

namespace {

// Latin-1 bytes, to be passed through texte: QString's own conversion from char* expects UTF-8.
const char* const kTitre = "Panneau de contr\xf4le Diredazo";

// A square of one colour: the state shows at a glance (and in screenshots).
QIcon carre(QColor c) {
  QPixmap p(16, 16);
  p.fill(c);
  return QIcon(p);
}

QIcon disque(QColor c) {
  QPixmap p(32, 32);
  // A new pixmap has undefined content, so the corners around the disc must be cleared first.
  p.fill(Qt::transparent);
  QPainter g(&p);
  g.setRenderHint(QPainter::Antialiasing);
  g.setBrush(c);
  g.setPen(Qt::NoPen);
  g.drawEllipse(2, 2, 28, 28);
  return QIcon(p);
}

// The lambda takes an unsigned char because toupper is undefined for negative values, which
// accented Latin-1 letters are where char is signed.
std::string majuscules(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// The inverse of fromLatin1, so a service name read back from the tree reaches bascule with the
// bytes that liste gave.
std::string latin1(const QString& s) { return s.toLatin1().toStdString(); }

}  // namespace

Panneau::Panneau(Serveurs& serveurs, const QString& programme, QWidget* parent)
    : QDialog(parent), serveurs_(serveurs), programme_(programme) {
  setWindowTitle(texte(kTitre));
  setWindowFlags(windowFlags() | Qt::WindowMinimizeButtonHint);
  // Indexed by the Image values, which the tree items also store.
  images_[IMG_SERVEUR] = carre(QColor(0, 0, 200));
  images_[IMG_ABSENT] = carre(QColor(128, 128, 128));
  images_[IMG_ARRETE] = carre(QColor(220, 0, 0));
  images_[IMG_EN_MARCHE] = carre(QColor(0, 170, 0));
  icone_normale_ = disque(QColor(0, 170, 0));
  icone_alerte_ = disque(QColor(220, 0, 0));

  auto* l = new QVBoxLayout(this);
  l->addWidget(new QLabel(texte("Double-clic pour changer l'\xe9tat d'un service"), this));
  arbre_ = new QTreeWidget(this);
  arbre_->setHeaderHidden(true);
  arbre_->setColumnCount(1);
  l->addWidget(arbre_);
  auto* boutons = new QHBoxLayout;
  auto* parametres = new QPushButton(texte("&Param\xe8tres..."), this);
  auto* actualiser = new QPushButton(texte("&Actualiser"), this);
  parametres->setAutoDefault(false);
  actualiser->setAutoDefault(false);
  boutons->addWidget(parametres);
  boutons->addWidget(actualiser);
  l->addLayout(boutons);
  resize(360, 420);

  minuterie_ = new QTimer(this);
  connect(minuterie_, &QTimer::timeout, this, &Panneau::reconstruit);
  connect(parametres, &QPushButton::clicked, this, [this] { configure(); });
  // Restarting the timer counts a full period from this manual refresh, and sets it going again if
  // a failed switch had stopped it.
  connect(actualiser, &QPushButton::clicked, this, [this] {
    reconstruit();
    relance_minuterie();
  });
  connect(arbre_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* it, int) { change_service(it); });

  menu_ = new QMenu(this);
  menu_->addAction(texte("&Afficher"), this, &Panneau::affiche);
  menu_->addSeparator();
  menu_->addAction(texte("&Param\xe8tres..."), this, [this] { configure(); });
  menu_->addAction(texte("A propos..."), this, &Panneau::a_propos);
  menu_->addSeparator();
  menu_->addAction(texte("&Quitter"), this, [this] {
    if (confirme_fermeture()) {
      // Set before close() so that closeEvent does not ask the same question a second time.
      quitte_ = true;
      close();
      QApplication::quit();
    }
  });
  icone_ = new QSystemTrayIcon(icone_normale_, this);
  icone_->setContextMenu(menu_);
  icone_->setToolTip(texte(kTitre));
  connect(icone_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
    if (r == QSystemTrayIcon::DoubleClick) affiche();
  });

  // Default boxes, held in members so that they can be replaced from outside.
  message = [this](const QString& t) { QMessageBox::critical(this, windowTitle(), t); };
  question = [this](const QString& t) {
    return QMessageBox::question(this, windowTitle(), t, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
  };

  reglages_ = lit_reglages();
  // Needs the tree, the images and icone_ built above, as well as the settings.
  reconstruit();
}

Panneau::~Panneau() { icone_->hide(); }

void Panneau::demarre() {
  // Hidden only where a notification area can give it back.
  if (reglages_.reduire && QSystemTrayIcon::isSystemTrayAvailable()) {
    vers_notification();
  } else if (reglages_.reduire) {
    showMinimized();
  } else {
    show();
  }
  // Also covers a start straight into the notification area, where no window is shown.
  relance_minuterie();
}

void Panneau::reconstruit() {
  // This deletes the items, so a QTreeWidgetItem pointer kept from before a rebuild is no longer
  // valid.
  arbre_->clear();
  int problemes = 0;
  for (const QString& serveur : reglages_.serveurs) {
    auto* noeud = new QTreeWidgetItem(arbre_, QStringList(serveur));
    noeud->setIcon(0, images_[IMG_SERVEUR]);
    // The image number is stored with the row so that change_service can tell its kind and state
    // without reading the icon.
    noeud->setData(0, Qt::UserRole, IMG_SERVEUR);
    std::vector<ServiceVu> services;
    // A server out of reach has no services: every part shows as missing.
    serveurs_.liste(latin1(serveur), services);
    for (const QString& partie : reglages_.services) {
      // A part matches anywhere in the name, whatever the case: "sql" finds "MySQL80". One part
      // can therefore give several rows.
      const std::string cherche = majuscules(latin1(partie));
      int resultat = 0;
      int image = IMG_ABSENT;
      for (const ServiceVu& s : services) {
        if (majuscules(s.nom).find(cherche) == std::string::npos) continue;
        if (s.etat == SERVICE_EN_MARCHE) {
          image = IMG_EN_MARCHE;
          resultat = 2;
        } else if (s.etat == SERVICE_ARRETE) {
          image = IMG_ARRETE;
          resultat = 1;
        }
        auto* it = new QTreeWidgetItem(noeud, QStringList(QString::fromLatin1(s.nom.c_str())));
        it->setIcon(0, images_[image]);
        it->setData(0, Qt::UserRole, image);
      }
      // A part without a match still gets a row, under its configured name, and counts as a
      // problem like a stopped service.
      if (resultat == 0) {
        auto* it = new QTreeWidgetItem(noeud, QStringList(partie));
        it->setIcon(0, images_[IMG_ABSENT]);
        it->setData(0, Qt::UserRole, IMG_ABSENT);
        ++problemes;
      } else if (resultat == 1) {
        ++problemes;
      }
    }
    noeud->setExpanded(true);
  }
  // The count covers all servers, but one problem is enough to raise the alert.
  alerte_ = problemes > 0;
  const QIcon& i = alerte_ ? icone_alerte_ : icone_normale_;
  icone_->setIcon(i);
  icone_->setToolTip(alerte_ ? texte(kTitre) + " :\n" + texte("Des services sont arr\xeat\xe9s") : texte(kTitre));
  setWindowIcon(i);
}

void Panneau::change_service(QTreeWidgetItem* item) {
  if (!item) return;
  const int image = item->data(0, Qt::UserRole).toInt();
  if (image == IMG_ABSENT) {
    message(texte("Le service n'est pas install\xe9, ou ne porte pas ce nom."));
    return;
  }
  // Server rows end here: their image is IMG_SERVEUR and they have no parent. The parent's text is
  // needed below as the server name.
  if ((image != IMG_ARRETE && image != IMG_EN_MARCHE) || !item->parent()) return;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  const int rc = serveurs_.bascule(latin1(item->parent()->text(0)), latin1(item->text(0)));
  // Restored before the boxes below, which would otherwise show the wait cursor.
  QApplication::restoreOverrideCursor();
  if (rc != 0) {
    // No refresh until the user asks again: the same error would come back
    // at each tick.
    minuterie_->stop();
    message(rc == -1 ? texte("Impossible d'acc\xe9" "der \xe0 la gestion des services.")
                     : texte("Impossible de modifier l'\xe9tat du service."));
    return;
  }
  reconstruit();
}

// The dialog works on its own copy, so Annuler leaves reglages_ as it was. After OK the new
// settings take effect before they are saved: a failed save shows a message, but they stay in use
// for this run and the result is still true.
bool Panneau::configure() {
  Configuration c(reglages_, QFileInfo(programme_).absolutePath() + "/services.lst", this);
  connect(&c, &Configuration::a_propos, this, &Panneau::a_propos);
  // Called here because exec does not return until the dialog closes.
  if (avant_configuration) avant_configuration(c);
  if (c.exec() != QDialog::Accepted) return false;
  reglages_ = c.resultat();
  relance_minuterie();
  reconstruit();
  if (!sauve_reglages(reglages_, programme_)) message(texte("Les param\xe8tres n'ont pas pu \xea" "tre enregistr\xe9s."));
  return true;
}

// Starting a running QTimer restarts it with the new period. A minimised window counts as reduced
// even though isVisible() is still true for it.
void Panneau::relance_minuterie() {
  const bool visible = isVisible() && !isMinimized();
  minuterie_->start(visible ? reglages_.affiche_ms : reglages_.cache_ms);
}

void Panneau::vers_notification() {
  // The icon comes first, so that there is a way back before the window goes.
  icone_->show();
  hide();
}

void Panneau::affiche() {
  // The window and the icon take turns: the icon leaves when the window returns. showNormal also
  // undoes a minimised state, which show would keep.
  icone_->hide();
  showNormal();
  raise();
  activateWindow();
}

void Panneau::a_propos() {
  QMessageBox b(this);
  b.setWindowTitle(texte("A propos du panneau de contr\xf4le Diredazo"));
  b.setIconPixmap(icone_normale_.pixmap(32, 32));
  b.setText(texte("DaruTray version 1.0"));
  b.setStandardButtons(QMessageBox::Ok);
  b.exec();
}

bool Panneau::confirme_fermeture() { return question(texte("Vous allez fermer le panneau de contr\xf4le !")); }

void Panneau::changeEvent(QEvent* e) {
  QDialog::changeEvent(e);
  if (e->type() != QEvent::WindowStateChange) return;
  if (isMinimized() && QSystemTrayIcon::isSystemTrayAvailable()) {
    // Put off to the next turn of the event loop, so that the window is not hidden while its state
    // change is still being handled.
    QTimer::singleShot(0, this, &Panneau::vers_notification);
  }
  relance_minuterie();
}

void Panneau::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  relance_minuterie();
}

void Panneau::hideEvent(QHideEvent* e) {
  QDialog::hideEvent(e);
  relance_minuterie();
}

void Panneau::closeEvent(QCloseEvent* e) {
  if (quitte_ || confirme_fermeture()) {
    // Remembered so that a further close event during shutdown does not ask again. quit() is
    // called explicitly because main turns off quitting on the last closed window.
    quitte_ = true;
    e->accept();
    QApplication::quit();
  } else {
    e->ignore();
  }
}

// Escape reaches reject, which in QDialog would hide the window without a question; close() sends
// it through closeEvent. That handler must not call QDialog's own, which calls reject and would
// lead back here.
void Panneau::reject() { close(); }
void Panneau::accept() { close(); }

}  // namespace nyrotray
