// The configuration dialog.
#include "configuration.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "panneau.h"

namespace nyrotray {

namespace {

// Builds the settings dialog from a Reglages value and turns its widgets back into one. The
// constructor fills two lists of tickable entries: the servers come ticked from the settings,
// while the services come unticked from the file and are then ticked by name. ajoute_serveur adds
// to the first list while the dialog is open. resultat reads the ticks, so an entry left unticked
// is dropped. Nothing is saved here: the caller takes the result after OK.
QListWidgetItem* entree(QListWidget* l, const QString& t, bool coche) {
  auto* i = new QListWidgetItem(t, l);
  i->setFlags(i->flags() | Qt::ItemIsUserCheckable);
  i->setCheckState(coche ? Qt::Checked : Qt::Unchecked);
  return i;
}

// Ticks the first entry that starts with the name (case ignored, as a list
// box's prefix search); false when none does.
bool coche_prefixe(QListWidget* l, const QString& nom) {
  for (int i = 0; i < l->count(); ++i)
    if (l->item(i)->text().startsWith(nom, Qt::CaseInsensitive)) {
      l->item(i)->setCheckState(Qt::Checked);
      return true;
    }
  return false;
}

// Ticked entries in list order. With avant_deux_points the text is cut at the first " : ", so
// "srv1 : accueil" gives "srv1"; both spaces are needed, and "srv1:2" stays whole.
QStringList coches(const QListWidget* l, bool avant_deux_points) {
  QStringList r;
  for (int i = 0; i < l->count(); ++i) {
    if (l->item(i)->checkState() != Qt::Checked) continue;
    QString t = l->item(i)->text();
    if (avant_deux_points && t.contains(" : ")) t = t.left(t.indexOf(" : "));
    r << t;
  }
  return r;
}

}  // namespace

Configuration::Configuration(const Reglages& actuels, const QString& liste_services, QWidget* parent)
    : QDialog(parent), base_(actuels) {
  setWindowTitle(texte("Configuration"));
  auto* l = new QVBoxLayout(this);

  auto* moniteurs = new QGroupBox(texte("Moniteurs :"), this);
  auto* lm = new QHBoxLayout(moniteurs);
  auto* colonne_serveurs = new QVBoxLayout;
  colonne_serveurs->addWidget(new QLabel(texte("Serveurs :"), moniteurs));
  serveurs_ = new QListWidget(moniteurs);
  colonne_serveurs->addWidget(serveurs_);
  auto* ajout = new QHBoxLayout;
  nouveau_ = new QLineEdit(moniteurs);
  auto* ajouter = new QPushButton(texte("Ajouter"), moniteurs);
  ajouter->setAutoDefault(false);
  ajout->addWidget(nouveau_);
  ajout->addWidget(ajouter);
  colonne_serveurs->addLayout(ajout);
  lm->addLayout(colonne_serveurs);
  auto* colonne_services = new QVBoxLayout;
  colonne_services->addWidget(new QLabel(texte("Services :"), moniteurs));
  services_ = new QListWidget(moniteurs);
  colonne_services->addWidget(services_);
  auto* generale = new QCheckBox(texte("Liste g\xe9n\xe9rale \xe0 tous les serveurs"), moniteurs);
  // Ticked and disabled: it states a fixed rule, that the one service list applies to all servers,
  // and resultat does not read it.
  generale->setChecked(true);
  generale->setEnabled(false);
  colonne_services->addWidget(generale);
  lm->addLayout(colonne_services);
  l->addWidget(moniteurs);

  auto* tempo = new QGroupBox(texte("Temporisation (en secondes) :"), this);
  auto* lt = new QFormLayout(tempo);
  affiche_ = new QSpinBox(tempo);
  cache_ = new QSpinBox(tempo);
  // The range must come before the values: a new QSpinBox stops at 99 and would cut 300 down to
  // that. The minimum of 1 keeps a zero period from the timer, and 86400 s gives 86,400,000 ms,
  // which fits an int.
  for (QSpinBox* s : {affiche_, cache_}) s->setRange(1, 86400);
  // Whole seconds: 1500 ms shows as 1 and comes back from resultat as 1000.
  affiche_->setValue(actuels.affiche_ms / 1000);
  cache_->setValue(actuels.cache_ms / 1000);
  lt->addRow(texte("Fen\xeatre affich\xe9" "e :"), affiche_);
  lt->addRow(texte("Fen\xeatre r\xe9" "duite :"), cache_);
  l->addWidget(tempo);

  auto* options = new QGroupBox(texte("Options :"), this);
  auto* lo = new QVBoxLayout(options);
  demarrage_ = new QCheckBox(texte("Charger au d\xe9marrage de Windows"), options);
  reduire_ = new QCheckBox(texte("R\xe9" "duire au d\xe9marrage"), options);
  demarrage_->setChecked(actuels.demarrage);
  reduire_->setChecked(actuels.reduire);
  lo->addWidget(demarrage_);
  lo->addWidget(reduire_);
  l->addWidget(options);

  auto* b = new QDialogButtonBox(this);
  b->addButton(texte("OK"), QDialogButtonBox::AcceptRole);
  b->addButton(texte("Annuler"), QDialogButtonBox::RejectRole);
  // ActionRole closes nothing; the click is passed on as the a_propos signal, for the owner of the
  // dialog to answer.
  auto* propos = b->addButton(texte("A propos..."), QDialogButtonBox::ActionRole);
  l->addWidget(b);
  connect(b, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(b, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(propos, &QPushButton::clicked, this, &Configuration::a_propos);
  connect(ajouter, &QPushButton::clicked, this, &Configuration::ajoute_serveur);
  connect(nouveau_, &QLineEdit::returnPressed, this, &Configuration::ajoute_serveur);

  for (const QString& s : actuels.serveurs) entree(serveurs_, s, true);
  for (const QString& s : lit_liste_services(liste_services)) entree(services_, s, false);
  // A configured name that the file no longer offers stays, ticked: OK
  // must not drop it unseen.
  for (const QString& s : actuels.services)
    if (!coche_prefixe(services_, s)) entree(services_, s, true);
}

// The field is emptied even when the name is refused, as blank or because the list already holds
// kServeursMax entries. With "srv1" listed, typing "SRV1" ticks that entry again instead of adding
// a second one.
void Configuration::ajoute_serveur() {
  const QString s = nouveau_->text().trimmed();
  nouveau_->clear();
  if (s.isEmpty() || serveurs_->count() >= kServeursMax) return;
  if (!coche_prefixe(serveurs_, s)) entree(serveurs_, s, true);
}

Reglages Configuration::resultat() const {
  // Starting from the settings received carries over what the dialog has no widget for.
  Reglages r = base_;
  r.serveurs = coches(serveurs_, true);
  r.services = coches(services_, false);
  r.affiche_ms = affiche_->value() * 1000;
  r.cache_ms = cache_->value() * 1000;
  r.demarrage = demarrage_->isChecked();
  r.reduire = reduire_->isChecked();
  return r;
}

}  // namespace nyrotray
