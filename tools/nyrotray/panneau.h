// The control panel: a tree of the watched servers with the services whose
// names contain the configured parts, each with the image of its state; it
// refreshes on a timer, hides in the notification area when minimised and
// shows an alert icon while a watched service is stopped or missing. A
// double click stops a running service or starts a stopped one.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QString>

#include <functional>

#include "reglages.h"
#include "serveurs.h"

class QMenu;
class QSystemTrayIcon;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;

namespace nyrotray {

// Tree images.
enum Image { IMG_SERVEUR = 0, IMG_ABSENT = 1, IMG_ARRETE = 2, IMG_EN_MARCHE = 3 };

QString texte(const char* latin1);

class Panneau : public QDialog {
  Q_OBJECT

 public:
  // rep_programme: where services.lst is and what the autostart entry runs.
  Panneau(Serveurs& serveurs, const QString& programme, QWidget* parent = nullptr);
  ~Panneau() override;

  // Shown, or hidden in the notification area when the settings say so.
  void demarre();
  void reconstruit();
  // Runs the configuration; true when it was confirmed.
  bool configure();
  void change_service(QTreeWidgetItem* item);

  QTreeWidget* arbre() const { return arbre_; }
  QTimer* minuterie() const { return minuterie_; }
  QSystemTrayIcon* icone_notification() const { return icone_; }
  bool alerte() const { return alerte_; }
  const Reglages& reglages() const { return reglages_; }

  // Error boxes and the closing question (replaced by the tests).
  std::function<void(const QString&)> message;
  std::function<bool(const QString&)> question;
  // The configuration dialog once built, before it runs (tests).
  std::function<void(QDialog&)> avant_configuration;

 protected:
  void changeEvent(QEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void hideEvent(QHideEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void reject() override;
  void accept() override;

 private:
  void relance_minuterie();
  void vers_notification();
  void affiche();
  void a_propos();
  bool confirme_fermeture();

  Serveurs& serveurs_;
  QString programme_;
  Reglages reglages_;
  QTreeWidget* arbre_;
  QTimer* minuterie_;
  QSystemTrayIcon* icone_;
  QMenu* menu_;
  QIcon images_[4];
  QIcon icone_normale_, icone_alerte_;
  bool alerte_ = false;
  bool quitte_ = false;
};

}  // namespace nyrotray
