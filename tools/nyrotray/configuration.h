// The configuration dialog: the watched servers (typed in: there is no
// network enumeration), the service names offered by services.lst, the two
// refresh periods in seconds and the two start options.
#pragma once

#include <QDialog>

#include "reglages.h"

class QCheckBox;
class QLineEdit;
class QListWidget;
class QSpinBox;

namespace nyrotray {

class Configuration : public QDialog {
  Q_OBJECT

 public:
  Configuration(const Reglages& actuels, const QString& liste_services, QWidget* parent = nullptr);
  // The settings as ticked and typed (valid after OK).
  Reglages resultat() const;

  QListWidget* serveurs() const { return serveurs_; }
  QListWidget* services() const { return services_; }
  QLineEdit* nouveau_serveur() const { return nouveau_; }
  QSpinBox* affiche() const { return affiche_; }
  QSpinBox* cache() const { return cache_; }
  QCheckBox* demarrage() const { return demarrage_; }
  QCheckBox* reduire() const { return reduire_; }
  void ajoute_serveur();

 signals:
  void a_propos();

 private:
  Reglages base_;
  QListWidget* serveurs_;
  QListWidget* services_;
  QLineEdit* nouveau_;
  QSpinBox* affiche_;
  QSpinBox* cache_;
  QCheckBox* demarrage_;
  QCheckBox* reduire_;
};

}  // namespace nyrotray
